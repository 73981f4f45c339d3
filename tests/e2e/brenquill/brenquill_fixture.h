// Test fixture for brenquill as installed in the sandbox: a mailbox tree
// whose maildirsize files the mail library writes from real message files,
// the aliases and virtual maps built by postalias and postmap, and the
// handler run as the users the handler runtime runs it as.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mail/maildir_quota.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace brenquilltest {

namespace fs = std::filesystem;

inline const std::string kProgram = "/usr/lib/vantor-9.0/handlers/brenquill";
inline const std::string kRoot = "/var/qmail/mailnames";
inline const std::string kMapDir = "/var/spool/postfix/vantor";

inline std::string maildir(const std::string& mailname, const std::string& domain)
{
    return kRoot + "/" + domain + "/" + mailname + "/Maildir";
}

// A mailbox holding messages of the given sizes, with its maildirsize
// written by the mail library for the two quotas (0: no limit).
inline void mailbox(const std::string& address, long byteQuota, int64_t countQuota, const std::vector<size_t>& messages)
{
    const auto at = address.rfind('@');
    const std::string dir = maildir(address.substr(0, at), address.substr(at + 1));
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(dir + "/" + sub);
    int n = 0;
    for (size_t size : messages)
        testsupport::writeFile(dir + "/cur/" + std::to_string(1700000000 + n++) + ".M1P1.test:2,S",
                               std::string(size, 'm'));
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    ASSERT_EQ(write_maildirsize(dir.c_str(), pop->pw_uid, pop->pw_gid, byteQuota, countQuota), 1) << dir;
}

inline void makeMap(const std::string& name, const std::string& source, const std::string& tool)
{
    const std::string path = kMapDir + "/" + name;
    testsupport::writeFile(path, source);
    const auto result = testsupport::run({tool, path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    fs::remove(path);
}

class BrenquillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        testsupport::writeFile("/etc/vnt/vnt.conf", "VANTOR_MAILNAMES_D " + kRoot + "\n");
        fs::remove_all(kRoot);
        fs::create_directories(kRoot);
        makeMap("aliases", "postmaster: full@example.com\n", "/usr/sbin/postalias");
        makeMap("virtual", "", "/usr/sbin/postmap");
    }

    // The handler run by user:group with the message on standard input.
    static testsupport::RunResult handle(const std::vector<std::string>& args, const std::string& message = "x\n",
                                         const std::string& user = "popuser", const std::string& group = "popuser")
    {
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups",
                                            kProgram};
        command.insert(command.end(), args.begin(), args.end());
        return testsupport::run(command, message);
    }
};

} // namespace brenquilltest
