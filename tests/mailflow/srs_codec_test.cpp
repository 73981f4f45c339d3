// SRS codec against hashes and addresses computed by Python: reverse of SRS0
// and SRS1 addresses with every syntax fault, stamp ages and the 1024-day
// wrap, hash length rules, the secret-less decoder, buffer limits, forward
// round trips and the allocator hooks.
#include "mailflow/srs_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mailflow/srs_vectors.h"

namespace {

// The one secret behind every keyed case; the srstest helpers take it too, so the hashes they
// compute and the ones the codec computes must match.
constexpr char kSecret[] = "0123456789abcdefghij";

// Frees the codec through srs_codec_free when the unique_ptr goes, so a failed ASSERT that leaves
// a test early still releases it.
struct CodecDeleter {
    void operator()(srs_codec_t* codec) const { srs_codec_free(codec); }
};
using Codec = std::unique_ptr<srs_codec_t, CodecDeleter>;

// If srs_codec_new gives null, no secret is added and the null pointer comes back as it is.
Codec codecWith(const char* secret)
{
    Codec codec(srs_codec_new());
    if (codec != nullptr)
        srs_codec_add_secret(codec.get(), secret);
    return codec;
}

// A reverse call's result code together with the address it produced.
struct Reversed {
    int code;
    std::string address;
};

// Runs the allocating reverse, then copies the result into a string before freeing the buffer, so
// each case can compare both parts. When no buffer came back, the address is empty, which is the
// result every refused case in the tables expects.
Reversed reverse(const srs_codec_t* codec, const std::string& address)
{
    char* out = nullptr;
    const int code = srs_codec_reverse_alloc(codec, &out, address.c_str());
    Reversed result{code, out != nullptr ? out : ""};
    free(out);
    return result;
}

TEST(SrsHash, MatchesPythonHmacOverLowerCasedFields)
{
    Codec codec = codecWith(kSecret);
    srs_codec_set_hash_length(codec.get(), 27);
    char out[32];
    // python3: base64(hmac(secret, b'abexample.comalice', sha1)) without '='
    const char* upper[] = {"AB", "EXAMPLE.com", "Alice"};
    // The fields are given in mixed case, yet they hash the same as the lower-cased text in the
    // Python line.
    ASSERT_EQ(srs_hash_compute(codec.get(), kSecret, out, upper, 3), SRS_SUCCESS);
    EXPECT_STREQ(out, "3roZXpVx48iKKLMZdpzJo3pNNyY");
    // The SRS1 hash covers two fields: the first forwarder's host and the SRS0 remainder that
    // starts at its separator.
    const char* srs1[] = {"orig.example", "=HHHH=TT=host=user"};
    ASSERT_EQ(srs_hash_compute(codec.get(), kSecret, out, srs1, 2), SRS_SUCCESS);
    EXPECT_STREQ(out, "RJl0TqxRU3uEZ3E2bgTF+lr+JIA");
    srs_codec_set_hash_length(codec.get(), 4);
    ASSERT_EQ(srs_hash_compute(codec.get(), kSecret, out, upper, 3), SRS_SUCCESS);
    EXPECT_STREQ(out, "3roZ");
}

TEST(SrsReverse, DecodesAndRefusesAsPythonSays)
{
    Codec codec = codecWith(kSecret);
    const std::string fresh = srstest::srs0(kSecret, 0, "example.com", "alice");
    const std::string today = srstest::stamp(0);
    // A fresh address is "SRS0=" followed by the four hash characters at offsets 5 to 8, so this
    // takes the hash.
    const std::string hash = fresh.substr(5, 4);
    std::string lowerTag = fresh;
    lowerTag.replace(0, 3, "srs");
    std::string otherCaseHash = fresh;
    // Flips the case of all four hash characters. The case is listed as a success, so the hash is
    // compared without regard to case.
    for (size_t i = 5; i < 9; ++i)
        otherCaseHash[i] =
            static_cast<char>(islower(otherCaseHash[i]) ? toupper(otherCaseHash[i]) : tolower(otherCaseHash[i]));
    std::string wrongHash = fresh;
    // Changing the last or the first hash character to a letter other than itself must give
    // SRS_EHASHINVALID.
    wrongHash[8] = wrongHash[8] == 'A' ? 'B' : 'A';
    std::string wrongFirst = fresh;
    wrongFirst[5] = wrongFirst[5] == 'A' ? 'B' : 'A';
    // A six-character hash, longer than the default length of 4, is still accepted.
    const std::string longHash = "SRS0=" + srstest::hash(kSecret, {today, "example.com", "alice"}).substr(0, 6) + "=" +
                                 today + "=example.com=alice@fwd.example";
    // inner is the SRS0 address without its tag and host. The SRS1 form wraps it, and reversing
    // gives back "SRS0" + inner at orig.example.
    const std::string inner = "=" + hash + "=" + today + "=example.com=alice";
    const std::string srs1 = "SRS1+" + srstest::hash(kSecret, {"orig.example", inner}).substr(0, 4) +
                             "=orig.example=" + inner + "@b.example";

    struct Case {
        std::string address;
        int code;
        std::string result;
    };
    const Case cases[] = {
        {fresh, SRS_SUCCESS, "alice@example.com"},
        {srstest::srs0(kSecret, 21, "example.com", "a=b"), SRS_SUCCESS, "a=b@example.com"},
        {srstest::srs0(kSecret, 22, "example.com", "alice"), SRS_ETIMESTAMPOUTOFDATE, ""},
        {lowerTag, SRS_SUCCESS, "alice@example.com"},
        {otherCaseHash, SRS_SUCCESS, "alice@example.com"},
        {wrongHash, SRS_EHASHINVALID, ""},
        {wrongFirst, SRS_EHASHINVALID, ""},
        {srstest::srs0("another secret of twenty", 0, "example.com", "alice"), SRS_EHASHINVALID, ""},
        {"SRS0=" + hash.substr(0, 3) + "=" + today + "=example.com=alice@x", SRS_EHASHTOOSHORT, ""},
        {longHash, SRS_SUCCESS, "alice@example.com"},
        {srs1, SRS_SUCCESS, "SRS0" + inner + "@orig.example"},
        {"alice@example.com", SRS_NOTSRS, ""},
        {"SRS2=abcd=AB=h=u@x", SRS_NOTSRS, ""},
        {"SRS0_abcd=AB=h=u@x", SRS_NOTSRS, ""},
        {"SRS0", SRS_NOTSRS, ""},
        {"SRS0=@x", SRS_ENOSRS0HASH, ""},
        {"SRS0==AB=h=u@x", SRS_ENOSRS0HASH, ""},
        {"SRS0=abcd@x", SRS_ENOSRS0STAMP, ""},
        {"SRS0=abcd=AB@x", SRS_ENOSRS0HOST, ""},
        {"SRS0=abcd=AB=host@x", SRS_ENOSRS0USER, ""},
        {"SRS0=abcd=A1=host=user@x", SRS_EBADTIMESTAMPCHAR, ""},
        {"SRS1=@x", SRS_ENOSRS1HASH, ""},
        {"SRS1=abcd@x", SRS_ENOSRS1HOST, ""},
        {"SRS1=abcd=host@x", SRS_ENOSRS1USER, ""},
        {"SRS1=abcd=host==xyz=AB=h=u@x", SRS_EHASHINVALID, ""},
    };
    for (const Case& c : cases) {
        // Labels any failure with the address being decoded.
        SCOPED_TRACE(c.address);
        const Reversed got = reverse(codec.get(), c.address);
        EXPECT_EQ(got.code, c.code) << srs_codec_strerror(got.code);
        EXPECT_EQ(got.address, c.result);
    }
}

TEST(SrsReverse, NullSecretSkipsTheHashButNotTheStamp)
{
    // With a null secret, any hash (here "zzzz") is taken but the stamp is still checked: 3 days
    // passes, 30 is out of date. A codec with no secret at all refuses a properly hashed address.
    Codec codec = codecWith(nullptr);
    EXPECT_EQ(reverse(codec.get(), "SRS0=zzzz=" + srstest::stamp(3) + "=example.com=bob@fwd").address,
              "bob@example.com");
    EXPECT_EQ(reverse(codec.get(), "SRS0=zzzz=" + srstest::stamp(30) + "=example.com=bob@fwd").code,
              SRS_ETIMESTAMPOUTOFDATE);
    Codec none(srs_codec_new());
    EXPECT_EQ(reverse(none.get(), srstest::srs0(kSecret, 0, "example.com", "bob")).code, SRS_EHASHINVALID);
}

TEST(SrsReverse, SwitchedOffAndBufferLimits)
{
    Codec codec = codecWith(kSecret);
    const std::string address = srstest::srs0(kSecret, 1, "example.com", "carol");
    char buffer[128];
    EXPECT_EQ(srs_codec_reverse(codec.get(), buffer, address.size() + 1, address.c_str()), SRS_SUCCESS);
    EXPECT_STREQ(buffer, "carol@example.com");
    EXPECT_EQ(srs_codec_reverse(codec.get(), buffer, address.size(), address.c_str()), SRS_EBUFTOOSMALL);
    srs_codec_set_no_reverse(codec.get(), 1);
    EXPECT_EQ(srs_codec_reverse(codec.get(), buffer, sizeof buffer, address.c_str()), SRS_SWITCHED_OFF);
    // Even with reversing switched off, a plain address still reports SRS_NOTSRS rather than
    // SRS_SWITCHED_OFF.
    EXPECT_EQ(srs_codec_reverse(codec.get(), buffer, sizeof buffer, "carol@example.com"), SRS_NOTSRS);
}

TEST(SrsStamp, AgesAcrossTheDayNumberWrap)
{
    Codec codec(srs_codec_new());
    const time_t day = 86400;
    // Two stamp characters plus the terminating NUL.
    char stamp[3];
    srs_stamp_make(stamp, 1023 * day);
    EXPECT_STREQ(stamp, "77");
    // Day 1023 makes "77", and day 1024 (plus 5 seconds) makes "AA", the same stamp as day 0: two
    // characters cover 1024 days before wrapping.
    srs_stamp_make(stamp, 1024 * day + 5);
    EXPECT_STREQ(stamp, "AA");
    // With a maximum age of 1, a stamp from day 1023 is one day old on day 1024 and passes; on day
    // 1025 it is two days old and fails. A maximum of 0 refuses even one day. "aa" is today's
    // stamp in lower case, and '!' is not a stamp character.
    srs_codec_set_max_age(codec.get(), 1);
    EXPECT_EQ(srs_stamp_verify(codec.get(), "77", 1024 * day), SRS_SUCCESS);
    EXPECT_EQ(srs_stamp_verify(codec.get(), "77", 1025 * day), SRS_ETIMESTAMPOUTOFDATE);
    srs_codec_set_max_age(codec.get(), 0);
    EXPECT_EQ(srs_stamp_verify(codec.get(), "77", 1024 * day), SRS_ETIMESTAMPOUTOFDATE);
    EXPECT_EQ(srs_stamp_verify(codec.get(), "aa", 1024 * day), SRS_SUCCESS);
    EXPECT_EQ(srs_stamp_verify(codec.get(), "a!", 1024 * day), SRS_EBADTIMESTAMPCHAR);

    // A stamp of any length is checked at once: its value modulo 1024
    // counts, so a long run of characters can neither overflow nor make
    // the check count up to it (which would never end: the bound is far
    // above the microseconds the check takes, however loaded the machine).
    srs_codec_set_max_age(codec.get(), 21);
    // Since two characters span the 1024 days, only the last two decide the value modulo 1024.
    // Both stamps therefore read as day 1023 and are zero days old.
    const std::string endless(4000, '7');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(srs_stamp_verify(codec.get(), endless.c_str(), 1023 * day), SRS_SUCCESS);
    EXPECT_EQ(srs_stamp_verify(codec.get(), ("AAAA" + std::string("77")).c_str(), 1023 * day), SRS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SrsForward, MakesAddressesThatPythonAndReverseAgreeOn)
{
    Codec codec = codecWith(kSecret);
    char* out = nullptr;
    // The sender's case is kept in the SRS0 address, and reversing it returns the sender exactly
    // as it was given.
    ASSERT_EQ(srs_codec_forward_alloc(codec.get(), &out, "Alice@Example.COM", "list@fwd.example"), SRS_SUCCESS);
    const std::string srs0 = out;
    free(out);
    const std::string today = srstest::stamp(0);
    EXPECT_EQ(srs0, "SRS0=" + srstest::hash(kSecret, {today, "Example.COM", "Alice"}).substr(0, 4) + "=" + today +
                        "=Example.COM=Alice@fwd.example");
    EXPECT_EQ(reverse(codec.get(), srs0).address, "Alice@Example.COM");

    // Forwarded again: SRS1 naming the first forwarder, undone to the SRS0.
    ASSERT_EQ(srs_codec_set_separator(codec.get(), '-'), SRS_SUCCESS);
    ASSERT_EQ(srs_codec_forward_alloc(codec.get(), &out, srs0.c_str(), "second.example"), SRS_SUCCESS);
    const std::string srs1 = out;
    free(out);
    // The SRS0 address without its "SRS0" tag and without "@fwd.example", so it starts with the
    // separator.
    const std::string rest = srs0.substr(4, srs0.find('@') - 4);
    EXPECT_EQ(srs1, "SRS1-" + srstest::hash(kSecret, {"fwd.example", rest}).substr(0, 4) + "=fwd.example=" + rest +
                        "@second.example");
    EXPECT_EQ(reverse(codec.get(), srs1).address, srs0.substr(0, srs0.find('@')) + "@fwd.example");
    // And a third time: still one SRS1 hop back to the first forwarder.
    ASSERT_EQ(srs_codec_forward_alloc(codec.get(), &out, srs1.c_str(), "third.example"), SRS_SUCCESS);
    EXPECT_EQ(reverse(codec.get(), out).address, srs0.substr(0, srs0.find('@')) + "@fwd.example");
    free(out);
}

TEST(SrsForward, RefusalsAndUnchangedSenders)
{
    Codec codec = codecWith(kSecret);
    char buffer[256];
    // A sender already at the forwarding domain, in other case, is left unchanged.
    EXPECT_EQ(srs_codec_forward(codec.get(), buffer, sizeof buffer, "bob@FWD.example", "x@fwd.example"), SRS_SUCCESS);
    EXPECT_STREQ(buffer, "bob@FWD.example");
    EXPECT_EQ(srs_codec_forward(codec.get(), buffer, 15, "bob@FWD.example", "fwd.example"), SRS_EBUFTOOSMALL);
    EXPECT_EQ(srs_codec_forward(codec.get(), buffer, sizeof buffer, "bob", "fwd.example"), SRS_ENOSENDERATSIGN);
    // The rewritten form, "SRS0=" plus hash, stamp, host, user and "@fwd.example", is about 40
    // characters, far above 30 bytes.
    EXPECT_EQ(srs_codec_forward(codec.get(), buffer, 30, "bob@example.com", "fwd.example"), SRS_EBUFTOOSMALL);
    // always_rewrite makes even a same-domain sender get an SRS0 address.
    srs_codec_set_always_rewrite(codec.get(), 1);
    EXPECT_EQ(srs_codec_forward(codec.get(), buffer, sizeof buffer, "bob@fwd.example", "fwd.example"), SRS_SUCCESS);
    EXPECT_EQ(strncmp(buffer, "SRS0=", 5), 0) << buffer;
    srs_codec_set_no_forward(codec.get(), 1);
    EXPECT_EQ(srs_codec_forward(codec.get(), buffer, sizeof buffer, "bob@example.com", "fwd.example"),
              SRS_SWITCHED_OFF);
    Codec none(srs_codec_new());
    EXPECT_EQ(srs_codec_forward(none.get(), buffer, sizeof buffer, "bob@example.com", "fwd.example"), SRS_ENOSECRETS);
    // 'x' is refused as a separator, and the separator stays at its default of '='.
    EXPECT_EQ(srs_codec_set_separator(none.get(), 'x'), SRS_ESEPARATOR);
    EXPECT_EQ(srs_codec_get_separator(none.get()), '=');
}

TEST(SrsCodec, SettingsSecretsAndTexts)
{
    Codec codec(srs_codec_new());
    EXPECT_EQ(srs_codec_get_max_age(codec.get()), 21);
    EXPECT_EQ(srs_codec_get_hash_length(codec.get()), 4);
    EXPECT_EQ(srs_codec_get_hash_min(codec.get()), 4);
    EXPECT_EQ(srs_codec_add_secret(codec.get(), "one"), 0);
    EXPECT_EQ(srs_codec_add_secret(codec.get(), nullptr), 0);
    EXPECT_STREQ(srs_codec_get_secret(codec.get(), 0), "one");
    EXPECT_EQ(srs_codec_get_secret(codec.get(), 1), nullptr);
    EXPECT_EQ(srs_codec_get_secret(codec.get(), 2), nullptr);
    EXPECT_STREQ(srs_codec_strerror(SRS_EHASHINVALID), "Hash invalid in SRS address.");
    EXPECT_STREQ(srs_codec_strerror(SRS_NOTSRS), "Not an SRS address.");
    // SRS_SWITCHED_OFF has no text of its own and reads like an unknown code.
    EXPECT_STREQ(srs_codec_strerror(SRS_SWITCHED_OFF), "Unknown error in SRS library.");
    EXPECT_STREQ(srs_codec_strerror(0x4010), "Unknown error in SRS library.");
}

// Counts every allocation, reallocation and free that goes through the hooks.
int hookCalls = 0;
void* countingMalloc(size_t size)
{
    ++hookCalls;
    return malloc(size);
}
void* countingRealloc(void* p, size_t size)
{
    ++hookCalls;
    return realloc(p, size);
}
void countingFree(void* p)
{
    ++hookCalls;
    free(p);
}

TEST(SrsCodec, AllocatorHooksCarryTheRecordAndBuffers)
{
    srs_set_allocator(countingMalloc, countingRealloc, countingFree);
    // Reset after the hooks are installed, so only calls inside the block below are counted.
    hookCalls = 0;
    {
        Codec codec = codecWith(kSecret);
        char* out = nullptr;
        ASSERT_EQ(srs_codec_reverse_alloc(codec.get(), &out, srstest::srs0(kSecret, 0, "h.example", "u").c_str()),
                  SRS_SUCCESS);
        // out was allocated through the hook, so it is released through the counting free.
        countingFree(out);
    }
    // Puts the standard allocator back so that later tests are not counted.
    srs_set_allocator(malloc, realloc, free);
    // Record, secret array, result buffer and the work copy: each made and
    // released through the hooks.
    EXPECT_GE(hookCalls, 8);
}

} // namespace
