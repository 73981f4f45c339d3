// The SRS codec with a fixed secret: any address reversed, into buffers of
// the sizes the input picks; and the input read as "sender alias" forwarded
// and reversed again, which must give the sender back. The first byte picks
// the separator and the hash length, so both the table's settings and
// others are covered.
#include "fuzz_input.h"
#include "mailflow/srs_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string shown;

[[noreturn]] void fail(const char* what, const std::string& detail = {})
{
    fprintf(stderr, "srs_reverse: %s %s\n  input: %s\n", what, detail.c_str(), shown.c_str());
    abort();
}

srs_codec_t* make_codec(uint8_t settings)
{
    srs_codec_t* codec = srs_codec_new();
    if (!codec || srs_codec_add_secret(codec, "fuzz-secret-0123456789") != SRS_SUCCESS ||
        srs_codec_add_secret(codec, "an-older-secret-abcdef") != SRS_SUCCESS)
        abort();
    const char separators[] = "=-+";
    srs_codec_set_separator(codec, separators[settings % 3]);
    const int hash_length = settings / 3 % 8 == 7 ? 27 : 4 + settings / 3 % 8;
    srs_codec_set_hash_length(codec, hash_length);
    srs_codec_set_hash_min(codec, hash_length < 8 ? hash_length : 8);
    srs_codec_set_always_rewrite(codec, settings >> 7);
    return codec;
}

void check_reverse(const srs_codec_t* codec, const std::string& address, size_t small)
{
    char* whole = nullptr;
    const int result = srs_codec_reverse_alloc(codec, &whole, address.c_str());
    if (result == SRS_SUCCESS && strlen(whole) > strlen(address.c_str()))
        fail("reversed address longer than the SRS one", whole);
    if (result != SRS_SUCCESS && whole)
        fail("output set on failure");
    if (result == SRS_ESYSTEM)
        fail("system failure");

    char* buffer = static_cast<char*>(malloc(small + 1));
    buffer[small] = '\x7f';
    const int fitted = srs_codec_reverse(codec, buffer, small, address.c_str());
    if (buffer[small] != '\x7f')
        fail("written past the buffer");
    if (fitted == SRS_SUCCESS && (result != SRS_SUCCESS || strcmp(buffer, whole) != 0))
        fail("a small buffer gave another result");
    if (fitted != SRS_SUCCESS && fitted != SRS_EBUFTOOSMALL && fitted != result)
        fail("a small buffer gave another error", std::to_string(fitted) + " vs " + std::to_string(result));
    free(buffer);
    free(whole);
}

void check_round_trip(const srs_codec_t* codec, const std::string& sender, const std::string& alias)
{
    char* forwarded = nullptr;
    const int made = srs_codec_forward_alloc(codec, &forwarded, sender.c_str(), alias.c_str());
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
    const bool well_formed = host.find_first_of("=@") == std::string::npos && at != sender.c_str() &&
                             sender.find('\0') == std::string::npos;
    char* back = nullptr;
    const int result = srs_codec_reverse_alloc(codec, &back, forwarded);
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    shown = fuzz::asText(data, size);
    srs_codec_t* codec = make_codec(data[0]);
    const std::string text = fuzz::asText(data + 1, size - 1);
    check_reverse(codec, text, data[0] % 97);

    const size_t space = text.find(' ');
    const std::string sender = text.substr(0, space);
    const std::string alias = space == std::string::npos ? std::string("forwarder.example") : text.substr(space + 1);
    check_round_trip(codec, sender.c_str(), alias.c_str());
    srs_codec_free(codec);
    return 0;
}
