// mail-provision and quelby at once, some rounds with one of them killed at
// a random file change of its whole tree: both rewrite the virtual table and
// change main.cf through postconf, each under the lock of the file it
// changes, and their changes touch different records and parameters. So
// whatever the interleaving, a run that ends by itself must leave all of its
// changes, a killed one only some of its own, no file may be torn, and once
// the killed command has been run again the host must look as if the two had
// run one after the other.
#include "crash/postfix/crash_host.h"
#include "dbxx/mariadb_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/postfix_files.h"
#include "support/run.h"
#include "runtime/lock_file.h"
#include "support/tool_standin.h"

namespace {

using crashtest::Part;
using crashtest::State;

const char* const kMaps = "/var/spool/postfix/vantor";
const char* const kMainCf = "/etc/postfix/main.cf";

const crash::Command kQuelby = crashtest::program({"/opt/vnt/admin/sbin/quelby", "new.example"});
const crash::Command kOtherQuelby = crashtest::program({"/opt/vnt/admin/sbin/quelby", "other.example"});
// Where quelby notes the names it writes until its run has finished.
const char* const kWrittenNames = "/var/lib/vantor/quelby-names";

// A domain with an alias, bounces for unknown users and an outgoing address
// of its own: records in virtual, virtual_domains and aliases, and
// smtp_bind_address in main.cf.
const crash::Command kProvision = crashtest::program(
    {"/opt/vnt/admin/sbin/mail-provision"},
    R"({"domain": {"name": "shop.example", "aliases": ["shop.example.net"], "certificates": [], "enabled": true,
        "non_existent": {"type": "bounce", "arg": "no such user"}, "vhost_id": "vh-42", "outgoing_limit": -1,
        "is_main": false, "transport": {"type": "explicit-ip", "ipv4": "192.0.2.9", "ipv6": ""}},
        "subscription": {"name": "owner.example", "sysusers": [], "outgoing_limit": 250, "allow_sendmail": true}})");

// Records of the old host name, of a hosted domain and of the local domain.
const char* const kSeed =
    "old.example 1\n"
    "postmaster@old.example postmaster@localhost.localdomain\n"
    "@old.example catchall@localhost.localdomain\n"
    "boss@hosted.example info@old.example, info@hosted.example\n"
    "hosted.example 1\n"
    "_vantor_bounce_x@localhost.localdomain x@localhost.localdomain\n";

std::vector<Part> sharedParts()
{
    const auto table = [](const std::string& name) {
        return Part{name, [name] { return crashtest::mapRecords(std::string(kMaps) + "/" + name); }, false};
    };
    return {table("virtual"), table("virtual_domains"), table("aliases"),
            Part{"main.cf", crashtest::mainCfSettings, false}};
}

std::set<std::string> records(const std::string& text)
{
    return text == crashtest::absent ? std::set<std::string>{} : crashtest::lineSet(text);
}

void runTool(const std::vector<std::string>& argv)
{
    const testsupport::RunResult result = testsupport::run(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

// Postfix's tools read a main.cf changed within the last two seconds again
// and again until it has settled, so every postmap after a postconf would
// wait that long. In the rounds, postconf dates main.cf back after each
// change, which alters nothing Postfix reads.
using testsupport::kAgingPostconf;

struct Ending {
    int status; // -1 when it was killed
    std::string output;
};

// A command to its end, or killed at its Nth file change when at > 0, with
// the aging postconf.
std::future<Ending> start(const crash::Command& command, long at)
{
    return std::async(std::launch::async, [command, at] {
        const testsupport::ForkedRun child = testsupport::run_with_standin("/usr/sbin/postconf", kAgingPostconf, [&] {
            int status = 0;
            if (at > 0) {
                const crash::Outcome outcome = crash::runKilledAtChange(command, at);
                std::fputs(outcome.output.c_str(), stderr);
                status = outcome.killed ? 99 : outcome.status;
            } else {
                const testsupport::RunResult result = testsupport::run(command.argv, command.input);
                std::fputs(result.err.c_str(), stderr);
                status = result.exitCode;
            }
            std::fflush(stderr);
            _exit(status < 0 ? 98 : status);
        });
        return Ending{child.exit_code == 99 ? -1 : child.exit_code, child.out + child.err};
    });
}

// Waits for a run; one that never ends is a deadlock. A run takes seconds,
// even stepped on a loaded machine: two minutes tell the two apart.
Ending finish(std::future<Ending>& run, const char* name)
{
    if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << name << " has not ended after 120 seconds";
        return {-2, ""};
    }
    return run.get();
}

class ProvisionAndHostname : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        dbtest::DatabaseTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
        // The local domain with mailboxes: the new host name's alias domain
        // gets records of them.
        sql("INSERT INTO domains (id, name) VALUES (1, 'localhost.localdomain'), (2, 'hosted.example');"
            "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'info', 1), (2, 'sales', 1), (3, 'info', 2);"
            "INSERT INTO mail_aliases (alias, mn_id) VALUES ('contact', 1);");
        runTool({"/usr/sbin/postconf", "-e", "myhostname=old.example"});
        runTool({"/usr/sbin/postconf", "-X", "smtp_bind_address", "smtp_bind_address6"});
        testsupport::ageFile();
        const std::string virtualSource = std::string(kMaps) + "/virtual";
        testsupport::writeFile(virtualSource, kSeed);
        runTool({"/usr/sbin/postmap", "hash:" + virtualSource});
        std::filesystem::remove(virtualSource);

        std::vector<std::string> files{kMainCf, kWrittenNames, std::string(kWrittenNames) + ".tmp"};
        for (const auto& entry : std::filesystem::directory_iterator(kMaps))
            if (entry.is_regular_file())
                files.push_back(entry.path().string());
        saved_ = std::make_unique<crashtest::SavedFiles>(std::vector<std::string>{kMaps}, files);
    }
    void TearDown() override
    {
        if (saved_)
            saved_->restore();
    }

    std::unique_ptr<crashtest::SavedFiles> saved_;
};

TEST_F(ProvisionAndHostname, RunsAtOnceAndKilledRunsLeaveASerialHistory)
{
    const std::vector<Part> parts = sharedParts();
    const State before = crashtest::observe(parts);

    // Each alone, then both one after the other in either order: their
    // changes are apart, so the order must not matter.
    const crash::Outcome quelbyAlone = crash::run(kQuelby, crash::Scope::Tree);
    ASSERT_EQ(quelbyAlone.status, 0) << quelbyAlone.output;
    const State afterQuelby = crashtest::observe(parts);
    const crash::Outcome provisionThen = crash::run(kProvision, crash::Scope::Tree);
    ASSERT_EQ(provisionThen.status, 0) << provisionThen.output;
    const State both = crashtest::observe(parts);
    saved_->restore();
    const Ending provisionAlone = start(kProvision, 0).get();
    ASSERT_EQ(provisionAlone.status, 0) << provisionAlone.output;
    const State afterProvision = crashtest::observe(parts);
    const Ending quelbyThen = start(kQuelby, 0).get();
    ASSERT_EQ(quelbyThen.status, 0) << quelbyThen.output;
    ASSERT_EQ(crashtest::observe(parts), both);
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (const State* state : {&before, &afterQuelby, &afterProvision, &both})
            ASSERT_FALSE((*state)[i].starts_with("<unreadable")) << parts[i].name << ": " << (*state)[i];
    ASSERT_NE(afterQuelby, before);
    ASSERT_NE(afterProvision, before);

    struct Program {
        const char* name;
        const crash::Command& command;
        long changes;
        const State& alone;
    };
    const Program programs[] = {
        {"quelby", kQuelby, static_cast<long>(quelbyAlone.changes.size()), afterQuelby},
        {"mail-provision", kProvision, static_cast<long>(provisionThen.changes.size()), afterProvision}};
    ASSERT_GT(programs[0].changes, 0);
    ASSERT_GT(programs[1].changes, 0);

    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> delay(0, 300);
    for (int round = 0; round < 10; ++round) {
        // Every third round nobody is killed; else mail-provision and quelby
        // in turn, at a point anywhere in their run.
        const int victim = round % 3 == 0 ? -1 : (round - round / 3) % 2;
        const long at = victim < 0 ? 0 : std::uniform_int_distribution<long>(1, programs[victim].changes)(random);
        const bool quelbyFirst = random() % 2 == 0;
        const int pause = delay(random);
        SCOPED_TRACE(
            "round " + std::to_string(round) +
            (victim < 0 ? std::string(", no kill")
                        : std::string(", ") + programs[victim].name + " killed at file change " + std::to_string(at)));
        saved_->restore();
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");

        std::future<Ending> runs[2];
        for (int first : {quelbyFirst ? 0 : 1, quelbyFirst ? 1 : 0}) {
            runs[first] = start(programs[first].command, first == victim ? at : 0);
            if (!runs[1 - first].valid())
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        Ending ending[2];
        for (int i = 0; i < 2; ++i)
            ending[i] = finish(runs[i], programs[i].name);
        ASSERT_FALSE(HasFailure());
        for (int i = 0; i < 2; ++i)
            if (i != victim || ending[i].status != -1) {
                EXPECT_EQ(ending[i].status, 0) << programs[i].name << ": " << ending[i].output;
            }

        const State now = crashtest::observe(parts);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE(parts[i].name);
            ASSERT_FALSE(now[i].starts_with("<unreadable")) << now[i];
            const std::set<std::string> found = records(now[i]);
            std::set<std::string> known = records(before[i]);
            known.merge(records(both[i]));
            for (const std::string& line : found)
                EXPECT_TRUE(known.contains(line)) << "a line of no state: " << line;
            // What a run that ended by itself did stays done, whatever the
            // other did at the same time.
            for (int p = 0; p < 2; ++p) {
                if (p == victim)
                    continue;
                const std::set<std::string> old = records(before[i]);
                const std::set<std::string> its = records(programs[p].alone[i]);
                for (const std::string& line : its) {
                    if (!old.contains(line)) {
                        EXPECT_TRUE(found.contains(line)) << programs[p].name << "'s change lost: " << line;
                    }
                }
                for (const std::string& line : old) {
                    if (!its.contains(line)) {
                        EXPECT_FALSE(found.contains(line)) << programs[p].name << "'s removal undone: " << line;
                    }
                }
            }
        }
        if (victim >= 0) {
            const Ending again = start(programs[victim].command, 0).get();
            EXPECT_EQ(again.status, 0) << "rerun of " << programs[victim].name << ": " << again.output;
        }
        EXPECT_EQ(crashtest::observe(parts), both);
        if (HasFailure())
            break;
    }
}

TEST_F(ProvisionAndHostname, AKilledHostNameRunLeavesNoRecordsAfterARunWithAnotherName)
{
    // Only the name main.cf ends with may have alias-domain records: a run
    // killed at any file change, its table steps done or not, and then a
    // run with another name leave the host as that second run alone would.
    const std::vector<Part> parts = sharedParts();
    const Ending reference = start(kOtherQuelby, 0).get();
    ASSERT_EQ(reference.status, 0) << reference.output;
    const State expected = crashtest::observe(parts);
    ASSERT_EQ(testsupport::mainCfValue("myhostname"), "other.example");

    // Whether the run was killed at that change.
    const auto cutAt = [&](long at) {
        SCOPED_TRACE("killed at file change " + std::to_string(at));
        saved_->restore();
        const Ending cut = start(kQuelby, at).get();
        if (cut.status != -1) {
            EXPECT_EQ(cut.status, 0) << cut.output;
        }
        const Ending next = start(kOtherQuelby, 0).get();
        EXPECT_EQ(next.status, 0) << next.output;
        EXPECT_EQ(crashtest::observe(parts), expected);
        EXPECT_FALSE(std::filesystem::exists(kWrittenNames));
        return cut.status == -1;
    };
    // Every third change, which cuts each step of the run (noting its names,
    // the table's rewrite and update, main.cf, the restart) at least once,
    // and the last changes apart: dropping the note is a single one.
    long at = 1;
    for (; cutAt(at) && !HasFailure(); at += 3) {
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(at, 6);
    for (long last = at - 1; last > at - 3 && !cutAt(last); --last) {
    }
}

TEST_F(ProvisionAndHostname, TheOldNameHostedWhileTheRunIsUnderWayKeepsItsRecords)
{
    // The panel makes the old host name a hosted domain while quelby runs
    // (its domains row, then mail-provision for it): quelby, held right
    // before it takes the virtual table's lock to remove the old name, and
    // thus long after it found the name not hosted, must leave every record
    // mail-provision wrote meanwhile.
    const crash::Command provisionOld =
        crashtest::program({"/opt/vnt/admin/sbin/mail-provision"},
                           R"({"domain": {"name": "old.example", "aliases": [], "certificates": [], "enabled": true,
            "non_existent": {"type": "bounce", "arg": "no such user"}, "vhost_id": "vh-7", "outgoing_limit": -1,
            "is_main": true, "transport": {"type": "explicit-ip", "ipv4": "192.0.2.7", "ipv6": ""}},
            "subscription": {"name": "old.example", "sysusers": [], "outgoing_limit": 10, "allow_sendmail": true}})");
    const std::string virtualMap = std::string(kMaps) + "/virtual";
    char* lockFile = lock_file_path(virtualMap.c_str());
    const std::string virtualLock = lockFile;
    std::free(lockFile);

    const testsupport::ForkedRun child = testsupport::run_with_standin("/usr/sbin/postconf", kAgingPostconf, [&] {
        const crash::Outcome quelby = crash::runHeldAt(
            kQuelby, [&](pid_t pid, const auto& call) { return crash::locks(pid, call, virtualLock); },
            [&] {
                sql("INSERT INTO domains (id, name) VALUES (3, 'old.example')");
                const testsupport::RunResult provision = testsupport::run(provisionOld.argv, provisionOld.input);
                std::fprintf(stderr, "%s", provision.err.c_str());
                std::printf("%d\n%s", provision.exitCode, crashtest::mapRecords(virtualMap).c_str());
            });
        std::fputs(quelby.output.c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(quelby.status < 0 ? 98 : quelby.status);
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    std::vector<std::string> provided = testsupport::lines(child.out);
    ASSERT_FALSE(provided.empty()) << "quelby never took the virtual table's lock";
    ASSERT_EQ(provided.front(), "0") << child.err;
    provided.erase(provided.begin());

    const std::set<std::string> now = records(crashtest::mapRecords(virtualMap));
    std::size_t oldRecords = 0;
    for (const std::string& line : provided) {
        oldRecords += line.find("old.example") != std::string::npos;
        EXPECT_TRUE(now.contains(line)) << "lost: " << line;
    }
    EXPECT_GE(oldRecords, 8u);
    EXPECT_EQ(testsupport::mainCfValue("myhostname"), "new.example");
    EXPECT_TRUE(now.contains("new.example\t1"));
    EXPECT_FALSE(std::filesystem::exists(kWrittenNames));
}

TEST_F(ProvisionAndHostname, ARunKilledBeforeItsRestartLeavesTheRestartToTheNextRun)
{
    // quelby lets its lock go once the table and main.cf are written, and
    // asks for the restart after. Killed in between, its changes all made,
    // it must leave the next run with the same name a restart to ask for:
    // Postfix would otherwise go on with the old name until something else
    // restarted it.
    char* lockFile = lock_file_path(kWrittenNames);
    const std::string runLock = lockFile;
    std::free(lockFile);
    const testsupport::ForkedRun cut = testsupport::run_with_standin("/usr/sbin/postconf", kAgingPostconf, [&] {
        const crash::Outcome quelby = crash::runKilledWhen(
            kQuelby, [&](pid_t pid, const auto& call) { return crash::releases(pid, call, runLock); });
        std::fputs(quelby.output.c_str(), stderr);
        std::fflush(stderr);
        _exit(quelby.killed ? 0 : 1);
    });
    ASSERT_EQ(cut.exit_code, 0) << "quelby ended without letting its lock go: " << cut.err;
    EXPECT_EQ(testsupport::mainCfValue("myhostname"), "new.example");
    EXPECT_TRUE(testsupport::standinCalls().empty());

    const Ending again = start(kQuelby, 0).get();
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(testsupport::standinCalls(),
              (std::vector<std::vector<std::string>>{{"vantorrc", "postfix", "try-restart"}}));
    EXPECT_FALSE(std::filesystem::exists(kWrittenNames));
}

} // namespace
