// Filtered rewrites: the line and element filters on their own, then whole
// tables dumped, filtered and rebuilt by the real postmap, with stand-ins
// only for dumps and rebuilds that the real tool will not fail or cut short.
#include "mail/map_filter.h"

#include "map_test_util.h"
#include "support/tool_standin.h"

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace postfix = vantor::mail::postfix;
namespace database = vantor::mail::postfix::database;
using database::ReplaceElementFilterRef;
using maptest::dump;
using maptest::exists;
using maptest::outcome;
using maptest::outcomeWithStandin;
using maptest::ScratchTable;

namespace {

using Lines = std::vector<std::string>;

// Adds nothing to maptest::MapTest; it only gives the rewrite tests their own suite name.
class MapFilterTest : public maptest::MapTest {};

// An element filter that drops one element and marks the others.
struct DropX {
    // Returning false drops the element; the angle brackets on every element kept show in the
    // output which elements passed through the filter.
    bool operator()(std::string& element) const
    {
        if (element == "x")
            return false;
        element = "<" + element + ">";
        return true;
    }
};

// std::clog captured for the lifetime of the object.
class ClogCapture {
public:
    // text_ is declared before previous_, so it already exists when its buffer is handed to
    // std::clog here. The old buffer is kept so the destructor can put it back.
    ClogCapture() : previous_(std::clog.rdbuf(text_.rdbuf())) {}
    ~ClogCapture() { std::clog.rdbuf(previous_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

TEST(ValueListFilter, SplitsAtRunsOfCommasAndWhiteSpace)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,,b", "<a>, <b>"}, {"a , b", "<a>, <b>"}, {"a\t\n\v,b", "<a>, <b>"}, {"single", "<single>"},
        {"x, a, x", "<a>"},   {",a", "<>, <a>"},     {"a,", "<a>, <>"},
    };
    // Any run of commas and white space counts as one separator, and kept elements are joined
    // again with ", ". A leading or trailing comma yields an empty element "<>", not nothing.
    // Dropped x elements vanish along with their separators.
    for (const auto& [value, expected] : cases) {
        // A fresh filter for each case, so no case can depend on another.
        database::ValueListFilter<DropX> filter{DropX()};
        std::string text = value;
        EXPECT_TRUE(filter(text)) << value;
        EXPECT_EQ(text, expected) << value;
    }
    database::ValueListFilter<DropX> filter{DropX()};
    std::string onlyDropped = "x,x x";
    // When every element is dropped, the filter reports false.
    EXPECT_FALSE(filter(onlyDropped));
}

TEST(ElementsFilter, FiltersKeyAndEachValueElement)
{
    const std::vector<std::pair<std::string, std::pair<bool, std::string>>> cases = {
        {"key a,  b", {true, "<key> <a>, <b>"}},
        {"key\t \ta x\t ", {true, "<key> <a>"}},
        {"x a", {false, ""}},
        {"key x", {false, ""}},
        {"key    \t", {false, ""}},
    };
    // The key and each value element go through DropX, and the output joins them with single
    // blanks. A dropped key, a value whose elements are all dropped, or a value of only white
    // space makes the line false without logging anything.
    for (const auto& [line, expected] : cases) {
        database::ElementsFilter<DropX> filter{DropX()};
        std::string text = line;
        ClogCapture clog;
        EXPECT_EQ(filter(text), expected.first) << line;
        if (expected.first) {
            EXPECT_EQ(text, expected.second);
        }
        EXPECT_EQ(clog.text(), "") << line;
    }
    ClogCapture clog;
    database::ElementsFilter<DropX> filter{DropX()};
    std::string alone = "key";
    EXPECT_FALSE(filter(alone));
    // A line with a key and nothing after it, not even a blank, is the one case that logs
    // invalidDumpLine with the line itself.
    EXPECT_EQ(clog.text(), (boost::format(postfix::msg::invalidDumpLine) % "key").str() + "\n");
}

TEST(ReplaceElementFilterRef, ReplacesTheExactTextWithOrWithoutTrailingSlash)
{
    const std::string from = "d/old", to = "d/new";
    const ReplaceElementFilterRef replace(from, to);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"d/old", "d/new"}, {"d/old/", "d/new/"},   {"d/older/", "d/older/"},
        {"D/OLD", "D/OLD"}, {"d/old//", "d/old//"}, {"xd/old", "xd/old"},
    };
    // Only the exact text, or that text plus one trailing slash, is replaced, and the slash is
    // kept. Matching is case-sensitive, and longer prefixes, a double slash or extra leading text
    // stay as they were. The filter returns true either way.
    for (const auto& [element, expected] : cases) {
        std::string text = element;
        EXPECT_TRUE(replace(text));
        EXPECT_EQ(text, expected) << element;
    }
}

TEST(KeyValueFilter, ReplacesKeyAndWholeValueByTheirOwnPairs)
{
    const std::string oldKey = "old@d", newKey = "new@d", oldPath = "d/old/Maildir", newPath = "d/new/Maildir";
    // The first filter sees only the key and the second sees the whole value as one element; the
    // output separator becomes a single blank.
    database::KeyValueFilter<ReplaceElementFilterRef, ReplaceElementFilterRef> filter(
        ReplaceElementFilterRef(oldKey, newKey), ReplaceElementFilterRef(oldPath, newPath));
    std::string line = "old@d\td/old/Maildir/";
    EXPECT_TRUE(filter(line));
    EXPECT_EQ(line, "new@d d/new/Maildir/");
    // The value is one element: a list is compared whole.
    line = "old@d old@d, d/old/Maildir";
    EXPECT_TRUE(filter(line));
    // The value is not exactly d/old/Maildir, so only the key is replaced.
    EXPECT_EQ(line, "new@d old@d, d/old/Maildir");
}

TEST(DataStreamFilter, CutsChunksIntoLinesAndFinishesAnUnterminatedLast)
{
    std::ostringstream out;
    database::DataStreamFilter<database::ElementsFilter<DropX>> lines(database::ElementsFilter<DropX>(DropX()), &out);
    // Chunks split lines anywhere. "x 3" is dropped by DropX, the empty line yields no output, and
    // the empty chunk adds nothing.
    for (const std::string chunk : {"a 1\nb", " 2\n", "x 3\nc 4\n\nd", "", " 5"})
        lines(std::vector<char>(chunk.begin(), chunk.end()));
    // "d" and " 5" are joined but not yet written, because no newline has ended that line.
    EXPECT_EQ(out.str(), "<a> <1>\n<b> <2>\n<c> <4>\n");
    lines.finish();
    // finish writes the held, unterminated line with its own newline.
    EXPECT_EQ(out.str(), "<a> <1>\n<b> <2>\n<c> <4>\n<d> <5>\n");
}

class FixedTablesTest : public MapFilterTest {
protected:
    // Fixed tables keep their source at mapFilePath(table), the text after the table type's colon.
    static void build(const char* table, const std::string& text)
    {
        maptest::build(table, postfix::mapFilePath(table), text);
    }
};

TEST_F(FixedTablesTest, RemovingADomainFromVirtualKeepsOnlyWhatIsNotInIt)
{
    build(postfix::virtualMap,
          "@dom x@other\n"
          "a@other b@dom, c@other\n"
          "x@other y@dom\n"
          "dom 1\n"
          "Keep@Mydom User@MyDom, sub.dom, Z@DOM\n");
    // Matching ignores case. @dom and dom keys go, as do dom addresses inside values, and x@other
    // goes because its whole value was in the domain. User@MyDom and sub.dom stay because they are
    // other domains.
    postfix::removeDomainFromVirtual("DoM");
    EXPECT_EQ(dump(postfix::virtualMap), (Lines{"a@other\tc@other", "keep@mydom\tUser@MyDom, sub.dom"}));
    // postmap folds the kept key to lower case. The filtered source is removed once the index is
    // rebuilt.
    EXPECT_FALSE(exists(postfix::mapFilePath(postfix::virtualMap)));
}

TEST_F(FixedTablesTest, RemovingADomainFromTheMapsTakesSubdomainsOnlyWhenAsked)
{
    const auto fill = [] {
        build(postfix::virtualMap, "u@dom u@dom\nv@sub.dom v@sub.dom\nw@other w@sub.dom, w@x\n");
        build(postfix::vmailboxMap, "u@dom dom/u/Maildir/\nv@sub.dom sub.dom/v/Maildir/\nw@other other/w/Maildir/\n");
        build(postfix::certsMap, "dom AAAA\nsub.dom BBBB\nother CCCC\n");
    };
    fill();
    postfix::removeDomainFromMaps("dom", false);
    EXPECT_EQ(dump(postfix::virtualMap), (Lines{"v@sub.dom\tv@sub.dom", "w@other\tw@sub.dom, w@x"}));
    EXPECT_EQ(dump(postfix::vmailboxMap), (Lines{"v@sub.dom\tsub.dom/v/Maildir/", "w@other\tother/w/Maildir/"}));
    EXPECT_EQ(dump(postfix::certsMap), (Lines{"other\tCCCC", "sub.dom\tBBBB"}));

    fill();
    postfix::removeDomainFromMaps("Dom", true);
    EXPECT_EQ(dump(postfix::virtualMap), (Lines{"w@other\tw@x"}));
    EXPECT_EQ(dump(postfix::vmailboxMap), (Lines{"w@other\tother/w/Maildir/"}));
    EXPECT_EQ(dump(postfix::certsMap), (Lines{"other\tCCCC"}));
}

TEST_F(MapFilterTest, RewritesKeysValuesAndElements)
{
    ScratchTable vmailbox, virtualTable;
    maptest::build(vmailbox.name, vmailbox.path, "old@d d/old/Maildir/\nolder@d d/older/Maildir/\n");
    maptest::build(virtualTable.name, virtualTable.path,
                   "old@d old@d\nold@alias old@d\nlist@d a@d, old@d, older@d\nold@d/ kept\n");
    // Key and value are each replaced only on an exact match, or the match plus a trailing slash,
    // so older@d and its path stay.
    postfix::rewriteMapKeyValue(vmailbox.name, "old@d", "new@d", "d/old/Maildir", "d/new/Maildir");
    // Every element of keys and values is rewritten: old@d/ becomes new@d/, while older@d is left
    // alone.
    postfix::rewriteMapElements(virtualTable.name, "old@d", "new@d");
    EXPECT_EQ(dump(vmailbox.name), (Lines{"new@d\td/new/Maildir/", "older@d\td/older/Maildir/"}));
    EXPECT_EQ(dump(virtualTable.name),
              (Lines{"list@d\ta@d, new@d, older@d", "new@d\tnew@d", "new@d/\tkept", "old@alias\tnew@d"}));
    EXPECT_FALSE(exists(vmailbox.path));
    EXPECT_FALSE(exists(virtualTable.path));
}

TEST_F(MapFilterTest, ReplacementsPostmapWouldMisreadAreRefused)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@d d/old/\n");
    // A newline or a blank in a replacement would make postmap read extra words or records, so
    // each call throws before the table is touched.
    EXPECT_THROW(postfix::rewriteMapElements(table.name, "old@d", "new@d\nevil@d"), std::invalid_argument);
    EXPECT_THROW(postfix::rewriteMapElements(table.name, "old@d", "two words"), std::invalid_argument);
    EXPECT_THROW(postfix::rewriteMapKeyValue(table.name, "old@d", "new@d", "d/old", "d/new\nevil@d x"),
                 std::invalid_argument);
    EXPECT_EQ(dump(table.name), Lines{"old@d\td/old/"});
}

TEST_F(MapFilterTest, WaitsForTheTableLock)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@d 1\n");
    // While the lock file is held, the rewrite must wait, and the table must still read as before.
    // Once it is released, the rename lands.
    testsupport::HeldLock held(maptest::lockFileOf(table.path));
    testsupport::callBlockedOn(
        held, [&] { postfix::rewriteMapElements(table.name, "old@d", "new@d"); },
        [&] { EXPECT_EQ(dump(table.name), Lines{"old@d\t1"}); });
    EXPECT_EQ(dump(table.name), Lines{"new@d\t1"});
}

TEST_F(MapFilterTest, ATableNeverBuiltFiltersToAnEmptyOne)
{
    ScratchTable table;
    // With no index yet, the rewrite still builds an empty one and leaves no source behind.
    postfix::rewriteMapElements(table.name, "a", "b");
    EXPECT_TRUE(exists(table.index));
    EXPECT_EQ(dump(table.name), Lines{});
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapFilterTest, AFailedDumpLeavesTheIndexAndNoSource)
{
    ScratchTable table;
    // The index exists but is not a database, so the dump fails, the error carries postmap's fatal
    // text, and the junk file is left as it was.
    testsupport::writeFile(table.index, "not a database\n");
    const std::string result = outcome([&] { postfix::rewriteMapElements(table.name, "a", "b"); });
    EXPECT_EQ(result.rfind("configuration:postmap: fatal: ", 0), 0u) << result;
    EXPECT_EQ(testsupport::readFile(table.index), "not a database\n");
    EXPECT_FALSE(exists(table.path));

    // A dump that breaks off after some lines: the rebuild never runs.
    maptest::build(table.name, table.path, "old@d 1\nother@d 2\n");
    EXPECT_EQ(outcomeWithStandin("case $1 in -s) echo 'old@d 1'; echo 'postmap: fatal: broke' >&2; exit 1;; esac; "
                                 "exec \"$REAL_TOOL\" \"$@\"",
                                 [&] { postfix::rewriteMapElements(table.name, "old@d", "new@d"); }),
              "configuration:postmap: fatal: broke\n");
    // Although one line was dumped, nothing was rebuilt from it and both records remain.
    EXPECT_EQ(dump(table.name), (Lines{"old@d\t1", "other@d\t2"}));
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapFilterTest, AFailedRebuildThrowsAndLeavesNoSource)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "old@d 1\n");
    // The dump goes to the real tool, but every other run exits 75 with nothing on stderr. The
    // error then has no postmap text and reads "unknown error".
    EXPECT_EQ(outcomeWithStandin("[ \"$1\" = -s ] && exec \"$REAL_TOOL\" \"$@\"; exit 75",
                                 [&] { postfix::rewriteMapElements(table.name, "old@d", "new@d"); }),
              "configuration:unknown error");
    EXPECT_EQ(dump(table.name), Lines{"old@d\t1"});
    EXPECT_FALSE(exists(table.path));
}

TEST_F(MapFilterTest, ADumpWithoutFinalNewlineKeepsItsLastLine)
{
    ScratchTable table;
    maptest::build(table.name, table.path, "placeholder 0\n");
    // This dump ends without a newline; its last line must still be filtered and rebuilt, as the
    // dump after it shows.
    EXPECT_EQ(outcomeWithStandin("[ \"$1\" = -s ] && { printf 'a@d 1\\nlast@d old@d'; exit 0; }; "
                                 "exec \"$REAL_TOOL\" \"$@\"",
                                 [&] { postfix::rewriteMapElements(table.name, "old@d", "new@d"); }),
              "ok");
    EXPECT_EQ(dump(table.name), (Lines{"a@d\t1", "last@d\tnew@d"}));
}

} // namespace
