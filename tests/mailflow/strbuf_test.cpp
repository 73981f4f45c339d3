// Growable strings (growth steps, formatting past the free space, overflow)
// and joined lists cut to a buffer.
#include "mailflow/strbuf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace {

// Owns the text that the strbuf functions allocate and grow, starting from a null pointer and zero
// free bytes; the destructor frees it, so each test's buffer is released even when an assertion
// ends the test early.
struct Strbuf {
    char* text = nullptr;
    size_t free_bytes = 0;
    ~Strbuf() { std::free(text); }
};

TEST(Strbuf, InitGivesEightyBytesOnlyOnce)
{
    Strbuf s;
    ASSERT_EQ(strbuf_init(&s.text, &s.free_bytes), 0);
    ASSERT_NE(s.text, nullptr);
    EXPECT_STREQ(s.text, "");
    // Init gives an eighty-byte buffer. Seventy-nine bytes are free because the empty text's
    // terminating zero uses one. A second init on a buffer that already exists keeps the same
    // pointer.
    EXPECT_EQ(s.free_bytes, 79u);
    char* first = s.text;
    ASSERT_EQ(strbuf_init(&s.text, &s.free_bytes), 0);
    EXPECT_EQ(s.text, first);
}

TEST(Strbuf, ReserveGrowsByEightyOrByWhatIsMissing)
{
    Strbuf s;
    ASSERT_EQ(strbuf_append(&s.text, &s.free_bytes, "0123456789"), 0);
    // Appending to a null buffer allocates it first: 80 bytes minus 10 characters minus the
    // terminator leaves 69 free.
    EXPECT_EQ(s.free_bytes, 69u);
    ASSERT_EQ(strbuf_reserve(&s.text, &s.free_bytes, 69), 0);
    EXPECT_EQ(s.free_bytes, 69u);
    // Needing 70 bytes with only 69 free grows the buffer by one eighty-byte step, giving 149.
    // Needing 500 is more than one step can give, so the buffer grows by exactly the missing
    // amount and ends with 500 free.
    ASSERT_EQ(strbuf_reserve(&s.text, &s.free_bytes, 70), 0);
    EXPECT_EQ(s.free_bytes, 149u);
    ASSERT_EQ(strbuf_reserve(&s.text, &s.free_bytes, 500), 0);
    EXPECT_EQ(s.free_bytes, 500u);
    EXPECT_STREQ(s.text, "0123456789");
}

TEST(Strbuf, AppendAndPrintfBuildOneTextAcrossGrowth)
{
    Strbuf s;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(strbuf_append(&s.text, &s.free_bytes, "ab"), 0);
        ASSERT_EQ(strbuf_printf(&s.text, &s.free_bytes, "<%d:%s>", i, std::string(i, 'x').c_str()), 0);
        expected += "ab<" + std::to_string(i) + ":" + std::string(i, 'x') + ">";
    }
    EXPECT_EQ(s.text, expected);
    // Every byte counted as free is really allocated (the sanitizer build
    // catches a count that runs past the allocation).
    std::memset(s.text + expected.size() + 1, 'q', s.free_bytes);
}

TEST(Strbuf, PrintfLongerThanTheFreeSpaceIsWrittenWhole)
{
    Strbuf s;
    ASSERT_EQ(strbuf_append(&s.text, &s.free_bytes, "head "), 0);
    const std::string big(300, 'm');
    ASSERT_EQ(strbuf_printf(&s.text, &s.free_bytes, "%s|", big.c_str()), 0);
    EXPECT_EQ(s.text, "head " + big + "|");
}

TEST(Strbuf, ReserveThatWouldOverflowIsRangeError)
{
    testsupport::LogCapture log;
    Strbuf s;
    ASSERT_EQ(strbuf_append(&s.text, &s.free_bytes, "kept"), 0);
    errno = 0;
    // SIZE_MAX - 2 plus the bytes already used cannot fit in size_t. The call must fail with
    // ERANGE, log exactly one message and keep the existing text.
    EXPECT_EQ(strbuf_reserve(&s.text, &s.free_bytes, SIZE_MAX - 2), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(s.text, "kept");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, 3);
}

TEST(JoinStrings, JoinsCutsAndCountsTheWholeLength)
{
    const char* recipients[] = {"a@x", "bb@y", "c@z", nullptr};
    const char* none[] = {nullptr};
    struct Case {
        const char* const* list;
        const char* separator;
        size_t size;
        const char* expected;
        // The expected length is the whole joined length, whatever the buffer size.
        ssize_t length;
    };
    // With a size of 8 the buffer holds "a@x>,<b", which is 7 characters plus the terminator. The
    // result is still 3+3+4+3+3 = 16. A size of 1 leaves only the terminator.
    const Case cases[] = {
        {recipients, ">,<", 64, "a@x>,<bb@y>,<c@z", 16},
        {recipients, nullptr, 64, "a@xbb@yc@z", 10},
        {recipients, ">,<", 8, "a@x>,<b", 16},
        {recipients, ">,<", 1, "", 16},
        {none, ">,<", 8, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        char buffer[64];
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(join_strings(buffer, c.size, c.list, c.separator), c.length);
        EXPECT_STREQ(buffer, c.expected);
    }
    // A null buffer gives -1.
    EXPECT_EQ(join_strings(nullptr, 10, recipients, ","), -1);
}

} // namespace
