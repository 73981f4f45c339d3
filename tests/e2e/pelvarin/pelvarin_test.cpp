// pelvarin as installed, run the way the POP3/IMAP server's post-login hook
// runs it: a clean environment with the login's facts. What it recorded is
// read back with postmap itself; refused input leaves the map as it was.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

// Installed path of the program under test; every login in this file runs this binary, never a
// build-tree copy.
const std::string kProgram = "/usr/lib/vantor-9.0/poplock/pelvarin";
// The map as postmap names it, type and path; postmap appends the .db suffix, giving kDb below.
const std::string kMap = "hash:/var/spool/postfix/vantor-pop/poplock";
// The file postmap builds for kMap; SetUp deletes it so each test starts with no map, and dump()
// treats its absence as an empty map.
const std::string kDb = "/var/spool/postfix/vantor-pop/poplock.db";

// Runs the program as the post-login hook would: only the given NAME=value strings reach it, so no
// variable from the test's own environment can change its behaviour.
testsupport::RunResult login(const std::vector<std::string>& env)
{
    // env -i clears the environment before the assignments that follow, and the program path comes
    // last, so env execs it with exactly those variables.
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    command.insert(command.end(), env.begin(), env.end());
    command.push_back(kProgram);
    return testsupport::run(command);
}

// The whole map as postmap dumps it, "key\tvalue" lines.
std::string dump()
{
    // Without a .db file postmap would fail, so an absent map reads as "", which
    // RefusedCallsLeaveTheMapAlone relies on when it compares dumps.
    if (!fs::exists(kDb))
        return "";
    return testsupport::run({"/usr/sbin/postmap", "-s", kMap}).out;
}

// The deadline and mail name recorded for address; deadline -1 when none.
std::pair<long long, std::string> recorded(const std::string& address)
{
    // postmap -q exits non-zero when the key is absent, and that is reported as deadline -1 with
    // an empty name.
    const auto result = testsupport::run({"/usr/sbin/postmap", "-q", address, kMap});
    if (result.exitCode != 0)
        return {-1, ""};
    const auto colon = result.out.find(':');
    // A value of the form "deadline:name\n" is split at the first colon, and the trailing line end
    // is dropped. For "5:a\n", size is 4 and colon is 1, so the name is substr(2, 1), "a".
    return {std::stoll(result.out.substr(0, colon)), result.out.substr(colon + 1, result.out.size() - colon - 2)};
}

class Pelvarin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test here deletes and replaces files under the Postfix spool, so it refuses to run
        // outside the sandbox.
        ASSERT_TRUE(testsupport::inSandbox());
        fs::remove(kDb);
    }
};

TEST_F(Pelvarin, RecordsTheLoginUnderTheClientAddress)
{
    struct Case {
        const char* remote;
        const char* key;
        const char* lifetime; // null: not set
        long long seconds;
    };
    // seconds is the lifetime the deadline must show, in seconds. The table gives POPLOCK_TIME in
    // minutes ("45" gives 2700, " +5 " gives 300, "0" gives 0). Unset, empty, negative,
    // non-numeric and too-large values all fall back to 1200. The key is the address in canonical
    // text: an IPv4-mapped IPv6 address is stored as its IPv4 form, and IPv6 text is lower-cased
    // and compressed.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", nullptr, 1200},
        {"::ffff:192.0.2.2", "192.0.2.2", "45", 2700},
        {"::FFFF:192.0.2.3", "192.0.2.3", " +5 ", 300},
        {"2001:db8::4", "2001:db8::4", "-5", 1200},
        // The milter looks the client up by inet_ntop's text.
        {"2001:0DB8:0:0::1", "2001:db8::1", nullptr, 1200},
        {"::ffff:c000:20a", "192.0.2.10", nullptr, 1200},
        {"192.0.2.5", "192.0.2.5", "soon", 1200},
        {"192.0.2.6", "192.0.2.6", "", 1200},
        {"192.0.2.7", "192.0.2.7", "0", 0},
        // Beyond 32 bits of seconds: the deadline must not wrap.
        {"192.0.2.8", "192.0.2.8", "4294967295", 4294967295LL * 60},
        {"192.0.2.9", "192.0.2.9", "4294967296", 1200},
    };
    for (const Case& c : cases) {
        // POPAUTH=1 marks the login as one to record; RefusedCallsLeaveTheMapAlone shows that
        // without it the program exits 1 and records nothing.
        std::vector<std::string> env = {"POPAUTH=1", std::string("TCPREMOTEIP=") + c.remote,
                                        "AUTHENTICATED=alice@example.com"};
        if (c.lifetime)
            env.push_back(std::string("POPLOCK_TIME=") + c.lifetime);
        // The deadline is taken from the clock while the program runs, so it is checked to lie
        // between now-before plus the lifetime and now-after plus the lifetime; a second that
        // ticks over during the run cannot fail the test.
        const long long before = time(nullptr);
        const auto result = login(env);
        const long long after = time(nullptr);
        EXPECT_EQ(result.exitCode, 0) << c.remote << result.err;
        EXPECT_EQ(result.err, "") << c.remote;
        const auto [deadline, name] = recorded(c.key);
        EXPECT_GE(deadline, before + c.seconds) << c.remote;
        EXPECT_LE(deadline, after + c.seconds) << c.remote;
        EXPECT_EQ(name, "alice@example.com") << c.remote;
    }
    EXPECT_EQ(recorded("::ffff:192.0.2.2").first, -1);
    EXPECT_EQ(recorded("2001:0DB8:0:0::1").first, -1);

    // A later login from the same address replaces the record.
    ASSERT_EQ(login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.1", "AUTHENTICATED=bob@example.com"}).exitCode, 0);
    EXPECT_EQ(recorded("192.0.2.1").second, "bob@example.com");
}

TEST_F(Pelvarin, RefusedCallsLeaveTheMapAlone)
{
    // A recorded login first, so the map is not empty and an unwanted rewrite would show up as a
    // changed dump.
    ASSERT_EQ(login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.1", "AUTHENTICATED=alice@example.com"}).exitCode, 0);
    const std::string before = dump();
    ASSERT_NE(before, "");
    struct Case {
        std::vector<std::string> env;
        int status;
        std::string err; // what standard error must hold
    };
    const std::string ok = "AUTHENTICATED=eve@example.com";
    // Status 1 with silent standard error means the login is not one to record (POPAUTH missing,
    // or POPAUTH and RELAYCLIENT empty). Status 2 means the input is refused with a message. Input
    // that is not a valid address, such as "localhost" or "-o", is reported as an unset
    // TCPREMOTEIP.
    const Case cases[] = {
        {{"TCPREMOTEIP=192.0.2.66", ok}, 1, ""},
        {{"POPAUTH=", "RELAYCLIENT=", "TCPREMOTEIP=192.0.2.66", ok}, 1, ""},
        {{"POPAUTH=1", ok}, 2, "TCPREMOTEIP is not set"},
        {{"POPAUTH=1", "TCPREMOTEIP=localhost", ok}, 2, "TCPREMOTEIP is not set"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.666", ok}, 2, "TCPREMOTEIP '192.0.2.666' is not an IP address"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.1 9999999999:eve", ok}, 2, "is not an IP address"},
        {{"POPAUTH=1", "TCPREMOTEIP=-o", ok}, 2, "TCPREMOTEIP is not set"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.66\n198.51.100.1", ok}, 2, "is not an IP address"},
        {{"POPAUTH=1", "TCPREMOTEIP=2001:db8::1 198.51.100.1", ok}, 2, "is not an IP address"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.66"}, 2, "AUTHENTICATED is not set or empty"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.66", "AUTHENTICATED="}, 2, "AUTHENTICATED is not set or empty"},
        // A line end would smuggle in a record for an address the client
        // never logged in from.
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.66", "AUTHENTICATED=eve\n198.51.100.1 99999999999:eve"},
         2,
         "holds white space or control characters"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.66", "AUTHENTICATED=eve example"}, 2, "holds white space"},
        {{"POPAUTH=1", "TCPREMOTEIP=192.0.2.66", "AUTHENTICATED=eve\x1b[2J"}, 2, "control characters"},
    };
    for (const Case& c : cases) {
        const auto result = login(c.env);
        // The last environment entry is the one each case varies, so it labels the failure.
        EXPECT_EQ(result.exitCode, c.status) << c.env.back();
        if (c.err.empty())
            EXPECT_EQ(result.err, "") << c.env.back();
        else
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // The map is compared after every case, refused or not, so a single stray write is caught
        // by the case that made it.
        EXPECT_EQ(dump(), before) << c.env.back();
    }
}

TEST_F(Pelvarin, AFailedUpdateIsStatusThreeNotSuccess)
{
    // No map folder: the map cannot be made, and the login must learn of it.
    fs::rename("/var/spool/postfix/vantor-pop", "/var/spool/postfix/vantor-pop.away");
    // The folder is put back right after the run, before any expectation is checked, so later
    // tests find the map folder whatever these checks report.
    const auto result = login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.1", "AUTHENTICATED=alice@example.com"});
    fs::rename("/var/spool/postfix/vantor-pop.away", "/var/spool/postfix/vantor-pop");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("unable to make /var/spool/postfix/vantor-pop/.poplock.new: No such file or directory"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("failed to pelvarin DB for 'alice@example.com' from 192.0.2.1 - POP before SMTP will "
                              "not work"),
              std::string::npos)
        << result.err;
    // The search starts at offset 0 and is filtered by the phrase, since no mark was taken before
    // the login.
    const std::string logged = testsupport::syslogSince(0, {"POP before SMTP will not work"});
    EXPECT_NE(logged.find("pelvarin["), std::string::npos) << logged;
    EXPECT_NE(logged.find("failed to pelvarin DB for 'alice@example.com' from 192.0.2.1"), std::string::npos) << logged;
}

TEST_F(Pelvarin, ADamagedMapIsRebuiltAndTheLoginRecorded)
{
    ASSERT_EQ(login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.1", "AUTHENTICATED=old@example.com"}).exitCode, 0);
    // The old .db is overwritten with 16384 bytes that postmap cannot open, so the next login has
    // to rebuild the map.
    testsupport::writeFile(kDb, std::string(16384, '\x5a'));
    // The syslog size before the login, so the search below only looks at lines this login wrote.
    const size_t mark = testsupport::syslogSize();
    const auto result = login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.2", "AUTHENTICATED=alice@example.com"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string logged = testsupport::syslogSince(mark, {"rebuilding the map"});
    EXPECT_NE(logged.find("pelvarin["), std::string::npos) << logged;
    EXPECT_NE(logged.find("postmap cannot open " + kDb + ", rebuilding the map"), std::string::npos) << logged;
    EXPECT_EQ(recorded("192.0.2.2").second, "alice@example.com");
    EXPECT_EQ(recorded("192.0.2.1").first, -1);
}

// From the first login on, the map is postfix's and popuser's to read, and
// no other account can open it (to hold its lock, say, and so block every
// look-up); a map made before, open to all, is made anew at the next login,
// with its records.
TEST_F(Pelvarin, TheMapIsClosedToOtherAccounts)
{
    // getpwnam's record is overwritten by the next call.
    const passwd* postfix = getpwnam("postfix");
    ASSERT_NE(postfix, nullptr);
    const uid_t postfixUid = postfix->pw_uid;
    const group* pop = getgrnam("popuser");
    ASSERT_NE(pop, nullptr);
    // Owner postfix, group popuser, mode 0460: the owner may only read, the group may read and
    // write, and all others may do nothing.
    const testsupport::Attributes closed{postfixUid, pop->gr_gid, 0460};
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The ids are copied to strings here, while nobody's passwd record is still current.
    const std::string nobodyIds[] = {std::to_string(nobody->pw_uid), std::to_string(nobody->pw_gid)};
    // setpriv drops to nobody's real and effective ids with no supplementary groups; head -c1
    // succeeds only if that account can open and read kDb.
    const auto asNobody = [&] {
        return testsupport::run({"/usr/bin/setpriv", "--reuid=" + nobodyIds[0], "--regid=" + nobodyIds[1],
                                 "--clear-groups", "/usr/bin/head", "-c1", kDb});
    };

    ASSERT_EQ(login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.1", "AUTHENTICATED=alice@example.com"}).exitCode, 0);
    EXPECT_EQ(testsupport::attributes(kDb), closed);
    const auto refused = asNobody();
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;

    // As postmap makes a map by itself.
    fs::remove(kDb);
    testsupport::writeFile("/var/spool/postfix/vantor-pop/poplock",
                           "192.0.2.1 4102444800:old@example.com\n"
                           "192.0.2.2 4102444800:older@example.com\n"
                           "no-address 4102444800:eve@example.com\n");
    ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", kMap}).exitCode, 0);
    fs::remove("/var/spool/postfix/vantor-pop/poplock");
    // This checks the setup: the starting map must be readable by nobody, or the later refusal
    // proves nothing.
    ASSERT_EQ(asNobody().exitCode, 0) << "the map this starts from is open to all";
    const size_t mark = testsupport::syslogSize();
    ASSERT_EQ(login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.2", "AUTHENTICATED=bob@example.com"}).exitCode, 0);
    const std::string logged = testsupport::syslogSince(mark, {"rebuilding the map"});
    EXPECT_NE(logged.find(kDb + " is not postfix:popuser with mode 0460, rebuilding the map"), std::string::npos)
        << logged;
    EXPECT_EQ(testsupport::attributes(kDb), closed);
    EXPECT_NE(asNobody().exitCode, 0);
    EXPECT_EQ(recorded("192.0.2.2").second, "bob@example.com");
    // Its records are kept, but for what pelvarin would never have written.
    EXPECT_EQ(recorded("192.0.2.1").second, "old@example.com");
    // "no-address" is not an IP address, so the rebuild drops its record while keeping both
    // address records.
    EXPECT_EQ(recorded("no-address").first, -1);
    EXPECT_EQ(testsupport::entryNames("/var/spool/postfix/vantor-pop"), std::vector<std::string>{"poplock.db"});
}

TEST_F(Pelvarin, NeverWritesThroughALinkPlantedForTheMap)
{
    // Another table of the host, which the link names.
    const std::string victim = "/var/spool/postfix/vantor/virtual";
    // A real hash map elsewhere on the host; the link at kDb points at its .db file, so writing
    // through the link would change that table.
    testsupport::writeFile(victim, "kept@example.com kept\n");
    ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", "hash:" + victim}).exitCode, 0);
    fs::create_symlink(victim + ".db", kDb);
    const auto result = login({"POPAUTH=1", "TCPREMOTEIP=192.0.2.66", "AUTHENTICATED=eve@example.com"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find(kDb + " is a symbolic link, a hard link or not a regular file, refusing to write "
                                    "through it"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("failed to pelvarin DB for 'eve@example.com' from 192.0.2.66"), std::string::npos)
        << result.err;
    const auto found = testsupport::run({"/usr/sbin/postmap", "-s", "hash:" + victim});
    // The other table still holds exactly its one record.
    EXPECT_EQ(found.out, "kept@example.com\tkept\n");
    // fs::remove deletes the link itself, not the table it names.
    fs::remove(kDb);
}

TEST_F(Pelvarin, LoginsAtTheSameTimeAllGetTheirRecord)
{
    constexpr int kLogins = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kLogins; ++i) {
        const std::string remote = "TCPREMOTEIP=198.51.100." + std::to_string(i + 1);
        const std::string name = "AUTHENTICATED=user" + std::to_string(i) + "@example.com";
        // Each login is its own forked child that execs env directly, so all eight run at the same
        // time rather than one after another as run() would.
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/env", "env", "-i", "POPAUTH=1", remote.c_str(), name.c_str(), kProgram.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit ends the child at once, so it never goes on to
            // run the rest of the test as a second copy of the parent.
            _exit(127);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Each child must exit normally with status 0; a signal, a status of 127 from a failed
        // exec, or any failure status counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // None of the eight records may be lost to a concurrent rewrite of the map.
    for (int i = 0; i < kLogins; ++i)
        EXPECT_EQ(recorded("198.51.100." + std::to_string(i + 1)).second, "user" + std::to_string(i) + "@example.com");
}

} // namespace
