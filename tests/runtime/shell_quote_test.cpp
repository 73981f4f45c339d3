// Shell quoting: the escape classes of every listed character, single
// quoting, the safety test and backslash escaping of chosen characters.
#include "runtime/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Each of these characters, alone, is expected to come back from shellEscape with a single
// backslash in front of it, and each makes is_shell_safe return 0.
const std::string backslashed = "\t \"#$&'()*;<>?[\\`|~";
// These characters pass through unchanged. The control and high bytes at the end show that the
// escape decision goes by a list of characters, not by whether a byte is printable.
const std::string left_alone = "]{}!^=%,+-_.:/@abcXYZ019\x01\x7f\x80\xff";

TEST(ShellEscape, BackslashesSpecialsAndQuotesNewline)
{
    // Space and $ get a backslash, but the newline is wrapped in single quotes instead. A
    // backslash followed by a newline would be read by the shell as a line continuation.
    EXPECT_EQ(vantor::shellEscape("a b$c\nd"), "a\\ b\\$c'\n'd");
    EXPECT_EQ(vantor::shellEscape("user=admin/x9"), "user=admin/x9");
    EXPECT_EQ(vantor::shellEscape(""), "");
    for (char c : backslashed) {
        // The byte is logged as an unsigned number, so a failure names tab as 9 and a high byte as
        // a positive value rather than a raw or negative char.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
        EXPECT_EQ(vantor::shellEscape(std::string(1, c)), std::string("\\") + c);
    }
    EXPECT_EQ(vantor::shellEscape(left_alone), left_alone);
    // Escaping twice, as the bounce alias does, triples the backslash.
    EXPECT_EQ(vantor::shellEscape(vantor::shellEscape("no such")), "no\\\\\\ such");
}

TEST(ShellQuote, WrapsInSingleQuotesAndBreaksOutForInnerQuote)
{
    const std::string text = "it's";
    const std::string quoted = vantor::shellQuote(text);
    // The inner quote cannot appear inside single quotes. It becomes close-quote, backslash-quote,
    // reopen-quote: '\''.
    EXPECT_EQ(quoted, "'it'\\''s'");
    // Traced: the two outer quotes add 2, and replacing the one inner quote with its 4-character
    // form adds 3, so "it's" (4 characters) becomes 9.
    EXPECT_EQ(quoted.size(), text.size() + 5);
    EXPECT_EQ(vantor::shellQuote(""), "''");
    // Inside single quotes, space, $ and newline need no escape at all.
    EXPECT_EQ(vantor::shellQuote("a b$\n"), "'a b$\n'");
}

TEST(ShellSafe, OnlyTextNeedingNoEscapeIsSafe)
{
    // A null pointer is treated like the empty string and counts as safe.
    EXPECT_EQ(is_shell_safe(nullptr), 1);
    EXPECT_EQ(is_shell_safe(""), 1);
    EXPECT_EQ(is_shell_safe(left_alone.c_str()), 1);
    // The newline is added to the backslashed set because shellEscape quotes it, so it is unsafe
    // too. Putting each character after "ab" makes the check scan past the first byte.
    for (char c : backslashed + "\n") {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
        EXPECT_EQ(is_shell_safe((std::string("ab") + c).c_str()), 0);
    }

    EXPECT_TRUE(vantor::checkShellSafe("plain-text_1.2"));
    try {
        // On unsafe text, checkShellSafe throws runtime_error rather than returning false.
        vantor::checkShellSafe("a;b");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Internal error: bad escape_chars value");
    }
}

TEST(BackslashEscape, EscapesOnlyTheGivenCharacters)
{
    // The first argument is the set of characters to escape and the second is the text. Traced:
    // each " and $ gains a backslash, while x and the spaces are untouched. The result is heap
    // memory that the caller frees.
    char* out = backslash_escape("\"$", "say \"$x\" now");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "say \\\"\\$x\\\" now");
    std::free(out);
    // With an empty set, the result is an unchanged copy, still a new allocation that must be
    // freed.
    out = backslash_escape("", "a b");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "a b");
    std::free(out);
    // A null for either argument gives a null result.
    EXPECT_EQ(backslash_escape(nullptr, "a"), nullptr);
    EXPECT_EQ(backslash_escape("a", nullptr), nullptr);
}

} // namespace
