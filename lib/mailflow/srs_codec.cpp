// SRS codec: address parsing, day stamps and keyed hashes. The only process
// state is the allocator hooks and OpenSSL's HMAC method, fetched once.
#include "mailflow/srs_codec.h"

#include "runtime/secret.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The codec struct, the secret array, the work buffers and the *_alloc results all go through
// these hooks, while the secret copies themselves come from strdup and go to free.
void* (*srs_malloc)(size_t) = malloc;
void* (*srs_realloc)(void*, size_t) = realloc;
void (*srs_free)(void*) = free;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kSeparators[] = "=-+";
// Two base32 characters hold 10 bits, so day numbers run from 0 to 1023 and wrap every 1024 days.
constexpr int kDayPeriod = 1024;
// The base64 of a 20-byte digest without '=' fill.
constexpr int kHashTextMax = 27;

// Days since the epoch, reduced to the stamp's period: when = 1030 * 86400 gives 1030 % 1024 = 6.
int day_number(time_t when)
{
    return static_cast<int>((when / 86400) % kDayPeriod);
}

bool is_separator(char c)
{
    // The test on '\0' is needed because strchr also finds the terminator of kSeparators, which
    // would make a string's end count as a separator.
    return c != '\0' && strchr(kSeparators, c) != nullptr;
}

// "SRS" in any case, '0' or '1', a separator: the tag's digit, else 0.
char srs_tag(const char* address)
{
    // strncasecmp fails first on any shorter input, so address[3] and address[4] are read only
    // when three bytes precede them; "srs0=x" gives '0', while "SRS2=x" and "SRS0x" give 0.
    if (strncasecmp(address, "SRS", 3) != 0 || (address[3] != '0' && address[3] != '1') || !is_separator(address[4]))
        return 0;
    return address[3];
}

unsigned char fold(unsigned char c)
{
    // Branch-free ASCII lower-casing, so the comparison below takes the
    // same time whatever the characters are.
    const unsigned char upper = static_cast<unsigned char>(((c - 'A') & 0xff) < 26);
    // (c - 'A') & 0xff is below 26 only for 'A' to 'Z', which then get bit 5 set: 'A' (65) becomes
    // 97, 'a'. Bytes below 'A' wrap to 191 or more and pass unchanged.
    return static_cast<unsigned char>(c | (upper << 5));
}

// Equal without case over length characters, in time that depends only on
// length: a forger must not learn how many leading characters were right.
bool equal_nocase_const_time(const char* a, const char* b, size_t length)
{
    // Differences are ORed together and looked at only after the loop, so no early exit shows
    // where the first mismatch was.
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |=
            static_cast<unsigned char>(fold(static_cast<unsigned char>(a[i])) ^ fold(static_cast<unsigned char>(b[i])));
    return difference == 0;
}

EVP_MAC* hmac_method()
{
    // A function-local static is initialised once even across threads; if the fetch fails, the
    // null is kept and every hash computation returns SRS_ESYSTEM.
    static EVP_MAC* method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return method;
}

int hash_make(const srs_codec_t* codec, char* out, const char* const* texts, int count)
{
    // New hashes are made only with the first secret, and later secrets serve only to verify; a
    // null first secret counts as no secrets.
    if (codec->secretCount < 1 || codec->secrets[0] == nullptr)
        return SRS_ENOSECRETS;
    return srs_hash_compute(codec, codec->secrets[0], out, texts, count);
}

int hash_verify(const srs_codec_t* codec, const char* hash, const char* const* texts, int count)
{
    const size_t hash_length = strlen(hash);
    if (hash_length < static_cast<size_t>(codec->hashMin < 0 ? 0 : codec->hashMin))
        return SRS_EHASHTOOSHORT;
    size_t compared = hash_length;
    // Only the first hashLength characters are compared, so with hashLength 4 a presented "abcdef"
    // is checked as "abcd"; a negative hashLength compares the whole presented hash.
    if (codec->hashLength >= 0 && compared > static_cast<size_t>(codec->hashLength))
        compared = static_cast<size_t>(codec->hashLength);
    // Secrets are tried in order and the first match wins; a computation error ends the search at
    // once.
    for (int i = 0; i < codec->secretCount; ++i) {
        const char* secret = codec->secrets[i];
        // A NULL secret decodes without proving the hash (the sender
        // recovery that holds no secret).
        if (secret == nullptr)
            return SRS_SUCCESS;
        // A computed hash has at most 27 characters, so a longer comparison cannot match and this
        // secret is skipped.
        if (compared > static_cast<size_t>(kHashTextMax))
            continue;
        char computed[kHashTextMax + 1];
        const vantor::WipeOnExit wipe_computed(computed, sizeof computed);
        const int result = srs_hash_compute(codec, secret, computed, texts, count);
        if (result != SRS_SUCCESS)
            return result;
        // computed may be shorter than compared only when hashLength is
        // below it, which compared already takes into account.
        if (strlen(computed) >= compared && equal_nocase_const_time(computed, hash, compared))
            return SRS_SUCCESS;
    }
    return SRS_EHASHINVALID;
}

// Copies text into out as the result of a successful operation.
int put_result(char* buffer, size_t size, const char* format, const char* first, const char* second)
{
    const int written = snprintf(buffer, size, format, first, second);
    // snprintf returns the length it wanted to write, so a value equal to or above size means the
    // text was cut short.
    return written < 0 || static_cast<size_t>(written) >= size ? SRS_EBUFTOOSMALL : SRS_SUCCESS;
}

// Owns one block from the allocator hooks and frees it through them; release hands the block to a
// caller, who then owns it.
class HookBuffer {
public:
    explicit HookBuffer(size_t size) : data_(static_cast<char*>(srs_malloc(size))) {}
    ~HookBuffer()
    {
        if (data_ != nullptr)
            srs_free(data_);
    }
    HookBuffer(const HookBuffer&) = delete;
    HookBuffer& operator=(const HookBuffer&) = delete;
    char* get() const { return data_; }
    char* release()
    {
        char* data = data_;
        data_ = nullptr;
        return data;
    }

private:
    char* data_;
};

} // namespace

// The hooks are read at each allocation and each free, so a block taken before a change is later
// given to the new free hook.
void srs_set_allocator(void* (*malloc_hook)(size_t), void* (*realloc_hook)(void*, size_t), void (*free_hook)(void*))
{
    srs_malloc = malloc_hook;
    srs_realloc = realloc_hook;
    srs_free = free_hook;
}

void srs_codec_init(srs_codec_t* codec)
{
    // Defaults are the '=' separator, an age of 21 days, and 4-character hashes both written and
    // required, with every switch off; with no secrets, making a hash fails with SRS_ENOSECRETS
    // until one is added.
    codec->secrets = nullptr;
    codec->secretCount = 0;
    codec->separator = '=';
    codec->maxAgeDays = 21;
    codec->hashLength = 4;
    codec->hashMin = 4;
    codec->alwaysRewrite = 0;
    codec->noForward = 0;
    codec->noReverse = 0;
}

srs_codec_t* srs_codec_new()
{
    auto* codec = static_cast<srs_codec_t*>(srs_malloc(sizeof(srs_codec_t)));
    if (codec != nullptr)
        srs_codec_init(codec);
    return codec;
}

void srs_codec_free(srs_codec_t* codec)
{
    if (codec == nullptr)
        return;
    // Each secret is overwritten before it is freed, and the struct after them, so no key stays
    // readable in freed memory; null entries are skipped.
    for (int i = 0; i < codec->secretCount; ++i) {
        if (char* secret = codec->secrets[i]) {
            vantor::wipe_secret(secret, strlen(secret));
            free(secret);
        }
    }
    if (codec->secrets != nullptr)
        srs_free(codec->secrets);
    vantor::wipe_secret(codec, sizeof *codec);
    srs_free(codec);
}

int srs_codec_add_secret(srs_codec_t* codec, const char* secret)
{
    char* copy = nullptr;
    // A null secret is stored as a null entry: verification that reaches it accepts any hash, and
    // as the first entry it makes hash_make report no secrets.
    if (secret != nullptr && (copy = strdup(secret)) == nullptr)
        return SRS_ESYSTEM;
    // The array grows by one slot per call; if the hook fails, the old array and count stay as
    // they were and only the new copy is dropped.
    auto* grown =
        static_cast<char**>(srs_realloc(codec->secrets, sizeof(char*) * static_cast<size_t>(codec->secretCount + 1)));
    if (grown == nullptr) {
        free(copy);
        return SRS_ESYSTEM;
    }
    codec->secrets = grown;
    codec->secrets[codec->secretCount++] = copy;
    return SRS_SUCCESS;
}

const char* srs_codec_get_secret(const srs_codec_t* codec, int index)
{
    return index >= 0 && index < codec->secretCount ? codec->secrets[index] : nullptr;
}

int srs_codec_set_separator(srs_codec_t* codec, int separator)
{
    // The range is checked before the cast so that a value such as 317 is not cut to 61 ('=') and
    // accepted; only '=', '-' and '+' pass.
    if (separator <= 0 || separator > 255 || !is_separator(static_cast<char>(separator)))
        return SRS_ESEPARATOR;
    codec->separator = separator;
    return SRS_SUCCESS;
}

// The plain settings, one line each, read as a table.
// clang-format off
int srs_codec_get_separator(const srs_codec_t* codec) { return codec->separator; }
int srs_codec_set_max_age(srs_codec_t* codec, int days) { codec->maxAgeDays = days; return 0; }
int srs_codec_get_max_age(const srs_codec_t* codec) { return codec->maxAgeDays; }
// No range check is made here; a negative hash length makes srs_hash_compute write an empty hash.
int srs_codec_set_hash_length(srs_codec_t* codec, int length) { codec->hashLength = length; return 0; }
int srs_codec_get_hash_length(const srs_codec_t* codec) { return codec->hashLength; }
int srs_codec_set_hash_min(srs_codec_t* codec, int length) { codec->hashMin = length; return 0; }
int srs_codec_get_hash_min(const srs_codec_t* codec) { return codec->hashMin; }
int srs_codec_set_always_rewrite(srs_codec_t* codec, int flag) { codec->alwaysRewrite = flag; return 0; }
int srs_codec_get_always_rewrite(const srs_codec_t* codec) { return codec->alwaysRewrite; }
int srs_codec_set_no_forward(srs_codec_t* codec, int flag) { codec->noForward = flag; return 0; }
int srs_codec_get_no_forward(const srs_codec_t* codec) { return codec->noForward; }
int srs_codec_set_no_reverse(srs_codec_t* codec, int flag) { codec->noReverse = flag; return 0; }
int srs_codec_get_no_reverse(const srs_codec_t* codec) { return codec->noReverse; }
// clang-format on

const char* srs_codec_strerror(int code)
{
    switch (code) {
    case SRS_SUCCESS:
        return "Success";
    case SRS_NOTSRS:
        return "Not an SRS address.";
    case SRS_ENOSECRETS:
        return "No secrets in SRS configuration.";
    case SRS_ESEPARATOR:
        return "Invalid separator suggested.";
    case SRS_ENOSENDERATSIGN:
        return "No at sign in sender address";
    case SRS_EBUFTOOSMALL:
        return "Buffer too small.";
    case SRS_ENOSRS0HOST:
        return "No host in SRS0 address.";
    case SRS_ENOSRS0USER:
        return "No user in SRS0 address.";
    case SRS_ENOSRS0HASH:
        return "No hash in SRS0 address.";
    case SRS_ENOSRS0STAMP:
        return "No timestamp in SRS0 address.";
    case SRS_ENOSRS1HOST:
        return "No host in SRS1 address.";
    case SRS_ENOSRS1USER:
        return "No user in SRS1 address.";
    case SRS_ENOSRS1HASH:
        return "No hash in SRS1 address.";
    case SRS_EBADTIMESTAMPCHAR:
        return "Bad base32 character in timestamp.";
    case SRS_EHASHTOOSHORT:
        return "Hash too short in SRS address.";
    case SRS_ETIMESTAMPOUTOFDATE:
        return "Time stamp out of date.";
    case SRS_EHASHINVALID:
        return "Hash invalid in SRS address.";
    default:
        return "Unknown error in SRS library.";
    }
}

void srs_stamp_make(char* out, time_t when)
{
    const int day = day_number(when);
    // Day 6 gives kBase32[0] then kBase32[6], "AG", with the high five bits first.
    out[0] = kBase32[(day >> 5) & 31];
    out[1] = kBase32[day & 31];
    out[2] = '\0';
}

int srs_stamp_verify(const srs_codec_t* codec, const char* stamp, time_t now)
{
    // Only the stamp's value modulo the period matters: the distance from
    // the stamp to today, going forward, is (today - stamp) mod 1024. Keeping
    // the value reduced lets a stamp of any length be checked without
    // overflow and without counting up to it.
    int value = 0;
    for (const char* c = stamp; *c != '\0'; ++c) {
        // Letters are upper-cased first, so "ag" reads as "AG"; a character outside the alphabet,
        // such as '1', is rejected.
        const char* found = strchr(kBase32, toupper(static_cast<unsigned char>(*c)));
        if (found == nullptr || *found == '\0')
            return SRS_EBADTIMESTAMPCHAR;
        // Reducing at each step keeps value below 1024, so only the last two characters decide the
        // result, and a long stamp cannot overflow.
        value = ((value << 5) | static_cast<int>(found - kBase32)) % kDayPeriod;
    }
    // Adding 1024 before the last % keeps the age non-negative: today 3 and stamp 1020 give -1017
    // + 1024 = 7 days. With the default of 21, an age of 21 passes and 22 fails.
    const int age = ((day_number(now) - value) % kDayPeriod + kDayPeriod) % kDayPeriod;
    return age > codec->maxAgeDays ? SRS_ETIMESTAMPOUTOFDATE : SRS_SUCCESS;
}

int srs_hash_compute(const srs_codec_t* codec, const char* secret, char* out, const char* const* texts, int count)
{
    EVP_MAC* method = hmac_method();
    if (method == nullptr)
        return SRS_ESYSTEM;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(method);
    if (ctx == nullptr)
        return SRS_ESYSTEM;
    char digest_name[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    // The key is the whole secret string; each later step runs only while done stays true, and the
    // context is freed on every path after it was made.
    bool done = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret), strlen(secret), params) == 1;
    for (int i = 0; done && i < count; ++i) {
        // Each text is lower-cased in 256-byte pieces before it is fed in, so the hash ignores
        // case, as the comparison on verify does, and a text of any length needs only this buffer.
        unsigned char lower[256];
        const char* text = texts[i];
        size_t length = strlen(text);
        while (done && length > 0) {
            const size_t piece = length < sizeof lower ? length : sizeof lower;
            for (size_t j = 0; j < piece; ++j)
                lower[j] = fold(static_cast<unsigned char>(text[j]));
            done = EVP_MAC_update(ctx, lower, piece) == 1;
            text += piece;
            length -= piece;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    const vantor::WipeOnExit wipe_digest(digest, sizeof digest);
    size_t digest_length = 0;
    // SHA-1 yields 20 bytes, and any other length is taken as a failure because the encoding below
    // assumes exactly 20.
    done = done && EVP_MAC_final(ctx, digest, &digest_length, sizeof digest) == 1 && digest_length == 20;
    EVP_MAC_CTX_free(ctx);
    if (!done)
        return SRS_ESYSTEM;

    // base64 of the 20 bytes, no fill: 27 characters.
    char text[kHashTextMax + 2];
    const vantor::WipeOnExit wipe_text(text, sizeof text);
    int used = 0;
    // Six full 3-byte groups give 24 characters, and the last group holds only bytes 18 and 19 and
    // gives 3, for 27 in all.
    for (size_t i = 0; i < 20; i += 3) {
        const unsigned group = (unsigned{digest[i]} << 16) | (i + 1 < 20 ? unsigned{digest[i + 1]} << 8 : 0u) |
                               (i + 2 < 20 ? unsigned{digest[i + 2]} : 0u);
        text[used++] = kBase64[(group >> 18) & 63];
        text[used++] = kBase64[(group >> 12) & 63];
        if (i + 1 < 20)
            text[used++] = kBase64[(group >> 6) & 63];
        if (i + 2 < 20)
            text[used++] = kBase64[group & 63];
    }
    // out receives at most hashLength characters and a terminator, so with the default of 4 it
    // gets the first 4 of the 27; the callers here size out to kHashTextMax + 1.
    const int keep = codec->hashLength < 0 ? 0 : (codec->hashLength < used ? codec->hashLength : used);
    memcpy(out, text, static_cast<size_t>(keep));
    out[keep] = '\0';
    return SRS_SUCCESS;
}

int srs_codec_reverse(const srs_codec_t* codec, char* buffer, size_t size, const char* address)
{
    // The tag is read before the switch, so an address that is not SRS is reported as such even
    // when reversing is off.
    const char tag = srs_tag(address);
    if (tag == 0)
        return SRS_NOTSRS;
    if (codec->noReverse)
        return SRS_SWITCHED_OFF;
    const size_t length = strlen(address);
    // A reversed address is never longer than its input, so a buffer that cannot hold the input is
    // refused at once.
    if (length >= size)
        return SRS_EBUFTOOSMALL;

    HookBuffer work(length + 1);
    if (work.get() == nullptr)
        return SRS_ESYSTEM;
    memcpy(work.get(), address, length + 1);
    if (char* at = strchr(work.get(), '@'))
        *at = '\0';
    char* text = work.get() + 5;

    if (tag == '1') {
        if (*text == '\0')
            return SRS_ENOSRS1HASH;
        char* host = strchr(text, '=');
        if (host == nullptr)
            return SRS_ENOSRS1HOST;
        *host++ = '\0';
        char* rest = strchr(host, '=');
        if (rest == nullptr)
            return SRS_ENOSRS1USER;
        *rest++ = '\0';
        const char* data[] = {host, rest};
        const int verified = hash_verify(codec, text, data, 2);
        if (verified != SRS_SUCCESS)
            return verified;
        return put_result(buffer, size, "SRS0%s@%s", rest, host);
    }

    const char* hash = text;
    char* stamp = strchr(text, '=');
    if (*hash == '\0' || stamp == hash)
        return SRS_ENOSRS0HASH;
    if (stamp == nullptr)
        return SRS_ENOSRS0STAMP;
    *stamp++ = '\0';
    char* host = strchr(stamp, '=');
    if (host == nullptr)
        return SRS_ENOSRS0HOST;
    *host++ = '\0';
    char* user = strchr(host, '=');
    if (user == nullptr)
        return SRS_ENOSRS0USER;
    *user++ = '\0';
    // Age is checked before the hash, so an expired address fails as out of date even when its
    // hash is good.
    const int fresh = srs_stamp_verify(codec, stamp, time(nullptr));
    if (fresh != SRS_SUCCESS)
        return fresh;
    const char* data[] = {stamp, host, user};
    const int verified = hash_verify(codec, hash, data, 3);
    if (verified != SRS_SUCCESS)
        return verified;
    return put_result(buffer, size, "%s@%s", user, host);
}

int srs_codec_reverse_alloc(const srs_codec_t* codec, char** output, const char* address)
{
    const size_t size = strlen(address) + 1;
    HookBuffer buffer(size);
    if (buffer.get() == nullptr)
        return SRS_ESYSTEM;
    const int result = srs_codec_reverse(codec, buffer.get(), size, address);
    // Only on success does the caller get the buffer; otherwise HookBuffer frees it and *output is
    // left untouched.
    if (result == SRS_SUCCESS)
        *output = buffer.release();
    return result;
}

int srs_codec_forward(const srs_codec_t* codec, char* buffer, size_t size, const char* sender, const char* alias)
{
    if (codec->noForward)
        return SRS_SWITCHED_OFF;
    if (const char* at = strrchr(alias, '@'))
        alias = at + 1;
    const char* sender_at = strchr(sender, '@');
    if (sender_at == nullptr)
        return SRS_ENOSENDERATSIGN;
    // A sender already in the alias's domain, in any case, is returned unchanged unless
    // alwaysRewrite is set.
    if (!codec->alwaysRewrite && strcasecmp(sender_at + 1, alias) == 0) {
        if (strlen(sender) >= size)
            return SRS_EBUFTOOSMALL;
        memcpy(buffer, sender, strlen(sender) + 1);
        return SRS_SUCCESS;
    }

    HookBuffer work(strlen(sender) + 1);
    if (work.get() == nullptr)
        return SRS_ESYSTEM;
    memcpy(work.get(), sender, strlen(sender) + 1);
    char* user = work.get();
    // host is at the same offset in the copy as sender_at is in sender, and the '@' there becomes
    // a terminator, which splits user from host at the first '@'.
    char* host = user + (sender_at - sender);
    *host++ = '\0';
    const size_t hash_length = static_cast<size_t>(codec->hashLength < 0 ? 0 : codec->hashLength);
    char hash[kHashTextMax + 1];
    const char tag = srs_tag(user);
    const char separator = static_cast<char>(codec->separator);

    if (tag != 0) {
        // Forwarding an SRS address again: the result is an SRS1 address
        // that names the first forwarder and keeps its SRS0 part.
        const char* first_host = host;
        const char* rest = user + 4;
        // Re-forwarding an SRS1 keeps its first host and its SRS0 part, so the address does not
        // grow with each hop; for an SRS0 the sender's domain is the first host, and rest runs
        // from its separator on.
        if (tag == '1') {
            char* text = user + 5;
            char* text_host = strchr(text, '=');
            if (*text == '\0' || text_host == text)
                return SRS_ENOSRS1HASH;
            if (text_host == nullptr)
                return SRS_ENOSRS1HOST;
            *text_host++ = '\0';
            char* text_rest = strchr(text_host, '=');
            if (text_rest == nullptr)
                return SRS_ENOSRS1USER;
            *text_rest++ = '\0';
            first_host = text_host;
            rest = text_rest;
        }
        // 8 counts "SRS1", the separator, two '=' and '@', and the >= test leaves room for the
        // terminator; hash_length may exceed the hash actually written, which only makes the check
        // stricter.
        if (strlen(first_host) + strlen(rest) + strlen(alias) + hash_length + 8 >= size)
            return SRS_EBUFTOOSMALL;
        const char* data[] = {first_host, rest};
        const int made = hash_make(codec, hash, data, 2);
        if (made != SRS_SUCCESS)
            return made;
        const int written =
            snprintf(buffer, size, "SRS1%c%s%c%s%c%s@%s", separator, hash, '=', first_host, '=', rest, alias);
        return written < 0 || static_cast<size_t>(written) >= size ? SRS_EBUFTOOSMALL : SRS_SUCCESS;
    }

    // 11 counts "SRS0", the separator, three '=', the 2-character stamp and '@', and the >= test
    // leaves room for the terminator.
    if (strlen(user) + strlen(host) + strlen(alias) + hash_length + 11 >= size)
        return SRS_EBUFTOOSMALL;
    char stamp[3];
    srs_stamp_make(stamp, time(nullptr));
    // The stamp, host and user are hashed in the order that reverse passes them to hash_verify, so
    // a forwarded address verifies on the way back.
    const char* data[] = {stamp, host, user};
    const int made = hash_make(codec, hash, data, 3);
    if (made != SRS_SUCCESS)
        return made;
    const int written =
        snprintf(buffer, size, "SRS0%c%s%c%s%c%s%c%s@%s", separator, hash, '=', stamp, '=', host, '=', user, alias);
    return written < 0 || static_cast<size_t>(written) >= size ? SRS_EBUFTOOSMALL : SRS_SUCCESS;
}

int srs_codec_forward_alloc(const srs_codec_t* codec, char** output, const char* sender, const char* alias)
{
    // 66 spare bytes go beyond the 11 fixed characters that forward counts, so a full SRS0 or SRS1
    // result fits.
    const size_t size =
        strlen(sender) + strlen(alias) + static_cast<size_t>(codec->hashLength < 0 ? 0 : codec->hashLength) + 66;
    HookBuffer buffer(size);
    if (buffer.get() == nullptr)
        return SRS_ESYSTEM;
    const int result = srs_codec_forward(codec, buffer.get(), size, sender, alias);
    if (result == SRS_SUCCESS)
        *output = buffer.release();
    return result;
}
