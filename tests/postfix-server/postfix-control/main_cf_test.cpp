// The postconf layer against the real postconf on the sandbox's Debian
// configuration: what Postfix reads back after each change, the exact
// argument vectors, the verdicts on postconf's statuses and output, the
// main.cf path and its cache, the lock, and the names and values refused
// before postconf runs.
#include "postfix-server/postfix-control/main_cf.h"

#include "postconf_test_util.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace postfix = vantor::mail::postfix;
using namespace postconftest;
using testsupport::HeldLock;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Fixture for the postconf layer tests; it inherits the sandbox-only skip and the restoring of
// main.cf and master.cf after each test, so every case may change main.cf freely.
class MainCfTest : public PostfixConfigTest {};

// Sets a value through the real postconf, bypassing the layer under test, then ages main.cf so the
// next Postfix tool does not wait out the two seconds it allows a freshly changed main.cf.
void setDirectly(const std::string& name, const std::string& value)
{
    postconfOut({"-e", name + "=" + value});
    testsupport::ageFile(mainCf);
}

// The postconf calls a recording postconf logged.
std::vector<std::string> calls(const std::string& log)
{
    // One entry per postconf run; with recordingPostconf each entry reads like "[-e][name=value]",
    // so whole argument vectors compare exactly.
    return lines(readFile(log));
}

TEST_F(MainCfTest, ChangesReachPostfixWithTheirExactArguments)
{
    // The log lives in a scratch directory, so each test starts with no recorded calls.
    ScratchDir dir;
    const std::string log = dir.file("calls");
    const std::string banner = "$myhostname ESMTP with blanks";
    inChildWithPostconf(recordingPostconf(log), [&] {
        // Reading back through REAL_TOOL bypasses the recorder, so the log holds only the layer's
        // own calls.
        const std::string real = getenv("REAL_TOOL");
        // The banner has a dollar sign and blanks, yet it must reach postconf as the single
        // argument "smtpd_banner=<banner>".
        postfix::setMainCfParameter(mainCf, "smtpd_banner", banner);
        testsupport::ageFile(mainCf);
        EXPECT_EQ(explicitValue("smtpd_banner", real), banner);
        EXPECT_EQ(postfix::getMainCfParameter("smtpd_banner", false, false), banner);
        // The third argument true adds -x, so postconf expands $myhostname to the sandbox's host
        // name, "vm".
        EXPECT_EQ(postfix::getMainCfParameter("smtpd_banner", false, true), "vm ESMTP with blanks");
        // The second argument true adds -d, giving Postfix's default for the parameter.
        EXPECT_FALSE(postfix::getMainCfParameter("smtpd_banner", true, false).empty());
        EXPECT_TRUE(postfix::isMainCfParameterSet("smtpd_banner"));
        EXPECT_TRUE(postfix::isKnownMainCfParameter("smtpd_banner"));
        postfix::removeMainCfParameter(mainCf, "smtpd_banner");
        testsupport::ageFile(mainCf);
        EXPECT_EQ(explicitValue("smtpd_banner", real), "");
        postfix::setMainCfListParameter(mainCf, "relay_domains", {"a.example", "b.example"});
        testsupport::ageFile(mainCf);
        EXPECT_EQ(explicitValue("relay_domains", real), "a.example, b.example");
        // An empty list is written as "relay_domains=" through -e, not removed through -X.
        postfix::setMainCfListParameter(mainCf, "relay_domains", {});
        // runPostconf passes its option and argument through as given, after the same checks as
        // the other calls.
        postfix::runPostconf(mainCf, "-X", "relay_domains");
    });
    const std::vector<std::string> expected = {
        "[-e][smtpd_banner=" + banner + "]",
        "[-h][smtpd_banner]",
        "[-h][-x][smtpd_banner]",
        "[-h][-d][smtpd_banner]",
        "[-n][smtpd_banner]",
        "[-d][smtpd_banner]",
        "[-X][smtpd_banner]",
        "[-e][relay_domains=a.example, b.example]",
        "[-e][relay_domains=]",
        "[-X][relay_domains]",
    };
    // Comparing the whole vector also shows the order of the calls and that no call ran postconf
    // more than once.
    EXPECT_EQ(calls(log), expected);
}

TEST_F(MainCfTest, QueriesTellExplicitComputedAndUnknownParametersApart)
{
    // The value is removed first, so the queries below see only what Postfix computes.
    postfix::removeMainCfParameter(mainCf, "myhostname");
    testsupport::ageFile(mainCf);
    // Not in main.cf, yet Postfix computes a value for it.
    EXPECT_FALSE(postfix::isMainCfParameterSet("myhostname"));
    EXPECT_FALSE(postfix::getMainCfParameter("myhostname", false, false).empty());
    EXPECT_TRUE(postfix::isKnownMainCfParameter("myhostname"));

    postfix::setMainCfParameter(mainCf, "myhostname", "mail.example.test");
    testsupport::ageFile(mainCf);
    EXPECT_TRUE(postfix::isMainCfParameterSet("myhostname"));
    EXPECT_EQ(postfix::getMainCfParameter("myhostname", false, false), "mail.example.test");

    // postconf only warns about a parameter it does not know.
    EXPECT_FALSE(postfix::isMainCfParameterSet("vnt_no_such_parameter"));
    EXPECT_EQ(postfix::getMainCfParameter("vnt_no_such_parameter", false, false), "");
    EXPECT_FALSE(postfix::isKnownMainCfParameter("vnt_no_such_parameter"));
}

// Each script replaces postconf in a forked child. A "configuration:" outcome is the error thrown,
// with postconf's standard error text when there is any and "unknown error" when there is none.
// "ok:" is followed by what the call returned.
TEST_F(MainCfTest, VerdictsOnPostconfsStatusAndOutput)
{
    // `fatal` makes postconf report an error on standard error; `broken` is the thrown text that
    // report produces, newline included.
    const std::string fatal = "echo 'postconf: fatal: broken' >&2; ";
    const std::string broken = "configuration:postconf: fatal: broken\n";
    const std::string unknown = "configuration:unknown error";
    struct Case {
        std::string script;
        std::string change, get, isSet, isKnown;
    };
    const std::vector<Case> cases = {
        {"exit 1", unknown, unknown, unknown, unknown},
        {fatal + "exit 1", broken, broken, broken, broken},
        {"kill -9 $$", unknown, unknown, unknown, unknown},
        // Status 0 with an error report and no value: only the answers that
        // read the report fail.
        {fatal + "exit 0", "ok:", broken, broken, "ok:false"},
        {"echo 'postconf: warning: odd' >&2; exit 0", "ok:", "ok:", "ok:false", "ok:false"},
        // A change leaves postconf's standard output the caller's.
        {fatal + "echo ' value '; exit 0", " value \nok:", "ok:value", "ok:true", "ok:true"},
    };
    // Booleans become text so that all five answers compare as strings.
    const auto yesNo = [](bool value) { return std::string(value ? "true" : "false"); };
    for (const Case& c : cases) {
        // Each operation runs in its own child, so the replaced tool and any process-wide cache
        // end with it.
        EXPECT_EQ(answerWithPostconf(c.script,
                                     [] {
                                         postfix::setMainCfParameter(mainCf, "relayhost", "x");
                                         return std::string();
                                     }),
                  c.change)
            << c.script;
        EXPECT_EQ(answerWithPostconf(c.script,
                                     [] {
                                         postfix::removeMainCfParameter(mainCf, "relayhost");
                                         return std::string();
                                     }),
                  c.change)
            << c.script;
        EXPECT_EQ(answerWithPostconf(c.script, [] { return postfix::getMainCfParameter("relayhost", false, false); }),
                  c.get)
            << c.script;
        EXPECT_EQ(answerWithPostconf(c.script, [&] { return yesNo(postfix::isMainCfParameterSet("relayhost")); }),
                  c.isSet)
            << c.script;
        EXPECT_EQ(answerWithPostconf(c.script, [&] { return yesNo(postfix::isKnownMainCfParameter("relayhost")); }),
                  c.isKnown)
            << c.script;
    }
}

// The first case finds the path with the plain query alone and never asks -d. A failing plain
// query falls back to -d, so "/compiled/in" gives "/compiled/in/main.cf" after two runs. A
// trailing slash is kept, giving "/with/slash//main.cf". An empty answer is an error even with
// status 0, and a -d fatal is the message thrown.
TEST_F(MainCfTest, DefaultValueDecidesThePathOnlyWhenThePlainQueryFails)
{
    struct Case {
        std::string plain;    // what postconf does without -d
        std::string defaults; // and with -d
        std::string outcome;
        std::size_t runs;
    };
    const std::string noDirectory = std::string("configuration:") + postfix::msg::noConfigDirectory;
    const std::vector<Case> cases = {
        {"exec \"$REAL_TOOL\" \"$@\"", "exit 3", "ok:/etc/postfix/main.cf", 1},
        {"echo 'postconf: fatal: x' >&2; exit 1", "echo /compiled/in", "ok:/compiled/in/main.cf", 2},
        {"echo /with/slash/", "exit 3", "ok:/with/slash//main.cf", 1},
        {"exit 0", "echo /never", noDirectory, 1},
        {"exit 1", "exit 0", noDirectory, 2},
        {"exit 1", "echo 'postconf: fatal: y' >&2; exit 1", "configuration:postconf: fatal: y\n", 2},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string log = dir.file("calls");
        // Padding $* with blanks makes " -d " match -d as a whole argument wherever it stands;
        // every run appends its arguments to the log first.
        const std::string script =
            "echo \"$*\" >>'" + log + "'; case \" $* \" in *' -d '*) " + c.defaults + ";; *) " + c.plain + ";; esac";
        EXPECT_EQ(answerWithPostconf(script, [] { return postfix::findMainCfPath(); }), c.outcome) << c.plain;
        // The number of runs shows whether the -d query was made.
        EXPECT_EQ(calls(log).size(), c.runs) << c.plain;
    }
}

TEST_F(MainCfTest, PathIsCachedByTheFirstSuccessfulCallOnly)
{
    ScratchDir dir;
    // The log's line count after appending is the number of this run, so runs 1 and 2 fail and
    // later runs use the real tool.
    const std::string log = dir.file("calls");
    // The first two runs fail (the plain and the default query), later ones
    // are the real tool's.
    const std::string script = "echo \"$*\" >>'" + log + "'; n=$(wc -l <'" + log +
                               "'); if [ \"$n\" -le 2 ]; then echo \"postconf: fatal: run $n\" >&2; exit 1; fi; "
                               "exec \"$REAL_TOOL\" \"$@\"";
    inChildWithPostconf(script, [&] {
        // The plain query fails on run 1 and the -d query on run 2, so run 2's message is the one
        // thrown.
        EXPECT_EQ(outcome([] { postfix::mainCfPath(); }), "configuration:postconf: fatal: run 2\n");
        // Run 3 succeeds and the path is cached from it.
        const std::string& first = postfix::mainCfPath();
        EXPECT_EQ(first, mainCf);
        // The same address shows the cached string is returned by reference, not rebuilt.
        EXPECT_EQ(&postfix::mainCfPath(), &first);
        // Three runs in all: the third call made none.
        EXPECT_EQ(calls(log).size(), 3u);
    });
}

TEST_F(MainCfTest, ConfigDirectoryIsAskedOncePerProcessAndOnlyAnAnswerIsKept)
{
    ScratchDir dir;
    const std::string log = dir.file("calls");
    // The first run answers with nothing, the later ones are the real tool's.
    const std::string script = "echo \"$*\" >>'" + log + "'; if [ \"$(wc -l <'" + log +
                               "')\" -eq 1 ]; then exit 0; fi; exec \"$REAL_TOOL\" \"$@\"";
    inChildWithPostconf(script, [&] {
        // The empty answer is not an error here, and it is not kept, so the next call asks
        // postconf again.
        EXPECT_EQ(outcome([] { postfix::configDirectory(); }), "ok");
        EXPECT_EQ(postfix::configDirectory(), "/etc/postfix");
        EXPECT_EQ(postfix::mainCfPath(), mainCf);
        EXPECT_EQ(postfix::configDirectory(), "/etc/postfix");
        // Both runs are the plain query, never -d. The mainCfPath call and the last
        // configDirectory call reuse the kept answer and run nothing.
        EXPECT_EQ(calls(log), (std::vector<std::string>{"-h config_directory", "-h config_directory"}));
    });
}

// postconf -X rewrites main.cf even when the name is not there, and Postfix's
// tools wait for a main.cf changed within the last two seconds: a removal of
// a parameter main.cf does not hold leaves the file alone.
TEST_F(MainCfTest, RemovingAParameterMainCfDoesNotHoldLeavesTheFileUntouched)
{
    testsupport::ageFile(mainCf);
    // The inode and modification time taken here show whether the file was replaced or rewritten.
    struct stat before {};
    ASSERT_EQ(stat(mainCf, &before), 0);
    ASSERT_EQ(explicitValue("smtp_bind_address"), "");
    ScratchDir dir;
    const std::string log = dir.file("calls");
    inChildWithPostconf(recordingPostconf(log), [] {
        postfix::removeMainCfParameter(mainCf, "smtp_bind_address");
        postfix::removeMainCfParameter(mainCf, "smtp_bind_address6");
    });
    struct stat after {};
    ASSERT_EQ(stat(mainCf, &after), 0);
    // Neither removal ran postconf: the name is absent from main.cf's text, so the layer decides
    // without it.
    EXPECT_EQ(calls(log), std::vector<std::string>{});
    EXPECT_EQ(readFile(mainCf), savedMain_);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A set one goes, and the name anywhere in the text (here the longer
    // name of the other parameter) is enough to ask postconf.
    setDirectly("smtp_bind_address6", "2001:db8::1");
    // smtp_bind_address is a prefix of the set name, so both removals now run -X.
    inChildWithPostconf(recordingPostconf(log), [] {
        postfix::removeMainCfParameter(mainCf, "smtp_bind_address");
        postfix::removeMainCfParameter(mainCf, "smtp_bind_address6");
    });
    EXPECT_EQ(calls(log), (std::vector<std::string>{"[-X][smtp_bind_address]", "[-X][smtp_bind_address6]"}));
    testsupport::ageFile(mainCf);
    // The set parameter is gone; removing the shorter name left it in place.
    EXPECT_EQ(explicitValue("smtp_bind_address6"), "");
}

TEST_F(MainCfTest, NamesAndValuesPostfixWouldMisreadAreRefusedBeforePostconfRuns)
{
    using Op = std::function<void()>;
    // The explicit length of 12 keeps the NUL and "evil" in the string; constructing it from the
    // literal alone would stop at the NUL.
    const std::string nul("1.2.3.4\0evil", 12);
    const std::vector<std::pair<std::string, Op>> cases = {
        {"empty name", [] { postfix::setMainCfParameter(mainCf, "", "x"); }},
        {"option name", [] { postfix::setMainCfParameter(mainCf, "-c/tmp", "x"); }},
        {"name with =", [] { postfix::setMainCfParameter(mainCf, "relayhost=evil.example,x", "y"); }},
        {"name with blank", [] { postfix::setMainCfParameter(mainCf, "relay host", "x"); }},
        {"name with newline", [] { postfix::setMainCfParameter(mainCf, "x\nrelayhost", "evil"); }},
        {"name with NUL", [] { postfix::setMainCfParameter(mainCf, std::string("relayhost\0x", 11), "evil"); }},
        {"comment name", [] { postfix::setMainCfParameter(mainCf, "#x", "y"); }},
        {"value with newline", [] { postfix::setMainCfParameter(mainCf, "myhostname", "a\nrelayhost = evil"); }},
        {"value with NUL", [&] { postfix::setMainCfParameter(mainCf, "smtp_bind_address", nul); }},
        {"list with newline",
         [] {
             postfix::setMainCfListParameter(mainCf, "relay_domains", {"a", "b\nrelayhost = evil"});
         }},
        {"element with newline", [] { postfix::addMainCfListElement(mainCf, "relay_domains", "b\nrelayhost = evil"); }},
        {"pair with NUL", [&] { postfix::addMainCfListPair(mainCf, "relay_domains", "a", nul); }},
        {"removed option name", [] { postfix::removeMainCfParameter(mainCf, "-e"); }},
        {"queried option name", [] { postfix::getMainCfParameter("-e", false, false); }},
        {"queried empty name", [] { postfix::isMainCfParameterSet(""); }},
        {"raw empty argument", [] { postfix::runPostconf(mainCf, "-X", ""); }},
        {"raw option argument", [] { postfix::runPostconf(mainCf, "-e", "-c/tmp/x"); }},
        {"raw argument with newline", [] { postfix::runPostconf(mainCf, "-e", "relayhost=\nmyhostname=x"); }},
    };
    ScratchDir dir;
    const std::string log = dir.file("calls");
    for (const auto& [what, op] : cases) {
        // Each operation must throw a refusal whose text starts with "invalid:", and main.cf must
        // be left unchanged.
        EXPECT_TRUE(outcomeWithPostconf(recordingPostconf(log), op).starts_with("invalid:")) << what;
        EXPECT_EQ(readFile(mainCf), savedMain_) << what;
    }
    // The log stays empty across every case, queries and raw runPostconf calls included, so each
    // refusal came before postconf ran.
    EXPECT_EQ(calls(log), std::vector<std::string>{});
}

TEST_F(MainCfTest, ChangesWaitForTheLockAndQueriesDoNot)
{
    {
        const std::string before = readFile(mainCf);
        // The lock file path comes from lock_file_path on main.cf, the same lock the layer takes.
        HeldLock lock(lockFileOf(mainCf));
        // The change must block on the held lock, and while it waits main.cf must still read as
        // before.
        testsupport::callBlockedOn(
            lock, [] { postfix::setMainCfParameter(mainCf, "relayhost", "[relay.example]"); },
            [&] { EXPECT_EQ(readFile(mainCf), before); });
    }
    // Once the lock goes, the change has landed.
    testsupport::ageFile(mainCf);
    EXPECT_EQ(explicitValue("relayhost"), "[relay.example]");

    HeldLock lock(lockFileOf(mainCf));
    // Queries must finish while the lock is still held.
    testsupport::callNotBlockedBy(lock, [] {
        EXPECT_EQ(postfix::getMainCfParameter("relayhost", false, false), "[relay.example]");
        EXPECT_TRUE(postfix::isMainCfParameterSet("relayhost"));
    });
}

// A list edit that read the value before it held the lock would write the
// old value back over a change made while it waited.
TEST_F(MainCfTest, ListEditsKeepAChangeMadeWhileTheyWaitForTheLock)
{
    struct Case {
        std::string what;
        std::function<void()> edit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"add element", [] { postfix::addMainCfListElement(mainCf, "relay_domains", "mine.example"); },
         "a.example, outside.example, mine.example"},
        {"add pair", [] { postfix::addMainCfListPair(mainCf, "relay_domains", "mine", "example"); },
         "a.example, outside.example, mine example"},
        {"remove element", [] { postfix::removeMainCfListElement(mainCf, "relay_domains", "a.example"); },
         "outside.example"},
    };
    for (const Case& c : cases) {
        // Each case starts from "a.example" alone.
        setDirectly("relay_domains", "a.example");
        // The lock is taken before the fork, so the child's edit must wait for it.
        auto lock = std::make_unique<HeldLock>(lockFileOf(mainCf));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Any exception gives exit status 1. _exit skips the child's atexit handlers and stdio
            // flushing, so the child cannot disturb the parent's test run.
            try {
                c.edit();
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        // The change below is made only once the child is waiting on the lock.
        ASSERT_TRUE(testsupport::eventually([&] { return lock->waitedOn(); })) << c.what;
        // The change goes through postconf directly, without the lock, while the edit waits.
        setDirectly("relay_domains", "a.example, outside.example");
        lock->release();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0) << c.what;
        testsupport::ageFile(mainCf);
        // outside.example survives in each expected value, so the edit read the list after taking
        // the lock. For example, the removal of a.example leaves "outside.example".
        EXPECT_EQ(explicitValue("relay_domains"), c.expected) << c.what;
    }
}

TEST_F(MainCfTest, ListValuesSplitAtEveryBlankTabAndComma)
{
    // ", " yields an empty piece between the comma and the blank, a tab yields none, and ",,"
    // yields one; an empty value is a single empty piece.
    const std::vector<std::pair<std::string, std::deque<std::string>>> cases = {
        {"a, b\tc,,d", {"a", "", "b", "c", "", "d"}},
        {"", {""}},
        {"one", {"one"}},
    };
    for (const auto& [value, pieces] : cases) {
        testsupport::restoreFile(mainCf, savedMain_ + "relay_domains = " + value + "\n");
        // The deque starts non-empty, so the expected result also shows its old contents are
        // cleared.
        std::deque<std::string> out{"left", "over"};
        postfix::getMainCfListParameter("relay_domains", out);
        EXPECT_EQ(out, pieces) << value;
    }
}

TEST_F(MainCfTest, ListEditsWriteOnlyWhenTheListChanges)
{
    struct Case {
        std::string name;
        std::string before;
        std::function<void()> edit;
        std::string after;
        bool written;
    };
    const auto add = [](std::string name, std::string element) {
        return [=] { postfix::addMainCfListElement(mainCf, name, element); };
    };
    const auto pair = [](std::string name, std::string first, std::string second) {
        return [=] { postfix::addMainCfListPair(mainCf, name, first, second); };
    };
    const auto remove = [](std::string name, std::string element) {
        return [=] { postfix::removeMainCfListElement(mainCf, name, element); };
    };
    const std::string rd = "relay_domains";
    const std::string restrictions = "smtpd_client_restrictions";
    // The cases show several rules. New elements are appended after ", " to the existing text.
    // Matching is case-sensitive, so "B" is added beside "b". Removal drops every match. Removing
    // an absent or empty element writes nothing. An existing pair is matched as two consecutive
    // pieces and left as it is. A written list drops empty pieces and is joined with ", ".
    const std::vector<Case> cases = {
        {rd, "a, b", add(rd, "c"), "a, b, c", true},
        {rd, "", add(rd, "c"), "c", true},
        {rd, "a, b", add(rd, "b"), "a, b", false},
        {rd, "a b", add(rd, "B"), "a b, B", true},
        // mynetworks alone is written back when nothing is added.
        {"mynetworks", "127.0.0.0/8 [::1]/128", add("mynetworks", "127.0.0.0/8"), "127.0.0.0/8 [::1]/128", true},
        {rd, "a, b, a", remove(rd, "a"), "b", true},
        {rd, "a,,b", remove(rd, "zzz"), "a,,b", false},
        {rd, "a,,b", remove(rd, ""), "a,,b", false},
        {restrictions, "check_client_access hash:/x ,permit", pair(restrictions, "check_client_access", "hash:/x"),
         "check_client_access hash:/x ,permit", false},
        {restrictions, "permit_mynetworks ,reject_unauth_destination,",
         pair(restrictions, "check_client_access", "hash:/x"),
         "permit_mynetworks, reject_unauth_destination, check_client_access hash:/x", true},
        {restrictions, "", pair(restrictions, "check_client_access", "hash:/x"), "check_client_access hash:/x", true},
    };
    for (const Case& c : cases) {
        setDirectly(c.name, c.before);
        ScratchDir dir;
        const std::string log = dir.file("calls");
        inChildWithPostconf(recordingPostconf(log), c.edit);
        testsupport::ageFile(mainCf);
        EXPECT_EQ(explicitValue(c.name), c.after) << c.name << " " << c.before;
        bool written = false;
        // A list counts as written when any recorded call used -e.
        for (const std::string& call : calls(log))
            written = written || call.starts_with("[-e]");
        EXPECT_EQ(written, c.written) << c.name << " " << c.before;
    }
}

TEST_F(MainCfTest, PairRecordReportsWhatItFoundAndHonoursAPresetChange)
{
    const std::string name = "smtpd_client_restrictions";
    setDirectly(name, "permit , check_client_access hash:/x");
    const std::string first = "check_client_access";
    const std::string second = "hash:/x";

    // The pair is already in the value, so the record comes back found and unchanged, and the
    // value's text is left as it was.
    postfix::MainCfListPair found{first, second, false, false};
    postfix::addMainCfListPair(mainCf, name, found);
    testsupport::ageFile(mainCf);
    EXPECT_TRUE(found.found);
    EXPECT_FALSE(found.changed);
    EXPECT_EQ(explicitValue(name), "permit , check_client_access hash:/x");

    // With its third member set true, the record is written back though the pair is there: the
    // blank before the comma goes.
    postfix::MainCfListPair rewrite{first, second, true, false};
    postfix::addMainCfListPair(mainCf, name, rewrite);
    testsupport::ageFile(mainCf);
    EXPECT_TRUE(rewrite.found);
    EXPECT_EQ(explicitValue(name), "permit, check_client_access hash:/x");

    const std::string other = "hash:/y";
    // A different second item is no match, so the pair is appended and reported as changed.
    postfix::MainCfListPair added{first, other, false, false};
    postfix::addMainCfListPair(mainCf, name, added);
    testsupport::ageFile(mainCf);
    EXPECT_FALSE(added.found);
    EXPECT_TRUE(added.changed);
    EXPECT_EQ(explicitValue(name), "permit, check_client_access hash:/x, check_client_access hash:/y");
}

TEST_F(MainCfTest, HostNamesAreJudgedAsPostfixJudgesMyhostname)
{
    // 63 characters is the longest label allowed; label + "a" makes a 64-character label. Three
    // labels, a 63-character label and three dots give 255 characters; the next name reaches 256.
    const std::string label(63, 'a');
    const std::vector<std::string> names = {
        "mail.example.com",
        "a",
        "Mail-1.example",
        "mail_x.example",
        "1-2.3",
        "0x1",
        "x.1",
        label,
        label + "." + label + "." + label + "." + std::string(63, 'b'), // 255 characters
        "192.0.2.1",
        "12345",
        "1.2",
        "-a.example",
        "a-.example",
        "a.-b",
        "a..b",
        ".a",
        "a.",
        label + "a",
        label + "." + label + "." + label + "." + std::string(64 - 2, 'b') + ".c", // 256 characters
        "a b",
        "a@b",
        "a/b",
        "$x"};
    // Each name in a configuration of its own, with mydomain set apart so
    // that only myhostname is judged; all at once, since a refusing Postfix
    // tool sleeps a second before it ends.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::future<testsupport::RunResult>> runs;
    for (const std::string& name : names) {
        // The scratch directories live in the vector until every run has ended.
        dirs.push_back(std::make_unique<ScratchDir>());
        const std::string config = dirs.back()->path();
        // Each name gets a configuration of its own.
        testsupport::writeFile(config + "/main.cf", "mydomain = example.com\nmyhostname = " + name + "\n");
        // Aging the file keeps postmap from waiting on a freshly written main.cf.
        testsupport::ageFile(config + "/main.cf");
        // config is captured by value, since the loop variable is gone before the thread reads it.
        runs.push_back(std::async(std::launch::async, [config] {
            // The query against an inline table is trivial, so the exit code says only whether
            // Postfix accepted the configuration.
            return testsupport::run({"/usr/sbin/postmap", "-c", config, "-q", "a", "inline:{a=b}"});
        }));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const testsupport::RunResult r = runs[i].get();
        // The layer's verdict must match postmap's for every name, with postmap's error output
        // shown on a mismatch.
        EXPECT_EQ(postfix::isValidHostname(names[i]), r.exitCode == 0) << names[i] << ": " << r.err;
    }
    // The empty name is checked apart from the Postfix comparison.
    EXPECT_FALSE(postfix::isValidHostname(""));
}

} // namespace
