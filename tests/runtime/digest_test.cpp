// MD5 hex digests: known vectors, and prefix and text digested as one text.
#include "runtime/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// md5_hex digests the prefix and then the text as one stream and treats null as empty. It writes
// 32 hex digits and a terminator into out, and returns out.
TEST(Md5Hex, DigestsPrefixFollowedByText)
{
    struct Case {
        const char* prefix;
        const char* text;
        const char* hex;
    };
    const std::string thousand(1000, 'a');
    // "abc" given whole, split 0+3, 3+0 and 1+2 gives one digest, which shows the two parts are
    // joined. The 1000-byte prefix spans many 64-byte MD5 blocks.
    const Case cases[] = {
        {nullptr, nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
        {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"abc", nullptr, "900150983cd24fb0d6963f7d28e17f72"},
        {"a", "bc", "900150983cd24fb0d6963f7d28e17f72"},
        {"", "/etc/postfix/main.cf", "7963c3b4b0754641744c1ae241e19575"},
        {thousand.c_str(), "", "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const Case& c : cases) {
        // The prefix is cut to 20 characters so that the 1000-character case keeps its trace label
        // short.
        SCOPED_TRACE(std::string(c.prefix ? c.prefix : "(null)").substr(0, 20) + "|" + (c.text ? c.text : "(null)"));
        char out[40];
        // Filling out with 'X' beforehand shows exactly where md5_hex stopped writing.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(md5_hex(c.prefix, c.text, out), out);
        EXPECT_STREQ(out, c.hex);
        EXPECT_EQ(out[33], 'X'); // 33 bytes written, not one more
    }
}

} // namespace
