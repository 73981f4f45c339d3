// The poplock map written through the real postmap: records stored and
// replaced by newer logins, every way postmap can fail reported as a
// failure (never as a record stored), links and unsafe folders refused, a
// damaged map rebuilt, and the map file's owner and link.
#include "poplock_db.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pelvarin_messages.h"
#include "runtime/unique_fd.h"
#include "support/eventually.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/private_mounts.h"
#include "support/run.h"
#include "support/tool_standin.h"

namespace pv = vantor::pelvarin;
namespace msg = vantor::pelvarin::msg;
namespace fs = std::filesystem;
using testsupport::formatText;
using testsupport::LoggedMessage;

namespace {

const std::string kDb = std::string(pv::poplockDir) + "/" + pv::poplockDbName;
const std::string kMainLink = std::string(pv::mainMapDir) + "/" + pv::poplockDbName;

// What postmap itself reads back for key; "" when it finds nothing.
std::string lookup(const std::string& key)
{
    const auto result = testsupport::run({"/usr/sbin/postmap", "-q", key, pv::poplockMap});
    return result.exitCode == 0 ? result.out : "";
}

class PoplockDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        fs::remove(kDb);
        fs::remove(kMainLink);
    }
};

TEST_F(PoplockDb, StoresRecordsAndANewerLoginReplacesTheOlder)
{
    testsupport::LogCapture log;
    ASSERT_EQ(poplockdb_write("192.0.2.7", 1700000000, "alice@example.com"), 0);
    ASSERT_EQ(poplockdb_write("2001:db8::1", 1700000100, "bob@example.com"), 0);
    ASSERT_EQ(poplockdb_write("192.0.2.7", 9000000000LL, "carol@example.com"), 0);
    EXPECT_EQ(lookup("192.0.2.7"), "9000000000:carol@example.com\n");
    EXPECT_EQ(lookup("2001:db8::1"), "1700000100:bob@example.com\n");
    EXPECT_TRUE(log.messages().empty());

    // Larger than a pipe holds: postmap reads while the record is written.
    const std::string longName(100000, 'n');
    ASSERT_EQ(poplockdb_write("192.0.2.8", 1, longName.c_str()), 0);
    EXPECT_EQ(lookup("192.0.2.8"), "1:" + longName + "\n");
}

TEST_F(PoplockDb, EveryPostmapFailureIsAFailure)
{
    struct Case {
        const char* name;
        std::string script;
        std::string reason;
        std::chrono::milliseconds deadline = poplockWriteDeadline;
    };
    const Case cases[] = {
        {"status", "cat >/dev/null; exit 1", formatText(msg::postmapStatus, 1)},
        // Gone before or after the record is in the pipe: a failed write
        // may come first, the status always follows.
        {"status without reading", "exit 75", formatText(msg::postmapStatus, 75)},
        {"signal", "cat >/dev/null; kill -9 $$", formatText(msg::postmapSignal, 9)},
        {"real postmap, map folder missing", "exec \"$REAL_TOOL\" -i -r hash:/var/spool/postfix/nowhere/poplock",
         formatText(msg::postmapStatus, 1)},
        // Killed at the deadline with whatever it started, signals ignored.
        {"past its deadline", "trap '' TERM HUP; sleep 300 & cat >/dev/null; wait", formatText(msg::postmapTimedOut, 1LL),
         std::chrono::milliseconds(300)},
    };
    for (const Case& c : cases) {
        const auto run = testsupport::run_with_standin("/usr/sbin/postmap", c.script, [&c] {
            testsupport::LogCapture log;
            const int result = poplockdb_write("192.0.2.7", 1700000000, "alice@example.com", c.deadline);
            printf("%d\n", result);
            for (const LoggedMessage& m : log.messages())
                printf("%d %s\n", m.level, m.text.c_str());
        });
        EXPECT_EQ(run.exit_code, 0) << c.name << run.err;
        const std::string last =
            "3 " + formatText(msg::transactionFailed, "192.0.2.7", "alice@example.com", c.reason.c_str()) + "\n";
        const std::string written =
            "3 " + formatText(msg::writeFailed, "192.0.2.7", 1700000000LL, "alice@example.com", "Broken pipe") + "\n";
        EXPECT_TRUE(run.out == "-1\n" + last || run.out == "-1\n" + written + last) << c.name << run.out;
        // The folder the map was to be made in is gone with it.
        EXPECT_EQ(testsupport::entryNames(pv::poplockDir), std::vector<std::string>{}) << c.name;
    }
    EXPECT_EQ(lookup("192.0.2.7"), "");
}

TEST_F(PoplockDb, PostmapThatVanishesBeforeReadingIsAWriteFailure)
{
    // postmap gone before the whole record is in the pipe: EPIPE, not a
    // signal that ends the hook without a word, and a failure even though
    // postmap's status says success.
    const std::string longName(200000, 'n');
    const auto run = testsupport::run_with_standin("/usr/sbin/postmap", "exit 0", [&] {
        testsupport::LogCapture log;
        printf("%d\n", poplockdb_write("192.0.2.7", 5, longName.c_str()));
        for (const LoggedMessage& m : log.messages())
            printf("%d %s\n", m.level, m.text.c_str());
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "-1\n3 " + formatText(msg::writeFailed, "192.0.2.7", 5LL, longName.c_str(), "Broken pipe") + "\n");
}

TEST_F(PoplockDb, MissingPostmapCannotStart)
{
    const auto run = testsupport::run_with_private_mounts([] { return testsupport::mount_empty_dir("/usr/sbin"); },
                                                          [] {
                                                              testsupport::LogCapture log;
                                                              printf("%d\n", poplockdb_write("192.0.2.7", 5, "a"));
                                                              for (const LoggedMessage& m : log.messages())
                                                                  printf("%s\n", m.text.c_str());
                                                          });
    EXPECT_EQ(run.out, "-1\n" + formatText(msg::startFailed, "No such file or directory") + "\n") << run.err;
}

// What postmap itself reads back for key from another hash table.
std::string lookupIn(const std::string& table, const std::string& key)
{
    const auto result = testsupport::run({"/usr/sbin/postmap", "-q", key, "hash:" + table});
    return result.exitCode == 0 ? result.out : "";
}

std::vector<std::string> loggedTexts(const testsupport::LogCapture& log)
{
    std::vector<std::string> texts;
    for (const LoggedMessage& m : log.messages())
        texts.push_back(std::to_string(m.level) + " " + m.text);
    return texts;
}

TEST_F(PoplockDb, NeverWritesThroughAnythingButTheMapsOwnFile)
{
    // Another table of the host, which a link in the map folder could name.
    const std::string victim = std::string(pv::mainMapDir) + "/victim";
    testsupport::writeFile(victim, "kept@example.com kept\n");
    ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", "hash:" + victim}).exitCode, 0);
    const std::string nowhere = std::string(pv::mainMapDir) + "/created-by-postmap.db";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to another table", [&] { fs::create_symlink(victim + ".db", kDb); }},
        {"link to nothing yet", [&] { fs::create_symlink(nowhere, kDb); }},
        {"hard link to another table", [&] { fs::create_hard_link(victim + ".db", kDb); }},
        {"directory", [] { fs::create_directory(kDb); }},
    };
    for (const Case& c : cases) {
        c.plant();
        testsupport::LogCapture log;
        EXPECT_EQ(poplockdb_write("192.0.2.7", 5, "eve@example.com"), -1) << c.name;
        EXPECT_EQ(loggedTexts(log), std::vector<std::string>{"3 " + formatText(msg::unsafeFile, kDb.c_str())})
            << c.name;
        EXPECT_EQ(lookupIn(victim, "192.0.2.7"), "") << c.name;
        EXPECT_EQ(lookupIn(victim, "kept@example.com"), "kept\n") << c.name;
        EXPECT_FALSE(fs::exists(nowhere)) << c.name;
        fs::remove(kDb);
    }
    fs::remove(victim);
    fs::remove(victim + ".db");
}

TEST_F(PoplockDb, RefusesAMapFolderOthersThanRootCouldPlantFilesIn)
{
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    const std::string dir = pv::poplockDir;
    const std::string away = dir + ".away";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const Case cases[] = {
        {"writable by all", [&] { chmod(dir.c_str(), 01777); }, [&] { chmod(dir.c_str(), 0755); }},
        {"writable by its group", [&] { chmod(dir.c_str(), 0775); }, [&] { chmod(dir.c_str(), 0755); }},
        {"owned by popuser", [&] { ASSERT_EQ(chown(dir.c_str(), pop->pw_uid, 0), 0); },
         [&] { ASSERT_EQ(chown(dir.c_str(), 0, 0), 0); }},
        {"a link to a folder",
         [&] {
             fs::rename(dir, away);
             fs::create_symlink(away, dir);
         },
         [&] {
             fs::remove(dir);
             fs::rename(away, dir);
         }},
    };
    for (const Case& c : cases) {
        c.spoil();
        testsupport::LogCapture log;
        EXPECT_EQ(poplockdb_write("192.0.2.7", 5, "a"), -1) << c.name;
        EXPECT_EQ(loggedTexts(log), std::vector<std::string>{"3 " + formatText(msg::unsafeDir, pv::poplockDir)})
            << c.name;
        c.mend();
        EXPECT_FALSE(fs::exists(kDb)) << c.name;
    }
    // The folder as the install makes it: root's, 0755.
    EXPECT_EQ(testsupport::attributes(dir), (testsupport::Attributes{0, 0, 0755}));
    EXPECT_EQ(poplockdb_write("192.0.2.7", 5, "a"), 0);
}

TEST_F(PoplockDb, AMapPostmapCannotOpenIsRebuilt)
{
    ASSERT_EQ(poplockdb_write("192.0.2.1", 5, "old@example.com"), 0);
    testsupport::writeFile(kDb, std::string(8192, 'x'));
    testsupport::LogCapture log;
    ASSERT_EQ(poplockdb_write("192.0.2.7", 9, "alice@example.com"), 0);
    EXPECT_EQ(loggedTexts(log), std::vector<std::string>{"3 " + formatText(msg::rebuilding, kDb.c_str())});
    EXPECT_EQ(lookup("192.0.2.7"), "9:alice@example.com\n");
    EXPECT_EQ(lookup("192.0.2.1"), "");

    // Any other failure leaves the map and its records alone.
    const auto run = testsupport::run_with_standin(
        "/usr/sbin/postmap", "cat >/dev/null; echo 'postmap: fatal: lock " + kDb + ": Resource busy' >&2; exit 1",
        [] { printf("%d\n", poplockdb_write("192.0.2.8", 9, "bob@example.com")); });
    EXPECT_EQ(run.out, "-1\n") << run.err;
    EXPECT_EQ(lookup("192.0.2.7"), "9:alice@example.com\n");
}

// The map's owner and mode, which no account but postfix, popuser and root
// can open.
testsupport::Attributes mapAttributes()
{
    const passwd* postfix = getpwnam("postfix");
    const group* pop = getgrnam("popuser");
    EXPECT_TRUE(postfix && pop);
    return {postfix ? postfix->pw_uid : 0, pop ? pop->gr_gid : 0, 0460};
}

ino_t inode(const std::string& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// The map has its owner and mode from its making: it takes its name only
// then, so no other account ever had a moment to open it (and hold its lock
// for ever). A map open to others, as one made before was, and a map whose
// lock someone held past postmap's deadline, are made anew: whoever holds
// the old file holds nothing that matters. The records of the first are kept
// when postmap can read them in time and no other account could write them.
TEST_F(PoplockDb, TheMapIsClosedToOtherAccountsFromItsMaking)
{
    ASSERT_EQ(poplockdb_write("192.0.2.1", 5, "old@example.com"), 0);
    EXPECT_EQ(testsupport::attributes(kDb), mapAttributes());
    EXPECT_EQ(testsupport::entryNames(pv::poplockDir), std::vector<std::string>{pv::poplockDbName});

    // The deadline counts for the postmap that makes the new map as well,
    // and lies far above what that one takes on a loaded machine; a held
    // lock has the first postmap wait all of it.
    struct Case {
        const char* name;
        std::function<vantor::UniqueFd()> spoil; // what it returns is held through the write
        std::vector<std::string> logged;
        bool kept; // the old map's record is in the new one
        std::chrono::seconds deadline = poplockWriteDeadline;
    };
    const auto openToOthers = [] {
        chown(kDb.c_str(), 0, 0);
        chmod(kDb.c_str(), 0644);
    };
    const auto holdLocked = [] {
        vantor::UniqueFd held(open(kDb.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(flock(held.get(), LOCK_EX), 0);
        return held;
    };
    const std::string rebuildingOpen = "3 " + formatText(msg::rebuildingOpen, kDb.c_str(), "postfix", "popuser", 0460);
    const Case cases[] = {
        {"open to others",
         [&] {
             openToOthers();
             return vantor::UniqueFd();
         },
         {rebuildingOpen},
         true},
        {"written by others",
         [] {
             chown(kDb.c_str(), 0, 0);
             chmod(kDb.c_str(), 0646);
             return vantor::UniqueFd();
         },
         {rebuildingOpen, "3 " + formatText(msg::recordsDropped, kDb.c_str())},
         false},
        {"held locked", holdLocked, {"3 " + formatText(msg::rebuildingStuck, kDb.c_str(), 10LL)}, false, std::chrono::seconds(10)},
        {"open to others and held locked",
         [&] {
             openToOthers();
             return holdLocked();
         },
         {rebuildingOpen,
          "3 " + formatText(msg::recordsLost, kDb.c_str(), formatText(msg::postmapTimedOut, 10LL).c_str())},
         false,
         std::chrono::seconds(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(poplockdb_write("192.0.2.1", 5, "old@example.com"), 0);
        const ino_t before = inode(kDb);
        testsupport::LogCapture log;
        {
            const vantor::UniqueFd held = c.spoil();
            ASSERT_EQ(poplockdb_write("192.0.2.7", 9, "alice@example.com", c.deadline), 0);
        }
        EXPECT_EQ(loggedTexts(log), c.logged);
        EXPECT_NE(inode(kDb), before);
        EXPECT_EQ(testsupport::attributes(kDb), mapAttributes());
        EXPECT_EQ(lookup("192.0.2.7"), "9:alice@example.com\n");
        EXPECT_EQ(lookup("192.0.2.1"), c.kept ? "5:old@example.com\n" : "");
        EXPECT_EQ(testsupport::entryNames(pv::poplockDir), std::vector<std::string>{pv::poplockDbName});
    }

    // What a killed run left in the folder the map is made in goes first.
    fs::remove(kDb);
    fs::create_directory(std::string(pv::poplockDir) + "/" + pv::poplockAside);
    testsupport::writeFile(std::string(pv::poplockDir) + "/" + pv::poplockAside + "/" + pv::poplockDbName, "partial");
    ASSERT_EQ(poplockdb_write("192.0.2.7", 9, "alice@example.com"), 0);
    EXPECT_EQ(lookup("192.0.2.7"), "9:alice@example.com\n");
    EXPECT_EQ(testsupport::entryNames(pv::poplockDir), std::vector<std::string>{pv::poplockDbName});
}

// Whether pid is gone or left only as a zombie: a process that no longer runs.
bool noLongerRuns(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A login killed while its new map is made aside leaves no postmap running
// on: one would go on writing in the folder that the next login makes anew
// for its own map.
TEST_F(PoplockDb, ALoginKilledWhileMakingTheMapLeavesNoPostmap)
{
    testsupport::ScratchDir dir;
    const std::string pidFile = dir.file("postmap.pid");
    const std::string script = "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 300";
    pid_t postmap = -1;
    const auto run = testsupport::run_with_standin("/usr/sbin/postmap", script, [&] {
        const pid_t login = fork();
        if (login == 0) {
            poplockdb_write("192.0.2.7", 9, "alice@example.com");
            _exit(0);
        }
        const bool started = testsupport::eventually([&] { return fs::exists(pidFile); }, std::chrono::seconds(60));
        kill(login, SIGKILL);
        waitpid(login, nullptr, 0);
        printf("%d\n", started);
    });
    EXPECT_EQ(run.out, "1\n") << run.err;
    if (fs::exists(pidFile))
        postmap = std::stoi(testsupport::readFile(pidFile));
    ASSERT_GT(postmap, 0);
    const bool ended = testsupport::eventually([&] { return noLongerRuns(postmap); }, std::chrono::seconds(60));
    if (!ended)
        kill(postmap, SIGKILL);
    EXPECT_TRUE(ended);
    fs::remove_all(std::string(pv::poplockDir) + "/" + pv::poplockAside);
}

TEST_F(PoplockDb, OutOfMemoryForTheRecordIsAFailureNotAnExit)
{
    if (!testsupport::kAddressSpaceLimitable)
        GTEST_SKIP() << "an address-space limit cannot be set under the address sanitizer";
    const auto run = testsupport::run_forked([] {
        const std::string name(128u << 20, 'n');
        // Little room beyond what the child maps: the record, longer than
        // the name, cannot be made.
        testsupport::limit_address_space(32u << 20);
        testsupport::LogCapture log;
        const int result = poplockdb_write("192.0.2.7", 5, name.c_str());
        printf("%d\n", result);
        for (const LoggedMessage& m : log.messages())
            printf("%d %s\n", m.level, m.text.c_str());
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string("-1\n3 ") + msg::noMemory + "\n") << run.err;
    EXPECT_EQ(lookup("192.0.2.7"), "");
}

TEST_F(PoplockDb, OwnerAndModeGoToTheFileNeverThroughALink)
{
    ASSERT_EQ(poplockdb_write("192.0.2.7", 5, "a"), 0);
    ASSERT_EQ(fix_poplock_db_owner(), 0);
    const passwd* postfix = getpwnam("postfix");
    const group* pop = getgrnam("popuser");
    ASSERT_TRUE(postfix && pop);
    EXPECT_EQ(testsupport::attributes(kDb), (testsupport::Attributes{postfix->pw_uid, pop->gr_gid, 0460}));
    EXPECT_EQ(lookup("192.0.2.7"), "5:a\n");

    testsupport::ScratchDir scratch;
    const std::string victim = scratch.file("victim");
    testsupport::writeFile(victim, "x");
    chmod(victim.c_str(), 0600);
    fs::remove(kDb);
    fs::create_symlink(victim, kDb);
    testsupport::LogCapture log;
    EXPECT_EQ(fix_poplock_db_owner(), -1);
    EXPECT_EQ(testsupport::attributes(victim), (testsupport::Attributes{0, 0, 0600}));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text, formatText(msg::fixOwnerFailed, kDb.c_str(), "postfix", "popuser", 0460,
                                                 "Too many levels of symbolic links"));
}

TEST_F(PoplockDb, MainMapFolderGetsALinkToTheMap)
{
    ASSERT_EQ(poplockdb_write("192.0.2.7", 5, "a"), 0);
    testsupport::writeFile(kMainLink, "an old file");
    ASSERT_EQ(link_poplock_db(), 0);
    EXPECT_TRUE(fs::is_symlink(kMainLink));
    EXPECT_EQ(fs::read_symlink(kMainLink), "../vantor-pop/poplock.db");
    EXPECT_EQ(
        testsupport::run({"/usr/sbin/postmap", "-q", "192.0.2.7", "hash:" + std::string(pv::mainMapDir) + "/poplock"})
            .out,
        "5:a\n");
    ASSERT_EQ(link_poplock_db(), 0);
    EXPECT_EQ(testsupport::entryNames(pv::mainMapDir), std::vector<std::string>{"poplock.db"});
}

} // namespace
