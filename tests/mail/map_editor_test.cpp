// MapEditor against the real postmap: direct edits applied at once, cached
// edits applied by flush (records first, tables in name order, one postmap
// run per table), and what the caches hold after a failed flush.
#include "mail/map_editor.h"

#include "map_test_util.h"
#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace postfix = vantor::mail::postfix;
using maptest::dump;
using maptest::ScratchTable;
using postfix::MapEditor;

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

class MapEditorTest : public maptest::MapTest {};

// The flags as these tests use them: the first picks edits that keep other keys (true) or rewrite
// the whole table (false), the second applies each edit at once (true) or caches it until flush
// (false).
TEST_F(MapEditorTest, DirectIncrementalEditsApplyAtOnce)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@x 1\ngone@x 2\nalso@x 3\n");
    MapEditor editor(true, true);
    const Records records = {{"a@x", "1"}, {"b@x", "2"}};
    editor.putRecords(table.name, records.begin(), records.end());
    editor.putRecord(table.name, "c@x", "3");
    editor.deleteKey(table.name, "gone@x");
    const std::list<std::string> keys = {"also@x", "b@x"};
    editor.deleteKeys(table.name, keys.begin(), keys.end());
    // Traced: old, gone and also are built; a, b and c are put; gone, then also and b are deleted.
    // That leaves a, c and old, listed in key order with a tab between key and value.
    EXPECT_EQ(dump(table.name), (Lines{"a@x\t1", "c@x\t3", "old@x\t1"}));
    // A direct editor applies each call itself, so its caches stay empty.
    EXPECT_TRUE(editor.pendingRecords().empty());
    EXPECT_TRUE(editor.pendingDeletions().empty());
}

TEST_F(MapEditorTest, DirectReplacingEditorRewritesTheTable)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@x 1\n");
    // A direct replacing editor rewrites the table from its own puts only, so old@x disappears
    // without being deleted.
    MapEditor editor(false, true);
    editor.putRecord(table.name, "new@x", "2");
    EXPECT_EQ(dump(table.name), Lines{"new@x\t2"});
}

TEST_F(MapEditorTest, CachedEditsWaitForFlushAndDeletionsComeLast)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@x 1\n");
    {
        // This editor is destroyed without a flush: its cached put and delete are dropped, and the
        // table still holds only old@x afterwards.
        MapEditor dropped(true, false);
        dropped.putRecord(table.name, "never@x", "1");
        dropped.deleteKey(table.name, "old@x");
    }
    EXPECT_EQ(dump(table.name), Lines{"old@x\t1"});

    MapEditor editor(true, false);
    // Deletions are cached before the puts on purpose. Flush applies records first and deletions
    // after them, so both@x is put and then removed whatever the call order was.
    editor.deleteKey(table.name, "both@x");
    editor.deleteKey(table.name, "old@x");
    editor.putRecord(table.name, "both@x", "put and deleted");
    editor.putRecord(table.name, "kept@x", "2");
    EXPECT_EQ(editor.pendingRecords().at(table.name).size(), 2u);
    // The deletion cache keeps the keys in the order deleteKey was called, not sorted.
    EXPECT_EQ(editor.pendingDeletions().at(table.name), (std::list<std::string>{"both@x", "old@x"}));
    EXPECT_EQ(dump(table.name), Lines{"old@x\t1"});

    editor.flush();
    // old@x and both@x are deleted after the records went in, so only kept@x survives, and both
    // caches are emptied.
    EXPECT_EQ(dump(table.name), Lines{"kept@x\t2"});
    EXPECT_TRUE(editor.pendingRecords().empty());
    EXPECT_TRUE(editor.pendingDeletions().empty());
}

TEST_F(MapEditorTest, CachedReplacingEditorDeletesByLeavingKeysOut)
{
    ScratchTable first, second;
    maptest::build(first.name, first.path, "old@x 1\n");
    maptest::build(second.name, second.path, "old@x 1\n");
    MapEditor editor(false, false);
    // On a replacing editor a deletion is not cached: leaving the key out of the rewrite removes
    // it. A table with no puts is still rewritten on flush, here to nothing.
    editor.deleteKey(first.name, "old@x");
    editor.putRecord(second.name, "new@x", "2");
    editor.deleteKey(second.name, "old@x");
    EXPECT_TRUE(editor.pendingDeletions().empty());
    editor.flush();
    EXPECT_TRUE(dump(first.name).empty());
    EXPECT_EQ(dump(second.name), Lines{"new@x\t2"});
}

TEST_F(MapEditorTest, FlushRunsPostmapOncePerTableInNameOrder)
{
    testsupport::ScratchDir dir;
    const std::string calls = dir.file("calls");
    const std::string a = "hash:" + dir.file("a"), b = "hash:" + dir.file("b");
    const testsupport::ForkedRun run =
        testsupport::run_with_standin(maptest::postmap, "echo \"$*\" >>" + calls + "; exec \"$REAL_TOOL\" \"$@\"", [&] {
            MapEditor editor(true, false);
            editor.putRecord(b, "b1@x", "1");
            editor.putRecord(a, "a1@x", "1");
            const Records more = {{"b2@x", "2"}, {"b3@x", "3"}};
            editor.putRecords(b, more.begin(), more.end());
            editor.deleteKey(b, "b1@x");
            editor.deleteKey(a, "a1@x");
            editor.flush();
        });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Record runs use "-r -i" and deletion runs use "-d -", all records before any deletion. There
    // is one run per table even though b got records from two calls, and a comes before b although
    // b was edited first.
    EXPECT_EQ(testsupport::readFile(calls), "-r -i " + a + "\n-r -i " + b + "\n-d - " + a + "\n-d - " + b + "\n");
    // a1@x is put and then deleted, so a ends empty; b1@x is removed while b2@x and b3@x stay.
    EXPECT_TRUE(dump(a).empty());
    EXPECT_EQ(dump(b), (Lines{"b2@x\t2", "b3@x\t3"}));
}

TEST_F(MapEditorTest, FailedFlushKeepsWhatIsNotYetSettled)
{
    testsupport::ScratchDir dir;
    const std::string good = "hash:" + dir.file("a"), broken = "hash:" + dir.file("b");
    // A directory where table b's hash index file b.db belongs makes every postmap run on b fail.
    ASSERT_EQ(mkdir(dir.file("b.db").c_str(), 0755), 0);

    MapEditor puts(true, false);
    puts.putRecord(good, "a@x", "1");
    puts.putRecord(broken, "b@x", "2");
    puts.deleteKey(good, "gone@x");
    // A failed record run throws the configuration error. It happens before any deletion run, so
    // the single cached deletion is untouched.
    EXPECT_THROW(puts.flush(), postfix::PostfixConfigurationError);
    // The records are kept whole, those already applied too.
    EXPECT_EQ(puts.pendingRecords().size(), 2u);
    EXPECT_EQ(puts.pendingDeletions().size(), 1u);
    // Table a's record reached postmap before b failed, yet it is still listed among the pending
    // records.
    EXPECT_EQ(maptest::query(good, "a@x"), "1");

    MapEditor deletions(true, false);
    deletions.putRecord(good, "c@x", "3");
    deletions.deleteKey(broken, "b@x");
    // Here every record run succeeds, so the record cache is emptied. The failing deletion run on
    // b throws the database error and keeps that table's keys cached.
    EXPECT_THROW(deletions.flush(), postfix::PostfixDatabaseError);
    EXPECT_TRUE(deletions.pendingRecords().empty());
    EXPECT_EQ(deletions.pendingDeletions().at(broken), std::list<std::string>{"b@x"});
    EXPECT_EQ(maptest::query(good, "c@x"), "3");
}

} // namespace
