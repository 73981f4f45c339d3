// In-place trimming and case folding: which characters each trimmer cuts.
#include "runtime/text_trim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using Trimmer = char* (*)(char*);

TEST(TextTrim, EachTrimmerCutsItsOwnCharacters)
{
    struct Case {
        const char* name;
        Trimmer trim;
        const char* input;
        const char* expected;
    };
    // rtrim_space cuts trailing space, tab, CR, LF, \v and \f but keeps leading blanks. trim_space
    // cuts both ends. Text made only of such characters becomes empty.
    const Case cases[] = {
        {"rtrim_space", rtrim_space, " a b \t\r\n\v\f", " a b"},
        {"rtrim_space", rtrim_space, " \t\n", ""},
        {"rtrim_space", rtrim_space, "", ""},
        {"trim_space", trim_space, "\t\n a b \r\n", "a b"},
        {"trim_space", trim_space, "   ", ""},
        {"trim_line", trim_line, "  a\tb \r\n", "a\tb"},
        // trim_line cuts only blanks in front and blanks, CR and LF behind.
        {"trim_line", trim_line, "\t a \t", "\t a \t"},
        {"trim_line", trim_line, " \r\n \n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on '" + c.input + "'");
        // The trimmers write in place, so each input is copied into a writable buffer. The
        // returned pointer, which may lie past leading characters, is what gets compared.
        std::string buffer = c.input;
        EXPECT_STREQ(c.trim(buffer.data()), c.expected);
    }
}

TEST(TextTrim, RtrimCharCutsEveryTrailingOccurrence)
{
    std::string path = "/var/qmail///";
    // Every trailing slash is removed, not just one.
    EXPECT_STREQ(rtrim_char(path.data(), '/'), "/var/qmail");
    std::string all = "///";
    // When the whole string is the trimmed character, the result is empty.
    EXPECT_STREQ(rtrim_char(all.data(), '/'), "");
    std::string inner = "a/b";
    // A slash that is not at the end stays.
    EXPECT_STREQ(rtrim_char(inner.data(), '/'), "a/b");
}

TEST(TextTrim, LowerCasingTouchesOnlyAsciiLetters)
{
    // The two high bytes at the end are expected to stay as they are, because only ASCII letters
    // are lowered.
    std::string text = "Mail.Example.COM-1_\xC3\x89";
    str_tolower(text.data());
    EXPECT_EQ(text, "mail.example.com-1_\xC3\x89");
    // str_tolower accepts nullptr.
    str_tolower(nullptr);

    // The result is a new lowercase copy that the caller frees. A null input gives nullptr.
    char* copy = strdup_lower("ABC.de");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc.de");
    std::free(copy);
    EXPECT_EQ(strdup_lower(nullptr), nullptr);
}

} // namespace
