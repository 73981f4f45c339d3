// Case folding as Postfix's look-ups fold: which text counts as UTF-8 (the
// boundaries of RFC 3629), and ICU's full folding of what does.
#include "mailflow/case_fold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vantor::mailflow::foldCase;
using vantor::mailflow::validUtf8;

TEST(CaseFold, Utf8AsRfc3629DrawsIt)
{
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"na\xC3\xAFve", true},
        {"\xE2\x82\xAC", true},           // U+20AC
        {"\xF0\x9F\x98\x80", true},       // U+1F600
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xED\x9F\xBF", true},           // U+D7FF, below the surrogates
        {"na\xC3ve", false},              // a continuation byte missing
        {"na\xAFve", false},              // a lone continuation byte
        {"\xC0\xAF", false},              // overlong '/'
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},          // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},      // overlong, four bytes
        {"\xED\xA0\x80", false},          // a surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xE2\x82", false},              // cut short
        {std::string("a\0\xC3\xAF", 4), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(CaseFold, FullFoldingBeyondAsciiOnlyWhenAsked)
{
    const struct {
        std::string text;
        std::optional<std::string> utf8;
        std::string ascii;
    } cases[] = {
        {"MiXeD@Example.ORG", "mixed@example.org", "mixed@example.org"},
        {"V\xC3\x8F" "CTIM", "v\xC3\xAF" "ctim", "v\xC3\x8F" "ctim"},
        {"STRA\xE1\xBA\x9E" "E", "strasse", "stra\xE1\xBA\x9E" "e"},
        {"\xCF\x82", "\xCF\x83", "\xCF\x82"},                   // final sigma
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                  // dotted capital I
        {"I", "i", "i"},                                        // never the Turkish dotless i
        {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},                  // Kelvin sign
        {"\xEF\xAC\x81", "fi", "\xEF\xAC\x81"},                 // ligature
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"}, // Deseret, four bytes
        {"A\xC3", std::nullopt, "a\xC3"},
        {"A\xED\xA0\x80", std::nullopt, "a\xED\xA0\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foldCase(c.text, true), c.utf8) << testing::PrintToString(c.text);
        EXPECT_EQ(foldCase(c.text, false), c.ascii) << testing::PrintToString(c.text);
    }
    // Text that grows: every character folds to three.
    std::string ligatures;
    for (int i = 0; i < 1000; ++i)
        ligatures += "\xEF\xAC\x83"; // ffi
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += "ffi";
    EXPECT_EQ(foldCase(ligatures, true), expected);
}

} // namespace
