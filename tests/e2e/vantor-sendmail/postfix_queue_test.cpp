// vantor-sendmail in front of Debian's own Postfix sendmail: a message
// submitted by the web server passes the handlers and lands in Postfix's
// maildrop queue as the caller, with the settled envelope sender.
#include "e2e/vantor-sendmail/wrapper_fixture.h"

namespace sendmailtest {
namespace {

// Puts Postfix's sendmail in the stand-in's place for one test.
class RealPostfix {
public:
    RealPostfix()
    {
        fs::remove(kRealSendmail);
        fs::create_symlink("/usr/sbin/sendmail", kRealSendmail);
    }
    ~RealPostfix()
    {
        fs::remove(kRealSendmail);
        fs::copy_file(std::string(getenv("VNT_SOURCE_DIR")) + "/tests/standins/sendmail-postfix", kRealSendmail);
        chmod(kRealSendmail.c_str(), 0755);
    }
};

TEST_F(SendmailTest, MessageReachesPostfixMaildropAsTheCaller)
{
    const std::string maildrop = "/var/spool/postfix/maildrop";
    ASSERT_EQ(testsupport::run({"/usr/sbin/postfix", "post-install", "create-missing"}).exitCode, 0);
    ASSERT_TRUE(fs::is_directory(maildrop));
    for (const auto& entry : fs::directory_iterator(maildrop))
        fs::remove(entry.path());

    RealPostfix postfix;
    addHandler({.name = "tag", .body = "sed 's/^Subject: hello/Subject: checked/'"});
    testsupport::RunResult result =
        send({"-i", "one@example.net"}, "From: Shop <shop@site.example>\nSubject: hello\n\nbody line\n", Who::www_data);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::vector<fs::path> queued;
    for (const auto& entry : fs::directory_iterator(maildrop))
        queued.push_back(entry.path());
    ASSERT_EQ(queued.size(), 1u);
    struct stat info;
    ASSERT_EQ(stat(queued[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, getpwnam("www-data")->pw_uid);

    testsupport::RunResult shown = testsupport::run({"/usr/sbin/postcat", queued[0].string()});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    for (const char* line : {"sender: shop@site.example", "recipient: one@example.net", "Subject: checked",
                             "body line"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
}

} // namespace
} // namespace sendmailtest
