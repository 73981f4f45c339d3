// Sender Rewriting Scheme codec: makes SRS0 and SRS1 addresses for forwarding
// and recovers the address a rewritten one stands for. All state is in the
// srs_codec_t; hashes are HMAC-SHA1 over lower-cased fields, written in
// base64 and cut to hashLength; stamps are two base32 characters of the day
// number modulo 1024. Every operation reports through its result code
// (srs_codec_strerror gives the text); nothing is logged. A memory or
// OpenSSL failure, for which the scheme has no code, gives SRS_ESYSTEM.
#pragma once

#include <cstddef>
#include <ctime>

struct srs_codec_t {
    char** secrets; // owned copies; a NULL entry accepts any hash
    int secretCount;
    int separator; // after "SRS0" / "SRS1" in made addresses: '=', '-' or '+'
    int maxAgeDays;
    int hashLength; // characters written, and at most compared
    int hashMin;    // fewest characters accepted when decoding
    int alwaysRewrite;
    int noForward;
    int noReverse;
};

inline constexpr int SRS_SUCCESS = 0;
inline constexpr int SRS_NOTSRS = 1;
inline constexpr int SRS_SWITCHED_OFF = 2;
inline constexpr int SRS_ENOSECRETS = 0x1001;
inline constexpr int SRS_ESEPARATOR = 0x1002;
inline constexpr int SRS_ENOSENDERATSIGN = 0x2001;
inline constexpr int SRS_EBUFTOOSMALL = 0x2002;
inline constexpr int SRS_ENOSRS0HOST = 0x4001;
inline constexpr int SRS_ENOSRS0USER = 0x4002;
inline constexpr int SRS_ENOSRS0HASH = 0x4003;
inline constexpr int SRS_ENOSRS0STAMP = 0x4004;
inline constexpr int SRS_ENOSRS1HOST = 0x4005;
inline constexpr int SRS_ENOSRS1USER = 0x4006;
inline constexpr int SRS_ENOSRS1HASH = 0x4007;
inline constexpr int SRS_EBADTIMESTAMPCHAR = 0x4008;
inline constexpr int SRS_EHASHTOOSHORT = 0x4009;
inline constexpr int SRS_ETIMESTAMPOUTOFDATE = 0x8001;
inline constexpr int SRS_EHASHINVALID = 0x8002;
// Out of memory or a failing OpenSSL call; has no text of its own.
inline constexpr int SRS_ESYSTEM = -1;

// Null when memory runs out.
srs_codec_t* srs_codec_new();
void srs_codec_init(srs_codec_t* codec);
// Wipes every secret before releasing it.
void srs_codec_free(srs_codec_t* codec);

// 0, or SRS_ESYSTEM when memory runs out (the list is then unchanged).
int srs_codec_add_secret(srs_codec_t* codec, const char* secret);
const char* srs_codec_get_secret(const srs_codec_t* codec, int index);
int srs_codec_set_separator(srs_codec_t* codec, int separator);
int srs_codec_get_separator(const srs_codec_t* codec);
int srs_codec_set_max_age(srs_codec_t* codec, int days);
int srs_codec_get_max_age(const srs_codec_t* codec);
int srs_codec_set_hash_length(srs_codec_t* codec, int length);
int srs_codec_get_hash_length(const srs_codec_t* codec);
int srs_codec_set_hash_min(srs_codec_t* codec, int length);
int srs_codec_get_hash_min(const srs_codec_t* codec);
int srs_codec_set_always_rewrite(srs_codec_t* codec, int flag);
int srs_codec_get_always_rewrite(const srs_codec_t* codec);
int srs_codec_set_no_forward(srs_codec_t* codec, int flag);
int srs_codec_get_no_forward(const srs_codec_t* codec);
int srs_codec_set_no_reverse(srs_codec_t* codec, int flag);
int srs_codec_get_no_reverse(const srs_codec_t* codec);

const char* srs_codec_strerror(int code);

// The address that an SRS address stands for, into buffer.
int srs_codec_reverse(const srs_codec_t* codec, char* buffer, size_t size, const char* address);
// The same into a new buffer of strlen(address) + 1 bytes, *output on success.
int srs_codec_reverse_alloc(const srs_codec_t* codec, char** output, const char* address);
// sender rewritten for forwarding from the domain of alias, into buffer.
int srs_codec_forward(const srs_codec_t* codec, char* buffer, size_t size, const char* sender, const char* alias);
int srs_codec_forward_alloc(const srs_codec_t* codec, char** output, const char* sender, const char* alias);

// Replaces the allocator of the codec record, the secret array and the
// buffers of the _alloc operations (defaults malloc, realloc, free).
void srs_set_allocator(void* (*malloc_hook)(size_t), void* (*realloc_hook)(void*, size_t), void (*free_hook)(void*));

// The building blocks, for callers that test them on their own.
// Two base32 characters of the day number of when, and a NUL (3 bytes).
void srs_stamp_make(char* out, time_t when);
// 0, SRS_EBADTIMESTAMPCHAR or SRS_ETIMESTAMPOUTOFDATE as seen at now.
int srs_stamp_verify(const srs_codec_t* codec, const char* stamp, time_t now);
// The HMAC-SHA1 of the lower-cased texts (count of them) keyed with secret,
// its first hashLength base64 characters into out (at least 28 bytes).
int srs_hash_compute(const srs_codec_t* codec, const char* secret, char* out, const char* const* texts, int count);
