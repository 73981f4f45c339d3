// Address lists split where Postfix's sendmail splits them.
#include "mailflow/address_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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

// A header as the header reader reads it is split as Postfix's sendmail
// splits it: a quoted string, a domain literal or a backslash left open at
// the end of the value takes in the blanks, blank folded lines and CRs
// before that end, each a blank, and a CR inside a folded line parts two
// addresses as a blank does.
TEST(AddressListSplit, ReadsAHeaderOnToTheEndPostfixReads)
{
    struct Case {
        std::string block;
        Addresses expected;
    };
    const Case cases[] = {
        {"To: \"victim \nSubject: s\n\n", {"victim "}},
        {"To: \"victim ", {"victim "}},
        {"To: \"victim\t \n\n", {"victim  "}},
        {"To: \"victim\n \n  \n\n", {"victim     "}},
        {"To: \"victim \r \r\n\n", {"victim   "}},
        {"To: \"victim\r\n \r \r\n\r\n", {"victim    "}},
        {"To: [victim \n\n", {"[victim ]"}},
        {"To: victim@[192.0.2.1 \n \n\n", {"victim@[192.0.2.1   ]"}},
        {"To: victim\\ \n\n", {"victim "}},
        {"To: a@x.example,\n b@x.example,\rc@x.example\n\n", {"a@x.example", "b@x.example", "c@x.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.block));
        std::string text = c.block;
        FILE* stream = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(stream, nullptr);
        header_list_t headers;
        header_list_init(&headers);
        EXPECT_GT(get_message_headers(stream, &headers), 0);
        std::fclose(stream);
        const header_t* to = header_list_find(&headers, "To", 1);
        ASSERT_NE(to, nullptr);
        Addresses addresses;
        EXPECT_EQ(address_list_split(*to, addresses), 0);
        EXPECT_EQ(addresses, c.expected);
        header_list_free(&headers);
    }
}

} // namespace
