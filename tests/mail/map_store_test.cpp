// The map store's primitives against the real postmap: records put, tables
// rewritten, keys deleted, the verdicts on postmap's statuses and output,
// the table lock, the inputs refused before anything runs, and a writer
// killed halfway.
#include "mail/map_store.h"

#include "map_test_util.h"
#include "support/eventually.h"
#include "support/tool_standin.h"

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace postfix = vantor::mail::postfix;
using maptest::exists;
using maptest::outcome;
using maptest::outcomeWithStandin;
using maptest::query;
using maptest::ScratchTable;
using testsupport::HeldLock;

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// Adds nothing to maptest::MapTest; it only gives the store tests their own suite name.
class MapStoreTest : public maptest::MapTest {};

// As what() shows them: up to a NUL in the key.
std::string invalidKey(const std::string& key)
{
    // Going through c_str() cuts the text at the first NUL, dropping the rest of the key and the
    // message, exactly as a char pointer from what() would.
    return (boost::format(postfix::msg::invalidKey) % key).str().c_str();
}

std::string invalidValue(const std::string& key)
{
    // The message names the record's key, not the value that was refused.
    return (boost::format(postfix::msg::invalidValue) % key).str().c_str();
}

TEST(MapFilePath, IsTheTextAfterTheFirstColon)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hash:/var/spool/postfix/vantor/virtual", "/var/spool/postfix/vantor/virtual"},
        {"/plain/path", "/plain/path"},
        {"lmdb:/a:b", "/a:b"},
        {"hash:", ""},
    };
    // Only the first colon splits: "lmdb:/a:b" keeps "/a:b". A name without a colon is its own
    // path, and "hash:" gives an empty path.
    for (const auto& [table, path] : cases)
        EXPECT_EQ(postfix::mapFilePath(table), path) << table;
}

TEST(IsHarmlessPostfixOutput, OnlyErrorSeverityWordsCountUnlessStrict)
{
    struct Case {
        std::string text;
        bool relaxed;
        bool strict;
    };
    const std::vector<Case> cases = {
        {"", true, true},
        {"postmap: warning: hash:/x: duplicate entry", true, true},
        {"postmap: fatal: open /x: No such file or directory", false, false},
        {"postmap: info: a: b", true, false},
        {"fatal: x", true, true},
        {"postmap: fatal", true, true},
        {"postmap:   error: several blanks", false, false},
        {"postmap: panic: x", false, false},
        {"postmap: errors: not the word", true, false},
        {"postmap:", true, true},
        {"postmap:    ", true, true},
        {"no colon at all", true, true},
        // One bad line spoils the text, wherever it is.
        {"postmap: warning: a: b\npostmap: fatal: c: d\n", false, false},
        {"postmap: warning: a: b\npostmap: warning: c: d\n", true, true},
        {"BDB0134 read: 0x7ffe, 512: Is a directory", true, false},
    };
    // In both modes a line "postmap: fatal:", "error:" or "panic:" is harmful, even after several
    // blanks, while a severity without its colon or without a program prefix passes. Strict mode
    // also rejects other "word: word:" lines that are not warnings, as the info, "errors" and
    // BDB0134 cases show.
    for (const Case& c : cases) {
        EXPECT_EQ(postfix::isHarmlessPostfixOutput(c.text, false), c.relaxed) << c.text;
        EXPECT_EQ(postfix::isHarmlessPostfixOutput(c.text, true), c.strict) << c.text;
    }
}

TEST(JudgePostmapQuery, WarningsNeverTurnALookupIntoAFailure)
{
    using postfix::PostmapQuery;
    const std::string warning = "postmap: warning: /etc/postfix/main.cf, line 9: overriding earlier entry: a=b\n";
    struct Case {
        int status;
        std::string errors;
        PostmapQuery verdict;
    };
    // Statuses are raw wait statuses: exit code n is n << 8, and a bare SIGKILL means killed by
    // that signal. Exit 1 means absent only when no harmful line came with it.
    const std::vector<Case> cases = {
        {0, "", PostmapQuery::found},
        {0, warning, PostmapQuery::found},
        {1 << 8, "", PostmapQuery::absent},
        {1 << 8, warning, PostmapQuery::absent},
        {1 << 8, warning + "postmap: fatal: open database /x.db: Invalid argument\n", PostmapQuery::failed},
        {1 << 8, "postmap: error: x: y\n", PostmapQuery::failed},
        // Only postmap's own "not there" status: a child that could not
        // even start postmap says nothing Postfix-shaped.
        {255 << 8, "execv(/usr/sbin/postmap) failed: No such file or directory\n", PostmapQuery::failed},
        {2 << 8, "", PostmapQuery::failed},
        {SIGKILL, "", PostmapQuery::failed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(postfix::judgePostmapQuery(c.status, c.errors), c.verdict) << c.status << " " << c.errors;
}

TEST(CheckMapRecord, RefusesWhatPostmapWouldReadAsAnotherRecord)
{
    using Texts = std::vector<std::string>;
    // Refused keys: empty, starting with #, containing any white space, NUL, DEL or CR. Each would
    // be read by postmap as a comment, as several words, or as more records.
    for (const std::string& key :
         Texts{"", "#comment", "two words", "tab\there", "new\nline", std::string("nul\0x", 5), "del\x7f", "cr\r"}) {
        EXPECT_EQ(outcome([&] { postfix::checkMapKey(key); }), "invalid:" + invalidKey(key));
        EXPECT_EQ(outcome([&] { postfix::checkMapRecord(key, "value"); }), "invalid:" + invalidKey(key));
    }
    // Values may hold blanks and tabs, but not newlines, CR or NUL, and an empty value is refused.
    for (const std::string& value : Texts{"", "one\ntwo", "cr\rhere", std::string("nul\0x", 5)})
        EXPECT_EQ(outcome([&] { postfix::checkMapRecord("key", value); }), "invalid:" + invalidValue("key"));
    // What postmap reads as it is written.
    for (const auto& [key, value] : Records{{"a@b", "x y, z"}, {"@dom", "\ttabbed"}, {"k#", "#v"}, {"\xc3\xa9", "-"}})
        EXPECT_EQ(outcome([&] { postfix::checkMapRecord(key, value); }), "ok") << key;
}

TEST_F(MapStoreTest, PutsRecordsFromEveryKindOfRange)
{
    ScratchTable table;
    std::list<std::pair<std::string, std::string>> list = {{"Upper@Example.com", "first"}, {"b@x", "b1"}};
    const std::list<std::pair<std::string, std::string>> constList = {{"c@x", "c1"}};
    const Records vector = {{"d@x", "d1"}, {"b@x", "b2"}};
    const std::map<std::string, std::string> map = {{"e@x", "e1, e2"}};

    // The same template takes list, const list, vector and map iterators. A later call's b@x
    // replaces the value put earlier.
    postfix::updateMapRecords(table.name, list.begin(), list.end());
    postfix::updateMapRecords(table.name, constList.begin(), constList.end());
    postfix::updateMapRecords(table.name, vector.begin(), vector.end());
    postfix::updateMapRecords(table.name, map.begin(), map.end());
    postfix::putMapRecord(table.name, "f@x", "f1");

    // postmap folds keys to lower case; a put key replaces its old value.
    EXPECT_EQ(maptest::dump(table.name), (std::vector<std::string>{"b@x\tb2", "c@x\tc1", "d@x\td1", "e@x\te1, e2",
                                                                   "f@x\tf1", "upper@example.com\tfirst"}));
    // No source file is left behind after any of the puts.
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapStoreTest, EmptyRangesTakeNoLockAndStartNothing)
{
    ScratchTable table;
    HeldLock held(maptest::lockFileOf(table.path));
    const Records none;
    const std::vector<std::string> noKeys;
    // Empty ranges must return without waiting on the held lock and without running postmap, so no
    // index is created.
    testsupport::callNotBlockedBy(held, [&] {
        postfix::updateMapRecords(table.name, none.begin(), none.end());
        postfix::deleteMapKeys(table.name, noKeys.begin(), noKeys.end());
    });
    EXPECT_FALSE(exists(table.index));
}

TEST_F(MapStoreTest, BadInputIsRefusedBeforeTheLockIsTaken)
{
    ScratchTable table;
    HeldLock held(maptest::lockFileOf(table.path));
    // Only the second record is bad, yet nothing may be written. The newline in its value would
    // otherwise give postmap an extra record two@x.
    const Records secondBad = {{"good@x", "1"}, {"bad@x", "one\ntwo@x two"}};
    const std::vector<std::string> badKeys = {"good@x", ""};
    testsupport::callNotBlockedBy(held, [&] {
        EXPECT_EQ(outcome([&] { postfix::updateMapRecords(table.name, secondBad.begin(), secondBad.end()); }),
                  "invalid:" + invalidValue("bad@x"));
        EXPECT_EQ(outcome([&] { postfix::replaceMapRecords(table.name, secondBad.begin(), secondBad.end()); }),
                  "invalid:" + invalidValue("bad@x"));
        EXPECT_EQ(outcome([&] { postfix::putMapRecord(table.name, "#x", "1"); }), "invalid:" + invalidKey("#x"));
        EXPECT_EQ(outcome([&] { postfix::deleteMapKeys(table.name, badKeys.begin(), badKeys.end()); }),
                  "invalid:" + invalidKey(""));
        EXPECT_EQ(outcome([&] { postfix::deleteMapKey(table.name, "a b"); }), "invalid:" + invalidKey("a b"));
    });
    // Even good@x was not stored, because no index was ever created.
    EXPECT_FALSE(exists(table.index));
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapStoreTest, ChangesWaitForTheTableLock)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@x 1\n");
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"put", [&] { postfix::putMapRecord(table.name, "new@x", "2"); }},
        {"replace",
         [&] {
             const Records r = {{"new@x", "3"}};
             postfix::replaceMapRecords(table.name, r.begin(), r.end());
         }},
        {"delete", [&] { postfix::deleteMapKey(table.name, "new@x"); }},
    };
    // Each operation must wait on the held lock, and the value read while it waits must equal the
    // one from before.
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        const std::optional<std::string> before = query(table.name, "new@x");
        HeldLock held(maptest::lockFileOf(table.path));
        testsupport::callBlockedOn(held, operation, [&] { EXPECT_EQ(query(table.name, "new@x"), before); });
    }
    // Traced: put stores 2, replace makes new@x 3 the whole table, and delete removes it.
    EXPECT_EQ(query(table.name, "new@x"), std::nullopt);
}

TEST_F(MapStoreTest, ReplaceMakesThePairsTheWholeTableAndLeavesNoSource)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@x 1\nkept@x 2\n");
    const Records records = {{"kept@x", "3"}, {"new@x", "4, 5"}};
    postfix::replaceMapRecords(table.name, records.begin(), records.end());
    EXPECT_EQ(maptest::dump(table.name), (std::vector<std::string>{"kept@x\t3", "new@x\t4, 5"}));
    EXPECT_FALSE(exists(table.path));

    // How a table is emptied: an empty source, an empty index.
    const std::list<std::pair<std::string, std::string>> none;
    // Unlike the empty update above, an empty replace still runs and leaves an empty index.
    postfix::replaceMapRecords(table.name, none.begin(), none.end());
    EXPECT_TRUE(exists(table.index));
    EXPECT_TRUE(maptest::dump(table.name).empty());
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapStoreTest, ReplaceNeverReusesWhatIsInTheSourcesPlace)
{
    // postmap runs as the source file's owner: a file left there by someone
    // else must not decide who builds the index.
    ScratchTable table;
    // The planted source is given a uid and gid other than root's, which needs this test to run as
    // root.
    testsupport::writeFile(table.path, "planted@x evil\n");
    ASSERT_EQ(chown(table.path.c_str(), 65534, 65534), 0);
    const Records records = {{"a@x", "1"}};
    postfix::replaceMapRecords(table.name, records.begin(), records.end());
    struct stat st;
    ASSERT_EQ(stat(table.index.c_str(), &st), 0);
    // The index is owned by root with mode 0644, and the planted record is not in it: the file
    // found in the source's place was not used.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(maptest::dump(table.name), std::vector<std::string>{"a@x\t1"});

    // A link in its place is replaced, never written through.
    const std::string victim = table.dir.file("victim");
    testsupport::writeFile(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), table.path.c_str()), 0);
    // The source path is a symlink to victim here; the replace must neither write through the link
    // nor leave it behind.
    postfix::replaceMapRecords(table.name, records.begin(), records.end());
    EXPECT_EQ(testsupport::readFile(victim), "precious\n");
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapStoreTest, ReplaceKeepsTheOwnerAndModeOfTheIndex)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@x 1\n");
    ASSERT_EQ(chown(table.index.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(table.index.c_str(), 0640), 0);
    const Records records = {{"new@x", "2"}};
    postfix::replaceMapRecords(table.name, records.begin(), records.end());
    struct stat st;
    ASSERT_EQ(stat(table.index.c_str(), &st), 0);
    // Replacing rebuilds the index but keeps the uid, gid and mode it already had.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(maptest::dump(table.name), std::vector<std::string>{"new@x\t2"});
}

TEST_F(MapStoreTest, FailedReplaceThrowsPostmapsErrorAndLeavesNoSource)
{
    ScratchTable table;
    // A directory in the index's place makes the rebuild fail.
    ASSERT_EQ(mkdir(table.index.c_str(), 0755), 0);
    const Records records = {{"a@x", "1"}};
    const std::string result = outcome([&] { postfix::replaceMapRecords(table.name, records.begin(), records.end()); });
    // The error text begins with postmap's own fatal line and still names the cause.
    EXPECT_EQ(result.rfind("configuration:postmap: fatal: ", 0), 0u) << result;
    EXPECT_NE(result.find("Is a directory"), std::string::npos) << result;
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapStoreTest, ReplaceRemovesTheLmdbFileOfAnLmdbTableOnly)
{
    ScratchTable table;
    const std::string lmdb = table.path + ".lmdb";
    const Records records = {{"a@x", "1"}};

    testsupport::writeFile(lmdb, "stale");
    // For a hash table, a file next to it with the .lmdb suffix is not touched.
    postfix::replaceMapRecords(table.name, records.begin(), records.end());
    EXPECT_EQ(testsupport::readFile(lmdb), "stale");

    // Whether or not this postmap supports lmdb, the stale file is gone.
    outcome([&] { postfix::replaceMapRecords("lmdb:" + table.path, records.begin(), records.end()); });
    // The only check is that the stale content is gone.
    EXPECT_TRUE(!exists(lmdb) || testsupport::readFile(lmdb) != "stale");
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapStoreTest, DeletionsRemoveTheKeysAndIgnoreAbsentOnes)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "a@x 1\nb@x 2\nc@x 3\nd@x 4\n- dash\n");
    const std::vector<std::string> keys = {"A@X", "absent@x", "c@x"};
    // Keys are matched without regard to case, so A@X removes a@x, and absent keys are no error.
    postfix::deleteMapKeys(table.name, keys.begin(), keys.end());
    postfix::deleteMapKey(table.name, "absent@x");
    postfix::deleteMapKey(table.name, "d@x");
    // "-" as postmap's argument would mean "read the keys from standard input".
    postfix::deleteMapKey(table.name, "-");
    // Of the five records only b@x is left; the "-" key was deleted like any other.
    EXPECT_EQ(maptest::dump(table.name), std::vector<std::string>{"b@x\t2"});
}

TEST_F(MapStoreTest, DeletingFromATableWithoutIndexIsNothingToDo)
{
    ScratchTable table;
    const std::vector<std::string> keys = {"a@x"};
    // Without an index there is nothing to delete; both calls succeed and create no index.
    EXPECT_EQ(outcome([&] { postfix::deleteMapKeys(table.name, keys.begin(), keys.end()); }), "ok");
    EXPECT_EQ(outcome([&] { postfix::deleteMapKey(table.name, "a@x"); }), "ok");
    EXPECT_FALSE(exists(table.index));
}

TEST_F(MapStoreTest, FailedDeletionsThrowPostmapsOutputUnchanged)
{
    ScratchTable table;
    ASSERT_EQ(mkdir(table.index.c_str(), 0755), 0);
    const std::vector<std::string> keys = {"a@x"};
    for (const std::string& result : {outcome([&] { postfix::deleteMapKeys(table.name, keys.begin(), keys.end()); }),
                                      outcome([&] { postfix::deleteMapKey(table.name, "a@x"); })}) {
        // A failed deletion carries the prefix "database:", not the replace's "configuration:",
        // and postmap's text follows it verbatim, newline included.
        EXPECT_EQ(result.rfind("database:postmap: fatal: ", 0), 0u) << result;
        EXPECT_NE(result.find("Is a directory\n"), std::string::npos) << result;
    }
}

TEST_F(MapStoreTest, VerdictsOnStatusesTheRealToolDoesNotShow)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "a@x 1\n");
    const Records records = {{"b@x", "2"}};
    const std::vector<std::string> keys = {"a@x"};
    const std::function<void()> put = [&] { postfix::updateMapRecords(table.name, records.begin(), records.end()); };
    const std::function<void()> replace = [&] {
        postfix::replaceMapRecords(table.name, records.begin(), records.end());
    };
    const std::function<void()> deleteOne = [&] { postfix::deleteMapKey(table.name, "a@x"); };
    const std::function<void()> deleteMany = [&] { postfix::deleteMapKeys(table.name, keys.begin(), keys.end()); };
    struct Case {
        // A reference to one of the named functions above, which outlive cases.
        const std::function<void()>& operation;
        std::string script;
        std::string expected;
    };
    // Puts fail on a nonzero exit or a kill, and the message is the stderr text or "unknown
    // error". A zero exit wins over even a fatal line. Deletions fail only when killed or when a
    // harmful line is printed, so exit 1 and exit 3 with a warning both pass.
    const std::vector<Case> cases = {
        {put, "cat >/dev/null; exit 1", "configuration:unknown error"},
        {put, "cat >/dev/null; echo 'postmap: warning: w: x' >&2; exit 2", "configuration:postmap: warning: w: x\n"},
        {replace, "kill -9 $$", "configuration:unknown error"},
        {put, "cat >/dev/null; echo 'postmap: fatal: f: x' >&2; exit 0", "ok"},
        {deleteOne, "kill -9 $$", "database:"},
        {deleteMany, "cat >/dev/null; echo 'postmap: warning: w: x' >&2; kill -9 $$",
         "database:postmap: warning: w: x\n"},
        {deleteOne, "exit 1", "ok"},
        {deleteMany, "cat >/dev/null; echo 'postmap: warning: w: x' >&2; exit 3", "ok"},
        {deleteOne, "echo 'postmap: error: e: x' >&2; exit 1", "database:postmap: error: e: x\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcomeWithStandin(c.script, c.operation), c.expected) << c.script;
    EXPECT_EQ(query(table.name, "a@x"), "1");
    EXPECT_FALSE(exists(table.path));
}

// The operation run in a child that is killed once it has started postmap,
// which does not read its input until the child is gone; returns once that
// postmap has ended.
void killWhilePostmapStarts(const std::function<void()>& operation, const std::string& log)
{
    const std::string go = log + ".go";
    // The loop's bound only keeps a broken test from hanging.
    const std::string script = "echo start >>" + log + "; n=0; while [ ! -e " + go +
                               " ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n + 1)); done; \"$REAL_TOOL\" \"$@\"; "
                               "echo done >>" +
                               log;
    const testsupport::ForkedRun run = testsupport::run_with_standin(maptest::postmap, script, [&] {
        const pid_t writer = fork();
        // The child runs the operation and leaves with _exit, so the test process's exit handlers
        // and buffers are not run a second time.
        if (writer == 0) {
            operation();
            _exit(0);
        }
        // A nonzero WNOHANG result means the writer already ended. Otherwise the loop waits until
        // postmap has logged that it started.
        testsupport::eventually([&] {
            return waitpid(writer, nullptr, WNOHANG) != 0 ||
                   testsupport::readFile(log).find("start") != std::string::npos;
        });
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        // Only after the writer is dead and reaped may postmap go on to read what reached the
        // pipe.
        testsupport::writeFile(go, "");
        // postmap goes on without the writer.
        if (testsupport::readFile(log).find("start") != std::string::npos)
            testsupport::eventually([&] { return testsupport::readFile(log).find("done") != std::string::npos; });
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// A writer killed in the middle of its records must leave the table as it
// was or with every record: a piece of the last record that reached postmap
// would otherwise be stored, or deleted, as a record of its own.
TEST_F(MapStoreTest, AKilledWriterLeavesNoCutRecord)
{
    {
        SCOPED_TRACE("put");
        ScratchTable table;
        const std::string oldValue(1000, 'o');
        // The value is far larger than what the pipe can hold unread, so the writer is still
        // writing when it is killed. The END suffix marks a value that arrived whole.
        const std::string newValue = std::string(200000, 'n') + "END";
        maptest::build(table.name, table.path, "big@x " + oldValue + "\n");
        killWhilePostmapStarts(
            [&] {
                const Records records = {{"big@x", newValue}};
                postfix::updateMapRecords(table.name, records.begin(), records.end());
            },
            table.dir.file("log"));
        const std::optional<std::string> value = query(table.name, "big@x");
        ASSERT_TRUE(value);
        // A partial value would show here as a size between the two lengths.
        EXPECT_TRUE(*value == oldValue || *value == newValue) << "a value of " << value->size() << " bytes";
    }
    {
        SCOPED_TRACE("delete");
        // Fifteen keys of a page each, then one longer key whose first page
        // is another record's key: a pipe of sixteen pages takes exactly
        // that page and no more while nobody reads it.
        ScratchTable table;
        const std::string victim(4096, 'v');
        maptest::build(table.name, table.path, victim + " kept\n" + victim + ".longer gone\n");
        std::vector<std::string> keys;
        for (char c = 'a'; c < 'a' + 15; ++c)
            keys.push_back(std::string(4095, c));
        // This key's first 4096 bytes equal victim, so a cut that keeps only them would delete
        // victim's record.
        keys.push_back(victim + ".longer");
        killWhilePostmapStarts([&] { postfix::deleteMapKeys(table.name, keys.begin(), keys.end()); },
                               table.dir.file("log"));
        EXPECT_EQ(query(table.name, victim), "kept");
        const std::optional<std::string> other = query(table.name, victim + ".longer");
        // The longer key may be deleted or untouched, but never changed.
        EXPECT_TRUE(!other || *other == "gone");
    }
}

TEST_F(MapStoreTest, OneCallIsOnePostmapRunFedEveryRecord)
{
    ScratchTable table;
    const std::string calls = table.dir.file("calls");
    Records records;
    // 300 records are put and keys 0, 2, …, 298 are deleted, so 150 odd-numbered records should
    // remain.
    for (int i = 0; i < 300; ++i)
        records.emplace_back("user" + std::to_string(i) + "@x", "value " + std::to_string(i));
    std::vector<std::string> keys;
    for (int i = 0; i < 300; i += 2)
        keys.push_back("user" + std::to_string(i) + "@x");
    const std::string script = "echo \"$*\" >>" + calls + "; exec \"$REAL_TOOL\" \"$@\"";
    EXPECT_EQ(outcomeWithStandin(script,
                                 [&] {
                                     postfix::updateMapRecords(table.name, records.begin(), records.end());
                                     postfix::deleteMapKeys(table.name, keys.begin(), keys.end());
                                 }),
              "ok");
    // However many records or keys there are, the put is one "-r -i" run and the deletion is one
    // "-d -" run.
    EXPECT_EQ(testsupport::readFile(calls), "-r -i " + table.name + "\n-d - " + table.name + "\n");
    std::map<std::string, std::string> expected;
    for (int i = 1; i < 300; i += 2)
        expected["user" + std::to_string(i) + "@x"] = "value " + std::to_string(i);
    // postmapRecords reads the table back as a map, so the comparison ignores order.
    EXPECT_EQ(testsupport::postmapRecords(table.name), expected);
}

} // namespace
