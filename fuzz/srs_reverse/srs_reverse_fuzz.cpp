// The SRS codec with a fixed secret: any address reversed, into buffers of
// the sizes the input picks; and the input read as "sender alias" forwarded
// and reversed again, which must give the sender back. The first byte picks
// the separator and the hash length, so both the table's settings and
// others are covered.
#include "fuzz_input.h"
#include "mailflow/srs_codec.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using fuzz::fail;

// The settings byte picks all options: settings % 3 is the separator, (settings / 3) % 8 the hash
// length and the top bit always-rewrite. For 200 that is '+', 66 % 8 = 2 so hash length 6 and
// minimum 6, and always-rewrite on.
srs_codec_t* make_codec(uint8_t settings)
{
    srs_codec_t* codec = srs_codec_new();
    // Aborting on a failed set-up keeps a broken codec from being reported as a difference in
    // behaviour.
    if (!codec || srs_codec_add_secret(codec, "fuzz-secret-0123456789") != SRS_SUCCESS ||
        srs_codec_add_secret(codec, "an-older-secret-abcdef") != SRS_SUCCESS)
        abort();
    const char separators[] = "=-+";
    srs_codec_set_separator(codec, separators[settings % 3]);
    // Residue 7 gives 27 instead of 11, so the lengths reached are 4 to 10 and 27; settings 21
    // gives 21 / 3 = 7, hence 27.
    const int hash_length = settings / 3 % 8 == 7 ? 27 : 4 + settings / 3 % 8;
    srs_codec_set_hash_length(codec, hash_length);
    // The minimum equals the length for lengths 4 to 7 and stays at 8 for the longer ones.
    srs_codec_set_hash_min(codec, hash_length < 8 ? hash_length : 8);
    srs_codec_set_always_rewrite(codec, settings >> 7);
    return codec;
}

// The reverse operation as its description reads, for a codec that holds
// only a NULL secret (hashes of hashMin characters or more are accepted
// unproven): the code, and the address on success.
int model_reverse(const std::string& address, int hash_min, int max_age, std::string* out)
{
    // Anything not starting with SRS0 or SRS1 in any case, followed by one of the three
    // separators, is not SRS; the size test keeps address[4] in range.
    if (address.size() < 5 || strncasecmp(address.c_str(), "SRS", 3) != 0 || (address[3] != '0' && address[3] != '1') ||
        !strchr("-+=", address[4]) || address[4] == '\0')
        return SRS_NOTSRS;
    // Only the part before the first '@' is parsed; without an '@', find gives npos and the whole
    // address is kept. The five-character prefix is then dropped.
    const std::string work = address.substr(0, address.find('@'));
    const std::string text = work.substr(5);
    auto hash_ok = [&](const std::string& hash) {
        return hash.size() >= static_cast<size_t>(hash_min < 0 ? 0 : hash_min) ? SRS_SUCCESS : SRS_EHASHTOOSHORT;
    };
    if (address[3] == '1') {
        if (text.empty())
            return SRS_ENOSRS1HASH;
        const size_t host_at = text.find('=');
        if (host_at == std::string::npos)
            return SRS_ENOSRS1HOST;
        const size_t rest_at = text.find('=', host_at + 1);
        if (rest_at == std::string::npos)
            return SRS_ENOSRS1USER;
        // The hash is judged only after the structure, so a structural error outranks a short
        // hash; with a NULL secret only its length counts.
        if (const int verified = hash_ok(text.substr(0, host_at)); verified != SRS_SUCCESS)
            return verified;
        *out = "SRS0" + text.substr(rest_at + 1) + "@" + text.substr(host_at + 1, rest_at - host_at - 1);
        return SRS_SUCCESS;
    }
    // SRS0 reads hash=stamp=host=user, and the error names the first missing field: "ab=CD" gives
    // SRS_ENOSRS0HOST.
    const size_t stamp_at = text.find('=');
    if (text.empty() || stamp_at == 0)
        return SRS_ENOSRS0HASH;
    if (stamp_at == std::string::npos)
        return SRS_ENOSRS0STAMP;
    const size_t host_at = text.find('=', stamp_at + 1);
    if (host_at == std::string::npos)
        return SRS_ENOSRS0HOST;
    const size_t user_at = text.find('=', host_at + 1);
    if (user_at == std::string::npos)
        return SRS_ENOSRS0USER;
    // Today's day number, raised by 1024 while below the stamp's number.
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // Each stamp character is a base-32 digit, so "BA" gives 1 * 32 + 0 = 32.
    unsigned long long number = 0;
    for (char c : text.substr(stamp_at + 1, host_at - stamp_at - 1)) {
        const char* found = strchr(alphabet, toupper(static_cast<unsigned char>(c)));
        // strchr would find the terminator for a '\0' character, so that character is refused
        // explicitly.
        if (c == '\0' || !found)
            return SRS_EBADTIMESTAMPCHAR;
        // Kept below 2^40, which changes no day number modulo 1024.
        number = ((number << 5) | static_cast<unsigned long long>(found - alphabet)) % (1ull << 40);
    }
    // With today 5 and stamp 1000, today is raised by (995 + 1023) / 1024 * 1024 = 1024 to 1029,
    // which exceeds 1000 + 21, so the stamp is out of date.
    unsigned long long today = static_cast<unsigned long long>(time(nullptr) / 86400 % 1024);
    if (today < number)
        today += (number - today + 1023) / 1024 * 1024;
    if (today > number + static_cast<unsigned long long>(max_age))
        return SRS_ETIMESTAMPOUTOFDATE;
    if (const int verified = hash_ok(text.substr(0, stamp_at)); verified != SRS_SUCCESS)
        return verified;
    *out = text.substr(user_at + 1) + "@" + text.substr(host_at + 1, user_at - host_at - 1);
    return SRS_SUCCESS;
}

// The real codec, holding only a NULL secret, must give the model's code, and on success the
// model's address; hash_min runs from 0 to 7.
void check_against_description(const std::string& address, uint8_t settings)
{
    srs_codec_t* codec = srs_codec_new();
    if (!codec || srs_codec_add_secret(codec, nullptr) != SRS_SUCCESS)
        abort();
    const int hash_min = settings % 8;
    srs_codec_set_hash_min(codec, hash_min);
    srs_codec_set_max_age(codec, 21);
    std::string expected;
    const int expected_code = model_reverse(address, hash_min, 21, &expected);
    char* got = nullptr;
    const int code = srs_codec_reverse_alloc(codec, &got, address.c_str());
    if (code != expected_code || (code == SRS_SUCCESS && expected != got))
        fail("reverse differs from its description", std::to_string(code) + " " + (got ? got : "") + " expected " +
                                                         std::to_string(expected_code) + " " + expected);
    free(got);
    srs_codec_free(codec);
}

// The allocating reverse is the reference that the fixed-size call must agree with.
void check_reverse(const srs_codec_t* codec, const std::string& address, size_t small)
{
    char* whole = nullptr;
    const int result = srs_codec_reverse_alloc(codec, &whole, address.c_str());
    // Reversal only removes the hash, the stamp and separators, so the result can never be longer.
    if (result == SRS_SUCCESS && strlen(whole) > strlen(address.c_str()))
        fail("reversed address longer than the SRS one", whole);
    if (result != SRS_SUCCESS && whole)
        fail("output set on failure");
    if (result == SRS_ESYSTEM)
        fail("system failure");

    // One extra byte holds a 0x7f sentinel past the size the codec is told; small runs from 0 to
    // 96, so buffers both too small and large enough occur.
    char* buffer = static_cast<char*>(malloc(small + 1));
    buffer[small] = '\x7f';
    const int fitted = srs_codec_reverse(codec, buffer, small, address.c_str());
    if (buffer[small] != '\x7f')
        fail("written past the buffer");
    if (fitted == SRS_SUCCESS && (result != SRS_SUCCESS || strcmp(buffer, whole) != 0))
        fail("a small buffer gave another result");
    // A small buffer may only add SRS_EBUFTOOSMALL; any other failure must match the allocating
    // call's.
    if (fitted != SRS_SUCCESS && fitted != SRS_EBUFTOOSMALL && fitted != result)
        fail("a small buffer gave another error", std::to_string(fitted) + " vs " + std::to_string(result));
    free(buffer);
    free(whole);
}

void check_round_trip(const srs_codec_t* codec, const std::string& sender, const std::string& alias)
{
    char* forwarded = nullptr;
    const int made = srs_codec_forward_alloc(codec, &forwarded, sender.c_str(), alias.c_str());
    // Other forwarding failures are allowed, and there is then nothing to reverse.
    if (made == SRS_ESYSTEM)
        fail("system failure");
    if (made != SRS_SUCCESS)
        return;
    // Made without rewriting: the sender's domain is the alias's.
    if (strcmp(forwarded, sender.c_str()) == 0) {
        free(forwarded);
        return;
    }
    const char* at = strchr(sender.c_str(), '@');
    const std::string host(at + 1);
    // The reverse operation splits at '=' and the first '@': a sender whose
    // domain holds either cannot come back, nor can one made of a
    // malformed SRS address.
    const bool well_formed =
        host.find_first_of("=@") == std::string::npos && at != sender.c_str() && sender.find('\0') == std::string::npos;
    char* back = nullptr;
    const int result = srs_codec_reverse_alloc(codec, &back, forwarded);
    // model_reverse shows that an SRS1 address reverses to an SRS0 one rather than to its sender,
    // so senders starting with SRS are only exercised here.
    if (well_formed && strncasecmp(sender.c_str(), "SRS", 3) != 0) {
        if (result != SRS_SUCCESS)
            fail("forwarded address does not reverse", std::string(forwarded) + ": " + srs_codec_strerror(result));
        if (sender != back)
            fail("forwarded address reverses to another", std::string(forwarded) + " -> " + back);
    }
    free(back);
    free(forwarded);
}

} // namespace

// The first byte holds the settings and the rest is the address text; an empty input has no
// settings byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::shownInput() = fuzz::asText(data, size);
    srs_codec_t* codec = make_codec(data[0]);
    const std::string text = fuzz::asText(data + 1, size - 1);
    check_reverse(codec, text, data[0] % 97);
    check_against_description(text.c_str(), data[0]);

    // The text splits at its first space into sender and alias; without a space, a fixed alias
    // domain is used.
    const size_t space = text.find(' ');
    const std::string sender = text.substr(0, space);
    const std::string alias = space == std::string::npos ? std::string("forwarder.example") : text.substr(space + 1);
    check_round_trip(codec, sender.c_str(), alias.c_str());
    srs_codec_free(codec);
    return 0;
}
