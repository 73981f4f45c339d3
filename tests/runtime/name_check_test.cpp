// Mail name, domain name and address checks over tables of passing and
// failing names, including the length limits.
#include "runtime/name_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tests is_valid_mailname, is_valid_domain_name and is_valid_email against tables of names, each
// with the 1 or 0 it must give, and checks that each function rejects a null pointer. The cases
// fix the limits. A mail name has 1 to 245 characters, with no leading, trailing or doubled dot. A
// domain has labels of at most 63 ASCII letters, digits or inner hyphens and at most 255
// characters in all. An address is a mail name, one '@' and a domain. domain_of_length builds
// names of an exact total length so that only that total can fail.
struct NameCase {
    std::string text;
    int valid;
};

// Short valid labels, exactly length characters, so only the total can fail.
std::string domain_of_length(size_t length)
{
    std::string name;
    // For a length of 25, blocks are added at sizes 0 and 10 and stop at 20, because 20 + 10 is
    // not below 25. That leaves 5 'b's: "aaaaaaaaa.aaaaaaaaa.bbbbb". The last label always has 1
    // to 10 characters.
    while (name.size() + 10 < length)
        name += "aaaaaaaaa.";
    return name + std::string(length - name.size(), 'b');
}

TEST(NameCheck, MailNames)
{
    const NameCase cases[] = {
        {"john.doe", 1},
        {"o'brien", 1},
        {"a+b&c", 1},
        {"A-Z_09", 1},
        {"x", 1},
        {std::string(245, 'm'), 1},
        {std::string(246, 'm'), 0},
        {"", 0},
        {".john", 0},
        {"john.", 0},
        {"jo..hn", 0},
        {"jo hn", 0},
        {"jo@hn", 0},
        {"jo/hn", 0},
        {"j\xc3\xb6rg", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_mailname(c.text.c_str()), c.valid);
    }
    EXPECT_EQ(is_valid_mailname(nullptr), 0);
}

TEST(NameCheck, DomainNames)
{
    const NameCase cases[] = {
        {"a.b", 1},
        {"example.com", 1},
        {"Example.COM", 1},
        {"xn--bcher-kva.example", 1},
        {"a-b.c1", 1},
        {"localhost", 1},
        {std::string(63, 'a') + ".com", 1},
        {std::string(64, 'a') + ".com", 0},
        {"com." + std::string(64, 'a'), 0},
        {domain_of_length(255), 1},
        {domain_of_length(256), 0},
        {"", 0},
        {"a..b", 0},
        {".a.b", 0},
        {"a.b.", 0},
        {"-a.b", 0},
        {"a-.b", 0},
        {"a.b-", 0},
        {"a.-b", 0},
        {"a_b.com", 0},
        {"a b.com", 0},
        {"b\xc3\xbc"
         "cher.example",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_domain_name(c.text.c_str()), c.valid);
    }
    EXPECT_EQ(is_valid_domain_name(nullptr), 0);
}

TEST(NameCheck, Addresses)
{
    const NameCase cases[] = {
        {"john.doe@example.com", 1},
        {"o'brien@a.b", 1},
        {"a@b@example.com", 0},
        {"john@", 0},
        {"@example.com", 0},
        {"john", 0},
        {".john@example.com", 0},
        {"john@-example.com", 0},
        {std::string(245, 'm') + "@" + domain_of_length(255), 1},
        {std::string(246, 'm') + "@example.com", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_email(c.text.c_str()), c.valid);
    }
    EXPECT_EQ(is_valid_email(nullptr), 0);
}

} // namespace
