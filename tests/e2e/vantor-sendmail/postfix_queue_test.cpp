// vantor-sendmail in front of Debian's own Postfix sendmail: a message
// submitted by the web server passes the handlers and lands in Postfix's
// maildrop queue as the caller, with the settled envelope sender.
#include "e2e/vantor-sendmail/wrapper_fixture.h"

namespace sendmailtest {
namespace {

TEST_F(SendmailTest, MessageReachesPostfixMaildropAsTheCaller)
{
    const std::string maildrop = RealPostfix::kMaildrop;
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
    for (const char* line :
         {"sender: shop@site.example", "recipient: one@example.net", "Subject: checked", "body line"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
}

} // namespace
} // namespace sendmailtest
