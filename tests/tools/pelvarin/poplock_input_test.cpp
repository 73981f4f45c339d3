// The login facts as the hook gets them: POPLOCK_TIME read as minutes or
// refused, TCPREMOTEIP turned into the key the milter matches or refused,
// and mail names that cannot end a map line refused.
#include "poplock_input.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

TEST(ParseMinutes, AcceptsOnlyUnsignedDecimalsThatFit32Bits)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned minutes;
    };
    const Case cases[] = {
        {"45", true, 45},
        {"0", true, 0},
        {" + 7 ", true, 7},
        {"\t+\t12\n", true, 12},
        {"4294967295", true, 4294967295u},
        {"0004294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"-5", false, 0},
        {"+-5", false, 0},
        {"++5", false, 0},
        {"5 5", false, 0},
        {"5m", false, 0},
        {"abc", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"+", false, 0},
    };
    for (const Case& c : cases) {
        unsigned minutes = 12345;
        EXPECT_EQ(parse_minutes(c.text, &minutes), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(minutes, c.ok ? c.minutes : 12345u) << '"' << c.text << '"';
    }
    unsigned minutes = 1;
    EXPECT_FALSE(parse_minutes(nullptr, &minutes));
}

TEST(ClientAddress, IsRecordedAsTheMilterWritesItOrRefused)
{
    struct Case {
        const char* text;
        const char* recorded; // null: refused
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::FFFF:192.0.2.7", "192.0.2.7"},
        // Other spellings of a mapped address: the milter still sees IPv4.
        {"::ffff:c000:207", "192.0.2.7"},
        {"0:0:0:0:0:ffff:192.0.2.7", "192.0.2.7"},
        // The milter's key is inet_ntop's text: lower case, zeros folded.
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"2001:0db8:0:0::1", "2001:db8::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        // An IPv4-translated address is no mapped one: it stays IPv6.
        {"::ffff:0:192.0.2.7", "::ffff:0:c000:207"},
        {"::ffff:192.0.2", nullptr},
        {"::ffff:", nullptr},
        {"192.0.2.256", nullptr},
        {"192.0.2", nullptr},
        {"192.0.2.07", nullptr},
        {"192.0.2.7 ", nullptr},
        {" 192.0.2.7", nullptr},
        {"192.0.2.7\n10.0.0.1 1:x", nullptr},
        {"2001:db8::1\n10.0.0.1", nullptr},
        {"fe80::1%eth0", nullptr},
        {"a.b.c.d", nullptr},
        {"example.com", nullptr},
        {"-o", nullptr},
        {":", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        char out[INET6_ADDRSTRLEN] = "untouched";
        const bool ok = poplock_client_address(c.text, out, sizeof out);
        EXPECT_EQ(ok, c.recorded != nullptr) << '"' << c.text << '"';
        if (ok && c.recorded) {
            EXPECT_STREQ(out, c.recorded) << '"' << c.text << '"';
        }
    }
    char out[INET6_ADDRSTRLEN];
    EXPECT_FALSE(poplock_client_address(nullptr, out, sizeof out));
    // Too small a buffer is a refusal, never a cut key.
    char small[8];
    EXPECT_FALSE(poplock_client_address("2001:db8::1", small, sizeof small));
}

TEST(MailName, RefusesEmptyWhiteSpaceAndControlCharacters)
{
    for (const char* good :
         {"alice@example.com", "a", "o'neil+tag@example.com", "x:y@example.com", "\xc3\xa9t\xc3\xa9@example.com"})
        EXPECT_TRUE(poplock_mailname_ok(good)) << good;
    for (const char* bad : {"", "alice @example.com", "alice\n10.0.0.9 99999999999:eve", "alice\r", "a\tb", "a\x01",
                            "a\x1f", "a\x7f", " alice", "alice "})
        EXPECT_FALSE(poplock_mailname_ok(bad)) << bad;
    EXPECT_FALSE(poplock_mailname_ok(nullptr));
}

} // namespace
