// Test fixture for vantor-sendmail as installed in the sandbox (set-uid root,
// as the install leaves it): the real sendmail replaced by a recording
// stand-in (or, with RealPostfix, by Debian's Postfix sendmail), handlers.db
// filled with recording shell handlers, test users in passwd, and the
// wrapper run as root, www-data, popuser or an ordinary user.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/mail_handler_fixture.h"
#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace sendmailtest {

namespace fs = std::filesystem;

using handlertest::kHandlerBin;
using handlertest::kHandlersDb;
using handlertest::kRecords;
using handlertest::kSpool;
using handlertest::kTypeGlobal;
using handlertest::parseEnv;
using handlertest::splitLines;
using handlertest::splitTabs;
using handlertest::sql;

inline const std::string kWrapper = "/usr/lib/vantor-9.0/sendmail/vantor-sendmail";
inline const std::string kRealSendmail = "/usr/lib/vantor-9.0/sendmail/sendmail.postfix";
inline const std::string kOutgoingDb = "/var/lib/vantor/mail/outgoing/data.db";
inline const std::string kWrapperOffFlag = "/var/lib/vantor/mail@disable-sendmail-wrapper.flag";
// An ordinary system user whose home is a domain's directory.
inline const std::string kSysUser = "vsmtest";
inline const std::string kSysUserDomain = "example.com";

inline constexpr int kBeforeRemote = 3;
inline constexpr int kBeforeSendmail = 4;

inline const char kMessage[] =
    "From: Web Site <site@example.com>\n"
    "To: one@example.net\n"
    "Subject: hello\n"
    "\n"
    "body line\n";

enum class Who { root, www_data, popuser, sys_user };

// Rewrites a file of the sandbox (/etc/passwd, main.cf) for one test; what
// it writes is dated back, as Postfix's tools would wait out a main.cf
// changed within the last second.
class FileEdit {
public:
    explicit FileEdit(std::string path) : path_(std::move(path)), saved_(testsupport::readFile(path_)) {}
    ~FileEdit()
    {
        testsupport::writeFile(path_, saved_);
        testsupport::ageFile(path_);
    }
    void dropLinesStartingWith(const std::string& prefix)
    {
        std::string kept;
        for (const std::string& line : splitLines(saved_)) {
            if (line.rfind(prefix, 0) != 0)
                kept += line + "\n";
        }
        testsupport::writeFile(path_, kept);
        testsupport::ageFile(path_);
    }

private:
    std::string path_;
    std::string saved_;
};

class SendmailTest : public handlertest::HandlerFixture<kBeforeSendmail> {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        fs::copy_file(testsupport::standinPath("sendmail-postfix"), kRealSendmail,
                      fs::copy_options::overwrite_existing);
        chmod(kRealSendmail.c_str(), 0755);
        addSysUser();
    }

    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        for (const std::string& dir : {kSpool, sendmailRecords()}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        chmod(sendmailRecords().c_str(), 0777);
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        chown(kSpool.c_str(), pop->pw_uid, pop->pw_gid);
        chmod(kSpool.c_str(), 0770);
        fs::remove(kWrapperOffFlag);
        fs::remove(kOutgoingDb);
        resetHandlers();
    }

    static std::string sendmailRecords() { return std::string(getenv("VNT_SANDBOX")) + "/sendmail"; }

    static void addSysUser()
    {
        if (getpwnam(kSysUser.c_str()))
            return;
        unsigned id = 2790;
        while (getpwuid(id) || getgrgid(id))
            ++id;
        std::ofstream(std::string("/etc/group"), std::ios::app) << kSysUser << ":x:" << id << ":\n";
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << kSysUser << ":x:" << id << ":" << id << "::/var/www/vhosts/" << kSysUserDomain << ":/bin/sh\n";
    }

    // "@" and the domain Postfix gives a bare name: $myorigin, read from
    // the file it names on Debian.
    static std::string atMyorigin()
    {
        std::string origin = testsupport::run({"/usr/sbin/postconf", "-hx", "myorigin"}).out;
        origin = origin.substr(0, origin.find('\n'));
        if (!origin.empty() && origin[0] == '/')
            origin = splitLines(testsupport::readFile(origin)).at(0);
        return "@" + origin;
    }

    static bool sendmailRan() { return fs::exists(sendmailRecords() + "/argv"); }
    static std::vector<std::string> sendmailArgs() { return splitLines(readRecord("argv")); }
    static std::map<std::string, std::string> sendmailEnv() { return parseEnv(readRecord("env")); }
    static std::string sendmailInput() { return readRecord("stdin"); }
    static std::string sendmailIds() { return readRecord("ids"); }
    static std::string readRecord(const std::string& name)
    {
        return testsupport::readFile(sendmailRecords() + "/" + name);
    }
    static void sendmailExits(const std::string& status)
    {
        testsupport::writeFile(sendmailRecords() + "/status", status + "\n");
    }

    // "ruid euid rgid egid groups" as the recording scripts write it.
    static std::string idsOf(const std::string& user, const std::string& group)
    {
        const passwd* pw = getpwnam(user.c_str());
        const struct group* gr = getgrnam(group.c_str());
        if (!pw || !gr)
            return "?";
        const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(gr->gr_gid);
        return uid + " " + uid + " " + gid + " " + gid + " " + gid + "\n";
    }

    static std::string userName(Who who)
    {
        switch (who) {
        case Who::root:
            return "root";
        case Who::www_data:
            return "www-data";
        case Who::popuser:
            return "popuser";
        case Who::sys_user:
            return kSysUser;
        }
        return "";
    }

    // The wrapper run by who, with env ("NAME=value", or "-u NAME" pairs
    // given as two entries) on top of this process's environment. Every run
    // must leave the spool folder empty.
    testsupport::RunResult send(const std::vector<std::string>& args, const std::string& input = kMessage,
                                Who who = Who::root, const std::vector<std::string>& env = {},
                                const std::string& program = kWrapper)
    {
        std::vector<std::string> command;
        if (who != Who::root) {
            const std::string name = userName(who);
            command = {"/usr/bin/setpriv", "--reuid=" + name, "--regid=" + name, "--clear-groups"};
        }
        command.push_back("/usr/bin/env");
        command.insert(command.end(), env.begin(), env.end());
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        testsupport::RunResult result = testsupport::run(command, input);
        EXPECT_TRUE(fs::is_empty(kSpool)) << "the spool file was left behind";
        return result;
    }
};

// Puts Debian's Postfix sendmail behind the wrapper, its maildrop emptied.
class RealPostfix {
public:
    RealPostfix()
    {
        EXPECT_EQ(testsupport::run({"/usr/sbin/postfix", "post-install", "create-missing"}).exitCode, 0);
        for (const auto& entry : fs::directory_iterator(kMaildrop))
            fs::remove(entry.path());
        fs::remove(kRealSendmail);
        fs::create_symlink("/usr/sbin/sendmail", kRealSendmail);
    }
    ~RealPostfix()
    {
        fs::remove(kRealSendmail);
        fs::copy_file(testsupport::standinPath("sendmail-postfix"), kRealSendmail);
        chmod(kRealSendmail.c_str(), 0755);
    }
    // The recipients of the one queued message, as Postfix recorded them.
    static std::vector<std::string> queuedRecipients()
    {
        std::vector<std::string> recipients;
        std::vector<fs::path> queued;
        for (const auto& entry : fs::directory_iterator(kMaildrop))
            queued.push_back(entry.path());
        EXPECT_EQ(queued.size(), 1u);
        if (queued.size() != 1)
            return recipients;
        const std::string prefix = "recipient: ";
        for (const std::string& line : splitLines(testsupport::run({"/usr/sbin/postcat", queued[0].string()}).out)) {
            if (line.rfind(prefix, 0) == 0)
                recipients.push_back(line.substr(prefix.size()));
        }
        return recipients;
    }

    static inline const std::string kMaildrop = "/var/spool/postfix/maildrop";
};

} // namespace sendmailtest
