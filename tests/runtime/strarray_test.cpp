// String arrays: appending, splitting at delimiter runs, and that a failed
// append leaves the caller's array intact.
#include "runtime/strarray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Walks a NULL-terminated char* array. A null array gives an empty vector.
std::vector<std::string> to_vector(char** array)
{
    std::vector<std::string> out;
    for (char** p = array; p && *p; ++p)
        out.emplace_back(*p);
    return out;
}

TEST(StrarrayAppend, GrowsFromNullAndCopiesText)
{
    char** array = nullptr;
    std::string text;
    for (const char* next : {"first", "second", "third", "fourth"}) {
        text = next;
        // Starting from nullptr creates the array. The returned pointer replaces the old one after
        // every append.
        array = strarray_append(array, text.c_str());
        ASSERT_NE(array, nullptr);
    }
    // The source text is overwritten after the last append, so the check below would fail if the
    // array kept the caller's pointer instead of a copy.
    text = "changed"; // the array holds its own copies
    EXPECT_EQ(to_vector(array), (std::vector<std::string>{"first", "second", "third", "fourth"}));
    strarray_free(array);
    // strarray_free accepts nullptr.
    strarray_free(nullptr);
}

TEST(StrarrayAppend, FailureLeavesArrayWithCaller)
{
    testsupport::LogCapture log;
    char** array = strarray_append(nullptr, "kept");
    ASSERT_NE(array, nullptr);
    // A null string makes the append return nullptr while the old array stays valid and unchanged,
    // so the caller still owns and frees it. One message is logged, at level 3.
    EXPECT_EQ(strarray_append(array, nullptr), nullptr);
    EXPECT_EQ(to_vector(array), std::vector<std::string>{"kept"});
    EXPECT_EQ(log.messages(), (std::vector<testsupport::LoggedMessage>{{3, "System error: Invalid argument\n"}}));
    strarray_free(array);
}

TEST(StrarraySplit, PiecesStartAfterDelimiterRuns)
{
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> expected;
    };
    // Leading delimiters are skipped and a run of delimiters counts as one. Traced: ",b,,c," gives
    // "b", then "c", then the empty piece after the final comma. Empty or all-delimiter text gives
    // a single empty string.
    const Case cases[] = {
        {",b,,c,", ",", {"b", "c", ""}},
        {"", ",", {""}},
        {",,,", ",", {""}},
        {"abc", ",", {"abc"}},
        {"a b\t c", " \t", {"a", "b", "c"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Never null, even for empty input.
        char** array = strarray_split(c.text, c.delimiters);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(to_vector(array), c.expected);
        strarray_free(array);
    }
}

} // namespace
