// INI reader: section and key matching, comments, trimming, booleans, and
// what an unreadable file produces.
#include "runtime/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace {

// Fixture for every INI test: `scratch_` gives each test its own directory, and `path_` names one
// file inside it. Every case in a test reuses that path, so each write replaces the previous
// case's text.
class IniTest : public ::testing::Test {
protected:
    // The value as a string, "(null)" when there is none.
    std::string value(const std::string& content, const char* section, const char* key)
    {
        testsupport::writeFile(path_, content);
        // `ini_get_value` hands back a heap string that is released with `free`. The `unique_ptr`
        // frees it when `value` returns, and a null result simply leaves the pointer empty.
        std::unique_ptr<char, decltype(&std::free)> v(ini_get_value(path_.c_str(), section, key), &std::free);
        // A missing value needs a marker distinct from an empty one: "key =" must compare as ""
        // while an absent key compares as "(null)".
        return v ? v.get() : "(null)";
    }

    // Members are initialised in declaration order, so `scratch_` must stay above `dir_` and
    // `path_`, which both read from it.
    testsupport::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
    std::string path_ = scratch_.file("panel.ini");
};

TEST_F(IniTest, FindsKeyOnlyInItsSection)
{
    struct Case {
        std::string content;
        const char* section;
        const char* key;
        std::string expected;
    };
    // What the cases pin down. A value ends at ';' and trailing blanks are dropped ("a b ; note"
    // gives "a b"). Keys before any header, or under another header, never match. The first
    // duplicate wins. Only the first '=' splits ("a=b"). Quotes do not protect a ';'. Lines
    // without '=' are skipped. Tabs and "\r" are trimmed everywhere.
    const Case cases[] = {
        {"[mail]\nadminAliases = a b ; note\n", "mail", "adminAliases", "a b"},
        {"key = v\n[mail]\nother = x\n", "mail", "key", "(null)"},
        {"[other]\nkey = v\n[mail]\n", "mail", "key", "(null)"},
        {"[mail]\n[other]\nkey = v\n", "mail", "key", "(null)"},
        {"[other]\nkey = x\n[mail]\nkey = v\n", "mail", "key", "v"},
        {"[mail]\nkey = first\nkey = second\n", "mail", "key", "first"},
        {"[mail]\nkey=a=b\n", "mail", "key", "a=b"},
        {"[mail]\nkey =\n", "mail", "key", ""},
        {"[mail]\nkey = \"quoted;x\"\n", "mail", "key", "\"quoted"},
        {"[mail]\njust text\nkey\nkey = v\n", "mail", "key", "v"},
        {"\n  ; comment\n\t[mail]   ; c\r\n\t key\t=\tv \r\n", "mail", "key", "v"},
        // Names are compared exactly: case counts, header text is not re-trimmed.
        {"[Mail]\nkey = v\n", "mail", "key", "(null)"},
        {"[mail]\nKey = v\n", "mail", "key", "(null)"},
        {"[ mail ]\nkey = v\n", "mail", "key", "(null)"},
        {"[ mail ]\nkey = v\n", " mail ", "key", "v"},
        // "[]" is no header, so the line belongs to the section before it.
        {"[mail]\n[]\nkey = v\n", "mail", "key", "v"},
        {"[mail]\nkey = " + std::string(5000, 'x') + "\n", "mail", "key", std::string(5000, 'x')},
    };
    for (const Case& c : cases) {
        // Only the first 60 characters are traced because the last case carries a 5000-character
        // value. That case shows a long line comes back whole.
        SCOPED_TRACE(c.content.substr(0, 60));
        EXPECT_EQ(value(c.content, c.section, c.key), c.expected);
    }
}

TEST_F(IniTest, MissingOrIrregularFileIsSilentNull)
{
    // The calls run in a forked child so its standard output and error can be captured. The child
    // exits 2 if the missing file yields a value and 3 if the directory does.
    testsupport::ForkedRun run = testsupport::run_forked([this] {
        if (ini_get_value((dir_ + "/missing.ini").c_str(), "s", "k") != nullptr)
            _exit(2);
        // The scratch directory itself is passed as the file path.
        if (ini_get_value(dir_.c_str(), "s", "k") != nullptr)
            _exit(3);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
}

TEST_F(IniTest, UnreadableFileIsReportedOnStandardError)
{
    testsupport::writeFile(path_, "[s]\nk = v\n");
    // Mode 0 removes every permission bit, so opening the file fails for any user other than root.
    ASSERT_EQ(chmod(path_.c_str(), 0), 0);
    // The directory is opened up so the child can reach the file; the failure must come from the
    // file's own mode, not from the path.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // Dropping the user id inside the forked child leaves the test process itself unchanged. Exit
    // code 9 marks a failed switch and 2 a returned value.
    testsupport::ForkedRun run = testsupport::run_forked([this] {
        // Root reads any file; only another user sees the permission bits.
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(9);
        if (ini_get_value(path_.c_str(), "s", "k") != nullptr)
            _exit(2);
    });
    EXPECT_EQ(run.exit_code, 0);
    // Unlike a missing file, an unreadable one writes exactly one report: the path followed by the
    // system's text for the error.
    EXPECT_EQ(run.err, "Failed to open " + path_ + ": Permission denied");
    EXPECT_EQ(run.out, "");
}

// Words are matched without regard to case ("YES", "On"). Any other present value is false,
// including "10" and "yes please". An empty value or an absent key returns the caller's default,
// 7, unchanged rather than turned into 0 or 1.
TEST_F(IniTest, BooleanWordsAndDefault)
{
    struct Case {
        const char* content;
        int expected;
    };
    const Case cases[] = {
        {"[s]\nk = YES\n", 1}, {"[s]\nk = 1\n", 1},     {"[s]\nk = On\n", 1},  {"[s]\nk = true\n", 1},
        {"[s]\nk = 10\n", 0},  {"[s]\nk = no\n", 0},    {"[s]\nk = off\n", 0}, {"[s]\nk = yes please\n", 0},
        {"[s]\nk =\n", 7},     {"[s]\nother = 1\n", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        testsupport::writeFile(path_, c.content);
        EXPECT_EQ(ini_get_bool(path_.c_str(), "s", "k", 7), c.expected);
    }
}

// `ini_trim_line` edits the buffer in place. It cuts at ';', strips blanks and line ends on both
// sides, moves what remains to the start of the buffer and returns its length. For example, "  a =
// b ; c  \n" becomes "a = b" and the call returns 5.
TEST(IniTrimLine, StripsSpaceAndCommentAndMovesToStart)
{
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"  a = b ; c  \n", "a = b"}, {"; only", ""}, {" \t\r\n", ""}, {"x;", "x"}, {"plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string buffer = c.line;
        EXPECT_EQ(ini_trim_line(buffer.data()), std::string(c.expected).size());
        EXPECT_STREQ(buffer.c_str(), c.expected);
    }
}

} // namespace
