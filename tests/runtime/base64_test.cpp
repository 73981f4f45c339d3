// Base64: the RFC 4648 vectors both ways, the fill of one- and two-byte
// tails, binary data, and what the decoder makes of incomplete input.
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Base64, Rfc4648VectorsRoundTrip)
{
    // Inputs run from zero to six bytes, so each tail length (none, one byte, two bytes) appears
    // with and without a full group before it.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(plain);
        // Sixteen bytes hold the longest encoding, eight characters, plus the terminator
        // EXPECT_STREQ reads.
        char out[16];
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(plain), strlen(plain), out), strlen(encoded));
        EXPECT_STREQ(out, encoded);

        char* text = base64_encode_text(plain);
        EXPECT_STREQ(text, encoded);
        free(text);

        // Starting at 99 makes a decoder that never sets the length fail the next check.
        size_t length = 99;
        unsigned char* decoded = base64_decode_alloc(encoded, &length);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(length, strlen(plain));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), plain);
        EXPECT_EQ(decoded[length], '\0');
        free(decoded);
    }
}

TEST(Base64, EveryByteValueSurvives)
{
    unsigned char bytes[256];
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<unsigned char>(255 - i);
    char* text = base64_encode_alloc(bytes, sizeof bytes);
    ASSERT_NE(text, nullptr);
    // 256 bytes are 85 full groups plus a one-byte tail, so 86 groups of four characters give 344.
    EXPECT_EQ(strlen(text), 344u);
    // 258 is 86 groups of three bytes, room for every byte the last group could yield.
    unsigned char back[258];
    EXPECT_EQ(base64_decode(text, back), sizeof bytes);
    EXPECT_EQ(memcmp(back, bytes, sizeof bytes), 0);
    free(text);
}

TEST(Base64, IncompleteGroupsDecodeToWhatIsComplete)
{
    unsigned char out[16];
    EXPECT_EQ(base64_decode("Zm9", out), 0u);    // shorter than a group
    EXPECT_EQ(base64_decode("Zm9vYm", out), 3u); // trailing part ignored
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "foo");
    // Only the first four characters, one group "Zm9v", are read, giving three bytes.
    EXPECT_EQ(base64_decode_n("Zm9vYmFy", 4, out), 3u);
    char* text = base64_decode_text("Zm8=");
    EXPECT_STREQ(text, "fo");
    free(text);
}

} // namespace
