// Line splitting: separators, grouping by quotes, parentheses and brackets,
// the 18-field limit and the 1024-character cut.
#include "runtime/line_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Tests tokenize_line, which splits a line into at most 18 fields at blanks and tabs that sit
// outside quotes, parentheses and brackets, and reads no more than the first 1024 characters. It
// also tests token_at and token_find_prefix, which read fields back out of the filled line_tokens.
// This helper copies each field, from 0 to count-1, into a vector so that a whole split can be
// compared at once.
std::vector<std::string> fields(line_tokens& tokens)
{
    std::vector<std::string> out;
    for (int i = 0; i < tokens.count; ++i)
        out.emplace_back(token_at(&tokens, i));
    return out;
}

TEST(TokenizeLine, SplitsAtUngroupedBlanksAndTabs)
{
    struct Case {
        const char* line;
        std::vector<std::string> expected;
    };
    // Each blank ends a field, so two blanks leave an empty field between them and a trailing
    // blank leaves an empty last field. An empty line is one empty field. Quotes stay in the field
    // text, and an unclosed quote holds the rest of the line as one field.
    const Case cases[] = {
        {"a \"b c\" d", {"a", "\"b c\"", "d"}},
        {"a  b", {"a", "", "b"}},
        {"a\tb", {"a", "b"}},
        {"a ", {"a", ""}},
        {"", {""}},
        {"f(x y) [a b] c", {"f(x y)", "[a b]", "c"}},
        {"f((x) y) z", {"f((x) y)", "z"}},
        // Depths never go below zero, so a stray closer does not glue fields.
        {") a ] b", {")", "a", "]", "b"}},
        // Inside quotes parentheses and brackets do not count.
        {"\"(\" x \"[\" y", {"\"(\"", "x", "\"[\"", "y"}},
        {"\"a b", {"\"a b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        line_tokens tokens;
        // The return value is the field count, the same number the helper later reads from count.
        EXPECT_EQ(tokenize_line(&tokens, c.line), static_cast<int>(c.expected.size()));
        EXPECT_EQ(fields(tokens), c.expected);
    }
}

TEST(TokenizeLine, AllowsEighteenFieldsAndRefusesNineteen)
{
    std::string line = "w1";
    // This builds "w1 w2 ... w18", which is exactly the limit.
    for (int i = 2; i <= 18; ++i)
        line += " w" + std::to_string(i);
    line_tokens tokens;
    EXPECT_EQ(tokenize_line(&tokens, line.c_str()), 18);
    EXPECT_STREQ(token_at(&tokens, 17), "w18");
    EXPECT_EQ(tokenize_line(&tokens, (line + " w19").c_str()), -1);
    // A trailing blank would open an empty nineteenth field, so it is refused like a nineteenth
    // word.
    EXPECT_EQ(tokenize_line(&tokens, (line + " ").c_str()), -1);
}

TEST(TokenizeLine, TakesOnlyTheFirst1024Characters)
{
    line_tokens tokens;
    // That is 1020 + 1 + 8 = 1029 characters, and only 1024 are read, so the second field keeps
    // 1024 - 1020 - 1 = 3 letters: "abc".
    const std::string line = std::string(1020, 'x') + " abcdefgh";
    ASSERT_EQ(tokenize_line(&tokens, line.c_str()), 2);
    EXPECT_EQ(std::string(token_at(&tokens, 0)), std::string(1020, 'x'));
    EXPECT_STREQ(token_at(&tokens, 1), "abc");
}

TEST(TokenAccess, IndexAndPrefixLookups)
{
    line_tokens tokens;
    ASSERT_EQ(tokenize_line(&tokens, "smtp inet n - user=vmail argv=/bin/x"), 6);
    EXPECT_STREQ(token_at(&tokens, 0), "smtp");
    // Any index outside 0..count-1 gives null rather than a stale field.
    EXPECT_EQ(token_at(&tokens, 6), nullptr);
    EXPECT_EQ(token_at(&tokens, -1), nullptr);
    EXPECT_STREQ(token_find_prefix(&tokens, "argv="), "argv=/bin/x");
    // A prefix needs no '=': "user" still matches "user=vmail".
    EXPECT_STREQ(token_find_prefix(&tokens, "user"), "user=vmail");
    EXPECT_EQ(token_find_prefix(&tokens, "flags="), nullptr);
}

} // namespace
