// MD5 hex digests, used to name lock files after the paths they protect.
// Never returns a wrong name: an OpenSSL failure is reported and ends the
// process with status 1 (print_error), as a lock under no name locks nothing.
#pragma once

// Writes the MD5 of prefix followed by text (each skipped when null or
// empty) into out as 32 lowercase hex digits and a NUL; out holds 33 bytes.
char* md5_hex(const char* prefix, const char* text, char* out);
