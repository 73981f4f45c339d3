// The address of a From header value, splitting an address, and socket
// addresses as text.
#include "mailflow/mail_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mailflow/message_messages.h"

namespace {

TEST(ExtractHeaderAddress, FindsTheAddressOfAFromValue)
{
    struct Case {
        std::string value;
        const char* expected;
    };
    const Case cases[] = {
        {"\"Doe, John\" <john.doe@example.com> (sales)", "john.doe@example.com"},
        {"john@example.com", "john@example.com"},
        {"<>", ""},
        // The last unescaped '<' and the first unescaped '>' after it.
        {"a <b@x> <c@y>", "c@y"},
        {"\"x \\<y\" <z@w> \\<q", "z@w"},
        // Two backslashes escape each other, not the '<'.
        {"x\\\\<p@q>", "p@q"},
        {"name <open@only", "name <open@only"},
        // Comments go with the blanks around them; nesting and escapes count.
        {"a(b)c(d)e", "ace"},
        {"John (comment) Smith", "JohnSmith"},
        {"x (a (nested) b) y", "xy"},
        {"x (a \\) b) y", "xy"},
        {"user@example.com (never closed (x)", "user@example.com (never closed (x)"},
        {"a (c", "a (c"},
        {"\"quoted\"@example.com", "quoted@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // 600 bytes is more than any accepted value needs, so only the parsing rules decide each
        // case here.
        char buffer[600];
        const char* got = extract_header_address(c.value.c_str(), buffer, sizeof buffer);
        // On success the function returns the caller's own buffer rather than a separate copy, so
        // the pointer is compared directly.
        ASSERT_EQ(got, buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
}

// At most 501 characters of header value are accepted, and one more gives null. The buffer size
// counts the terminator, so "ab@c" needs 4 + 1 = 5 bytes and fits, while "abc@d" needs 6 and
// fails.
TEST(ExtractHeaderAddress, RefusesLongValuesAndSmallBuffers)
{
    char buffer[600];
    const std::string longest(501, 'a');
    EXPECT_EQ(extract_header_address(longest.c_str(), buffer, sizeof buffer), buffer);
    EXPECT_EQ(extract_header_address((longest + "a").c_str(), buffer, sizeof buffer), nullptr);

    // The caller's whole buffer size: the address and its terminator must fit.
    EXPECT_EQ(extract_header_address("<ab@c>", buffer, 5), buffer);
    EXPECT_STREQ(buffer, "ab@c");
    EXPECT_EQ(extract_header_address("<abc@d>", buffer, 5), nullptr);
    EXPECT_EQ(extract_header_address(nullptr, buffer, sizeof buffer), nullptr);
}

TEST(SplitAddress, CutsAtTheLastAt)
{
    char quoted[] = "\"a@b\"@example.com";
    char* local;
    char* domain;
    split_address(quoted, &local, &domain);
    EXPECT_STREQ(local, "\"a@b\"");
    EXPECT_STREQ(domain, "example.com");

    // With no '@' in the string, the whole of it is the local part and the domain comes back null.
    char bare[] = "postmaster";
    split_address(bare, &local, &domain);
    EXPECT_STREQ(local, "postmaster");
    EXPECT_EQ(domain, nullptr);
}

TEST(SockaddrToString, WritesIpAddressesAndRefusesOtherFamilies)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.17", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const auto* as_v4 = reinterpret_cast<const sockaddr*>(&v4);
    const auto* as_v6 = reinterpret_cast<const sockaddr*>(&v6);

    // 46 bytes is INET6_ADDRSTRLEN, enough for the longest IPv6 text form plus its terminator.
    char buffer[46];
    EXPECT_EQ(sockaddr_to_string(as_v4, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "192.0.2.17");
    EXPECT_EQ(sockaddr_to_string(as_v6, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "2001:db8::1");

    // A family other than IPv4 or IPv6 still writes the message text into the buffer, but returns
    // null. With a size of 4 that text is cut to "Unk" plus its terminator.
    EXPECT_EQ(sockaddr_to_string(reinterpret_cast<const sockaddr*>(&local), buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, vantor::mailflow::msg::unknownFamily);
    EXPECT_EQ(sockaddr_to_string(reinterpret_cast<const sockaddr*>(&local), buffer, 4), nullptr);
    EXPECT_STREQ(buffer, "Unk");

    EXPECT_EQ(sockaddr_to_string(as_v4, buffer, 10), nullptr);
    // A zero size, a null address and a null buffer each return null.
    EXPECT_EQ(sockaddr_to_string(as_v4, buffer, 0), nullptr);
    EXPECT_EQ(sockaddr_to_string(nullptr, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(sockaddr_to_string(as_v4, nullptr, sizeof buffer), nullptr);
}

} // namespace
