// Heap copies of text parts: which characters each trimmer cuts, where a
// delimited part starts and ends (escapes included), and bounded copies.
#include "mailflow/text_copy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Copier = char* (*)(const char*);

std::string take(char* copy)
{
    std::unique_ptr<char, decltype(&std::free)> owned(copy, &std::free);
    return copy ? std::string(copy) : std::string("<null>");
}

TEST(TextCopy, TrimmersCutBlanksAndLineEndsOnly)
{
    struct Case {
        const char* name;
        Copier copy;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"strdup_trim", strdup_trim, "  From \r\n", "From"},
        // Only blanks are skipped in front; tabs on either side stay.
        {"strdup_trim", strdup_trim, "\tx \t", "\tx \t"},
        {"strdup_trim", strdup_trim, " \r\n ", ""},
        {"strdup_trim", strdup_trim, "", ""},
        {"strdup_rtrim", strdup_rtrim, "  a b \n\r ", "  a b"},
        {"strdup_first_line", strdup_first_line, "\tfolded\r\nnext\n", "\tfolded"},
        {"strdup_first_line", strdup_first_line, "old mac\rline", "old mac"},
        {"strdup_first_line", strdup_first_line, "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on '" + c.input + "'");
        EXPECT_EQ(take(c.copy(c.input)), c.expected);
    }
}

TEST(TextCopy, FirstLineOfATextWithoutLineEndIsNull)
{
    errno = 0;
    EXPECT_EQ(strdup_first_line("no end"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(TextCopy, BetweenHonoursEscapesAndMissingDelimiters)
{
    struct Case {
        const char* input;
        char open, close;
        const char* expected;
    };
    const Case cases[] = {
        {"John <john@example.com> x", '<', '>', "john@example.com"},
        {"<>", '<', '>', ""},
        {"no brackets", '<', '>', "no brackets"},
        // No open: from the start to the first close.
        {"john@example.com> tail", '<', '>', "john@example.com"},
        // No close: to the end.
        {"a <b@c", '<', '>', "b@c"},
        // An escaped delimiter is ordinary text and keeps its backslash.
        {"\\<a <b\\>c> d", '<', '>', "b\\>c"},
        {"\"x\\\"y\" z", '"', '"', "x\\\"y"},
        {"\"a@b\"", '"', '"', "a@b"},
        // A trailing backslash escapes nothing.
        {"<a\\", '<', '>', "a\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(take(strndup_between(c.input, c.open, c.close)), c.expected);
    }
}

TEST(TextCopy, BoundedCopyCutsAndReportsTheSourceLength)
{
    char buffer[6] = "zzzzz";
    EXPECT_EQ(bounded_copy(buffer, "abc", sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(bounded_copy(buffer, "abcdefgh", sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(bounded_copy(buffer, "xy", 0), 2u);
    EXPECT_STREQ(buffer, "abcde");
}

} // namespace
