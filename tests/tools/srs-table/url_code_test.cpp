// %XX encoding: what stays, what is escaped, decoding of both cases, lone
// '%' signs and decoded NUL bytes, and the plus form.
#include "url_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string take(char* text)
{
    std::string copy = text;
    free(text);
    return copy;
}

TEST(UrlCode, EncodesAllButLettersDigitsAndThreeMarks)
{
    EXPECT_EQ(take(url_encode("Not SRS address", 0)), "Not%20SRS%20address");
    EXPECT_EQ(take(url_encode("a.b-c_d@e+f=g%\n\xff", 0)), "a.b-c_d%40e%2Bf%3Dg%25%0A%FF");
    EXPECT_EQ(take(url_encode("a b", 1)), "a+b");
}

TEST(UrlCode, DecodesEitherCaseAndLeavesOtherPercentSigns)
{
    size_t length = 0;
    EXPECT_EQ(take(url_decode("alice%40Example.com%2b%2B", 0, &length)), "alice@Example.com++");
    EXPECT_EQ(length, 19u);
    EXPECT_EQ(take(url_decode("100%", 0, nullptr)), "100%");
    EXPECT_EQ(take(url_decode("%4g%%41", 0, nullptr)), "%4g%A");
    EXPECT_EQ(take(url_decode("a+b", 0, nullptr)), "a+b");
    EXPECT_EQ(take(url_decode("a+b", 1, nullptr)), "a b");
    char* decoded = url_decode("a%00b", 0, &length);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(decoded, length), std::string("a\0b", 3));
    free(decoded);
}

} // namespace
