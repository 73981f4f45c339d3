// Address lists split where Postfix's sendmail splits them, and the headers
// that `sendmail -t` takes its recipients from.
#include "mailflow/address_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using Addresses = std::vector<std::string>;

Addresses split(const std::string& value)
{
    Addresses addresses;
    EXPECT_EQ(address_list_split(value, addresses), 0);
    return addresses;
}

TEST(AddressListSplit, FindsEachAddressOfAList)
{
    struct Case {
        std::string value;
        Addresses expected;
    };
    const Case cases[] = {
        {"a@x.example, Boss <b@y.example>", {"a@x.example", "b@y.example"}},
        {"\"Doe, John\" <john@x.example>, c@y.example", {"john@x.example", "c@y.example"}},
        {"\"Doe \\\" <x@y>, J.\" <john@x.example>", {"john@x.example"}},
        {"undisclosed-recipients:;", {}},
        {"team: a@x.example, B <b@y.example>;, c@z.example", {"a@x.example", "b@y.example", "c@z.example"}},
        {"empty:; , last@x.example", {"last@x.example"}},
        // Postfix reads right to left: after a ';' every ':' opens a group.
        {"x:y@z.example, team: a@b.example;", {"y@z.example", "a@b.example"}},
        {"x:y@z.example", {"x:y@z.example"}},
        // Comments go wherever they stand, with the '@' and ',' inside them.
        {"a@x.example (Boss, the @ one), (x@y, z) b@y.example", {"a@x.example", "b@y.example"}},
        {"john(at home)@x.example", {"john@x.example"}},
        {"(a (nested) \\) still) d@x.example", {"d@x.example"}},
        // Folded as the header reader joins lines: "\n" and the leading blank.
        {"a@x.example,\n\tBoss\n <b@y.example>", {"a@x.example", "b@y.example"}},
        {"john . doe @ x . example", {"john.doe@x.example"}},
        {"", {}},
        {"<>", {}},
        {"  ,, ,", {}},
        {"u@[192.0.2.1]", {"u@[192.0.2.1]"}},
        // In Postfix's internal form: quotes and escapes gone, each blank or
        // line break in a quoted string a blank; a route and a bare name stay.
        {"\"john doe\"@x.example", {"john doe@x.example"}},
        {"\"john\n doe\"@x.example", {"john  doe@x.example"}},
        {"\"a\\\"b\"@x.example", {"a\"b@x.example"}},
        {"j\\.doe@x.example", {"j.doe@x.example"}},
        {"Relay <@relay.example:u@x.example>", {"@relay.example:u@x.example"}},
        {"postmaster", {"postmaster"}},
        // Postfix supplies the missing comma between two words.
        {"a@x.example b@y.example", {"a@x.example", "b@y.example"}},
        {"Joe Smith", {"Joe", "Smith"}},
        // Never closed: what is left is one address, as written.
        {"\"abc, d@x.example", {"abc, d@x.example"}},
        {"Name <a@x.example", {"Name<a@x.example"}},
        {"a@x.example>", {"a@x.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(split(c.value), c.expected);
    }
}

TEST(AddressListSplit, AppendsAndReadsNoMoreThanPostfixAccepts)
{
    Addresses addresses{"kept@x.example"};
    ASSERT_EQ(address_list_split("a@x.example", addresses), 0);
    EXPECT_EQ(addresses, (Addresses{"kept@x.example", "a@x.example"}));

    // Postfix keeps no header longer than HEADER_SIZE_LIMIT and the last
    // piece of a line (2048 bytes and a line break) whole: a longer value is
    // not read.
    const std::string value = std::string(HEADER_SIZE_LIMIT + 2049 - 24, ' ') + "a@x.example, b@y.example";
    Addresses none;
    errno = 0;
    EXPECT_EQ(address_list_split(value, none), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(split(value.substr(1)), (Addresses{"a@x.example", "b@y.example"}));

    // No limit of tokens, though: 12000 addresses are 48000 tokens.
    std::string many;
    for (int i = 0; i < 12000; ++i)
        many += "u" + std::to_string(i) + "@b,";
    const Addresses found = split(many);
    ASSERT_EQ(found.size(), 12000u);
    EXPECT_EQ(found.back(), "u11999@b");
}

header_list_t headersOf(const std::vector<std::pair<const char*, const char*>>& pairs)
{
    header_list_t list;
    header_list_init(&list);
    // The list adds at its head: add the last first for file order.
    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair)
        EXPECT_NE(header_list_add(&list, pair->first, pair->second), nullptr);
    return list;
}

TEST(HeaderRecipients, TakesResentRecipientsInsteadWhenThereAreAny)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> headers;
        Addresses expected;
    };
    const Case cases[] = {
        {{{"To", "a@x.example, B <b@x.example>"},
          {"Subject", "c@x.example"},
          {"cc", "c@x.example"},
          {"BCC", "d@x.example"},
          {"Reply-To", "e@x.example"}},
         {"a@x.example", "b@x.example", "c@x.example", "d@x.example"}},
        {{{"To", "a@x.example"},
          {"Resent-To", "r@x.example"},
          {"resent-cc", "s@x.example"},
          {"Resent-Bcc", "t@x.example"}},
         {"r@x.example", "s@x.example", "t@x.example"}},
        // Once there is a Resent-To, -Cc or -Bcc header, even an empty one,
        // To, Cc and Bcc count no more, wherever they stand.
        {{{"To", "a@x.example"}, {"Resent-To", ""}}, {}},
        {{{"Resent-Bcc", "r@x.example"}, {"To", "a@x.example"}}, {"r@x.example"}},
        // Other Resent- headers change nothing.
        {{{"To", "a@x.example"},
          {"Resent-Date", "Mon, 1 Jan 2024 00:00:00 +0000"},
          {"Resent-From", "f@x.example"},
          {"Resent-Message-Id", "<1@x.example>"},
          {"X-Resent-To", "r@x.example"}},
         {"a@x.example"}},
    };
    size_t row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        header_list_t headers = headersOf(c.headers);
        Addresses recipients;
        EXPECT_EQ(header_recipients(&headers, 100, recipients), 0);
        EXPECT_EQ(recipients, c.expected);
        header_list_free(&headers);
    }
}

TEST(HeaderRecipients, StopsPastTheLimit)
{
    header_list_t headers = headersOf({{"To", "a@x.example, b@x.example"}, {"Cc", "c@x.example"}});
    Addresses recipients{"argv@x.example"};
    EXPECT_EQ(header_recipients(&headers, 3, recipients), 0);
    EXPECT_EQ(recipients.size(), 4u);

    recipients = {"argv@x.example"};
    errno = 0;
    EXPECT_EQ(header_recipients(&headers, 2, recipients), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(recipients, (Addresses{"argv@x.example"}));
    header_list_free(&headers);
}

TEST(HeaderRecipients, ReadsEveryHeaderPostfixCanKeepWhole)
{
    // Whether Postfix keeps a header whole depends on the lines it was
    // written in, which the header reader judges; past its last piece of a
    // line, none is whole.
    const std::string tail = "c@x.example, victim@x.example";
    for (const size_t length : {HEADER_SIZE_LIMIT + 2048, HEADER_SIZE_LIMIT + 2049}) {
        SCOPED_TRACE(length);
        const std::string value = std::string(length - tail.size(), ' ') + tail;
        header_list_t headers = headersOf({{"To", "a@x.example"}, {"Cc", value.c_str()}});
        Addresses recipients{"argv@x.example"};
        errno = 0;
        if (length == HEADER_SIZE_LIMIT + 2048) {
            EXPECT_EQ(header_recipients(&headers, 100, recipients), 0);
            EXPECT_EQ(recipients, (Addresses{"argv@x.example", "a@x.example", "c@x.example", "victim@x.example"}));
        } else {
            EXPECT_EQ(header_recipients(&headers, 100, recipients), -1);
            EXPECT_EQ(errno, EMSGSIZE);
            EXPECT_EQ(recipients, (Addresses{"argv@x.example"}));
        }
        header_list_free(&headers);
    }
}

} // namespace
