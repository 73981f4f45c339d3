// MD5 hex digests, used to name lock files after the paths they protect.
// Cannot fail: an OpenSSL failure yields the digest of nothing, never garbage.
#pragma once

// Writes the MD5 of prefix followed by text (each skipped when null or
// empty) into out as 32 lowercase hex digits and a NUL; out holds 33 bytes.
char* md5_hex(const char* prefix, const char* text, char* out);
