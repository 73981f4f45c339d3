// The token lists under every address reading: the edits routing makes keep
// the grouping that decides where internal form puts blanks, and source
// routes and quoted local parts are found the same way by every reader.
#include "mailflow/address_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace vantor::mailflow;

TEST(AddressTokens, EditsKeepTheGroupingOfTheirNeighbours)
{
    // Added to nothing, words are grouped and written without a blank;
    // beside an ungrouped word they are not.
    AddressTokens tree;
    appendTokens(tree, scanAddressTokens("a b"));
    EXPECT_EQ(internalForm(tree), "ab");
    tree = scanAddressTokens("a");
    appendTokens(tree, scanAddressTokens("b"));
    EXPECT_EQ(internalForm(tree), "a b");
    tree = scanAddressTokens("x");
    prependTokens(tree, scanAddressTokens("y"));
    EXPECT_EQ(internalForm(tree), "y x");

    // site!user becomes user@site as the rewriting makes it.
    tree = scanAddressTokens("site!user");
    const int bang = findType(tree, '!');
    ASSERT_EQ(bang, 1);
    AddressTokens rest = keepBefore(tree, static_cast<size_t>(bang));
    EXPECT_EQ(internalForm(tree), "site");
    EXPECT_EQ(internalForm(rest), "!user");
    prependTokens(tree, operatorToken('@'));
    prependTokens(tree, AddressTokens(rest.begin() + 1, rest.end()));
    EXPECT_EQ(internalForm(tree), "user@site");

    const AddressTokens ats = scanAddressTokens("a@b@c");
    EXPECT_EQ(findType(ats, '@'), 1);
    EXPECT_EQ(findType(ats, '@', 2), 3);
    EXPECT_EQ(rfindType(ats, '@'), 3);
    EXPECT_EQ(findType(ats, '!'), kNoToken);
    EXPECT_EQ(rfindType(AddressTokens{}, '@'), kNoToken);
}

// The SMTP server and the quoting skip a route up to its colon; the
// cleanup server keeps a route that nothing follows.
TEST(AddressTokens, SourceRouteEnds)
{
    const struct {
        const char* address;
        size_t inText;
        size_t inTokens;
    } cases[] = {
        {"@a,@b:u@d", 6, 6},
        {"@a:", 3, 0},
        {"u@d", 0, 0},
        {"@a", 0, 0},
        {"u:@d", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceRouteEndAtColon(c.address), c.inText) << c.address;
        EXPECT_EQ(sourceRouteEndBeforeAddress(scanAddressTokens(c.address)), c.inTokens) << c.address;
    }
}

// A quoted string ends at the first quote no backslash escapes; taking the
// quotes out keeps the '@' inside them in the local part and the domain as
// written, and quoting gives the address back.
TEST(AddressTokens, QuotedLocalParts)
{
    constexpr size_t none = std::string_view::npos;
    EXPECT_EQ(quotedStringEnd("\"a b\"@d", 0), 4u);
    EXPECT_EQ(quotedStringEnd("\"a\\\"b\"@d", 0), 5u);
    EXPECT_EQ(quotedStringEnd("\"a\\\\\"@d", 0), 4u);
    EXPECT_EQ(quotedStringEnd("x\"y\"", 1), 3u);
    EXPECT_EQ(quotedStringEnd("\"ab\\\"", 0), none);
    EXPECT_EQ(quotedStringEnd("\"ab\\", 0), none);

    const struct {
        const char* external;
        const char* internal;
    } cases[] = {
        {"\"a b\"@d", "a b@d"},
        {"\"a@b\"@d", "a@b@d"},
        {"@r:\"x y\"@d", "@r:x y@d"},
        {"a\\@b@d", "a@b@d"},
        {"\"a\\\\\"@\"D\"", "a\\@\"D\""},
        {"\"open@x", "open@x"},
        {"a\\", "a"},
        {"plain@Example.ORG", "plain@Example.ORG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unquoteLocalPart(c.external), c.internal) << c.external;
        EXPECT_EQ(unquoteLocalPart(quoteLocalPart(c.internal)), c.internal) << c.internal;
    }
}

} // namespace
