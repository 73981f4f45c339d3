// mail-provision's main road where the other end-to-end tests do not look:
// the domain's DomainKeys copied to every alias, and a disabled domain
// applied on a host whose Postfix maps were never built.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/mail-provision/provision_paths.h"
#include "support/fs_fixture.h"
#include "support/private_mounts.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

using provisiontest::kProgram;
const std::string kKeys = "/etc/domainkeys";
using provisiontest::kMaps;

// A domain_info document for keys.example with the given aliases (a JSON
// array) and enabled flag; no certificates, no system users.
std::string document(const std::string& domain, const std::string& aliases, bool enabled)
{
    return R"({"domain": {"name": ")" + domain + R"(", "aliases": )" + aliases +
           R"(, "certificates": [], "enabled": )" + (enabled ? "true" : "false") +
           R"(, "non_existent": {"type": "bounce", "arg": "gone"}, "vhost_id": "vh-7", "outgoing_limit": -1,)"
           R"( "is_main": false, "transport": {"type": "explicit-ip", "ipv4": "", "ipv6": ""}},)"
           R"( "subscription": {"name": "owner.example", "sysusers": [], "outgoing_limit": 10,)"
           R"( "allow_sendmail": true}})";
}

// Every file below dir, relative to it, with its content, owner, group and
// mode: "name content uid:gid mode".
std::vector<std::string> keyFiles(const std::string& dir)
{
    std::vector<std::string> files;
    if (!fs::exists(dir))
        return files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const testsupport::Attributes a = testsupport::attributes(entry.path());
        const std::string content = entry.is_regular_file() ? testsupport::readFile(entry.path()) : "(dir)";
        files.push_back(fs::relative(entry.path(), dir).string() + " " + content + " " + std::to_string(a.uid) + ":" +
                        std::to_string(a.gid) + " " + testsupport::formatText("%o", a.mode));
    }
    std::sort(files.begin(), files.end());
    return files;
}

class MainRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's tool stand-ins and key tree";
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
        // The key tree is a mount of its own in the sandbox: emptied, not removed.
        for (const fs::directory_entry& entry : fs::directory_iterator(kKeys))
            fs::remove_all(entry.path());
    }
};

TEST_F(MainRoad, TheDomainsKeysAreCopiedToEveryAlias)
{
    // As the panel installs them: root's, files 0600 until the copy sets
    // popuser's group and 0640.
    const std::string own = kKeys + "/keys.example";
    fs::create_directories(own + "/old");
    testsupport::writeFile(own + "/default", "key one\n");
    testsupport::writeFile(own + "/old/2019", "key two\n");
    chmod((own + "/default").c_str(), 0600);
    // An alias that has keys already keeps those the domain lacks; one of
    // the same name is replaced.
    fs::create_directories(kKeys + "/keys.example.net");
    testsupport::writeFile(kKeys + "/keys.example.net/default", "stale\n");
    testsupport::writeFile(kKeys + "/keys.example.net/extra", "its own\n");

    const testsupport::RunResult result =
        testsupport::run({kProgram}, document("keys.example", R"(["keys.example.net", "Keys.Example.ORG"])", true));
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::string pop = std::to_string(getgrnam("popuser")->gr_gid);
    const std::vector<std::string> copied = {"default key one\n 0:" + pop + " 640", "old (dir) 0:" + pop + " 755",
                                             "old/2019 key two\n 0:" + pop + " 640"};
    EXPECT_EQ(keyFiles(kKeys + "/keys.example.org"), copied) << "the alias is lower-cased as the domain is";
    // What lies below an alias's folder is all given to root and popuser's group.
    std::vector<std::string> merged = copied;
    merged.push_back("extra its own\n 0:" + pop + " 640");
    std::sort(merged.begin(), merged.end());
    EXPECT_EQ(keyFiles(kKeys + "/keys.example.net"), merged);
    // The domain's own keys are the source, left as they were.
    EXPECT_EQ(testsupport::readFile(own + "/default"), "key one\n");
}

TEST_F(MainRoad, ADomainWithoutKeysGivesItsAliasesNone)
{
    const testsupport::RunResult result =
        testsupport::run({kProgram}, document("bare.example", R"(["bare.example.net"])", true));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::is_empty(kKeys));
}

TEST_F(MainRoad, ADisabledDomainOnAHostWithoutMapsWritesNoMap)
{
    // A host that never had a domain: the map folder is there but empty.
    const testsupport::ForkedRun run = testsupport::run_with_private_mounts(
        [] { return testsupport::mount_empty_dir(kMaps); },
        [] {
            const testsupport::RunResult result =
                testsupport::run({kProgram}, document("off.example", R"(["off.example.net"])", false));
            std::printf("status %d\n", result.exitCode);
            for (const fs::directory_entry& entry : fs::directory_iterator(kMaps))
                std::printf("written %s\n", entry.path().c_str());
            std::fputs(result.err.c_str(), stderr);
            std::fflush(stdout);
        });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "status 0\n") << run.err;
    EXPECT_EQ(run.err, "");
    // The mailbox folder is made and the panel's tools run all the same.
    EXPECT_TRUE(fs::is_directory("/var/qmail/mailnames/off.example"));
    const std::vector<std::vector<std::string>> calls = testsupport::standinCalls();
    ASSERT_FALSE(calls.empty());
    // The last is the real ortix-transport's reload after the alias's run,
    // which without addresses changes nothing.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"vantorrc", "postfix", "reload"}));
}

} // namespace
