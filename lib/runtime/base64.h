// Base64 with the standard alphabet of RFC 4648 and '=' fill: the text form of
// stored passwords' IVs and ciphertexts and of the SRS secret. The decoder
// takes the text as it comes (characters are not validated); callers that
// need a well-formed value check what they decoded.
#pragma once

#include <cstddef>

// Writes 4 * ceil(length / 3) characters and a NUL into out; their count.
size_t base64_encode(const unsigned char* data, size_t length, char* out);
// The same into a new buffer of (length + 2) / 3 * 4 + 1 bytes; null when
// memory runs out.
char* base64_encode_alloc(const unsigned char* data, size_t length);
char* base64_encode_text(const char* text);

// Decodes the complete four-character groups of text into out; a final group
// may end in one or two '='. A trailing incomplete group is ignored. Returns
// the number of bytes written (no NUL is added).
size_t base64_decode_n(const char* text, size_t length, unsigned char* out);
size_t base64_decode(const char* text, unsigned char* out);
// Into a new buffer of ((strlen + 3) / 4) * 3 + 1 bytes, NUL-terminated, its
// byte count in *length (when length is not null); null when memory runs out.
unsigned char* base64_decode_alloc(const char* text, size_t* length);
char* base64_decode_text(const char* text);
