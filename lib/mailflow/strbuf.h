// Growable heap strings held as a pointer and a count of free bytes, and the
// joining of a list of texts into a fixed buffer. Failures give -1 with errno
// set and are logged at LOG_ERR.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Allocates an empty string of 80 bytes (79 free) when *text is null.
int strbuf_init(char** text, size_t* free_bytes);
// Makes at least need bytes free, growing by no less than 80 bytes at a time;
// ERANGE when the size would overflow, ENOMEM when memory runs out.
int strbuf_reserve(char** text, size_t* free_bytes, size_t need);
int strbuf_append(char** text, size_t* free_bytes, const char* addition);
int strbuf_printf(char** text, size_t* free_bytes, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The elements of the null-terminated list with separator (null for none)
// between them, cut to fit buffer and terminated; returns the length the whole
// text would have, or -1 for a null buffer.
ssize_t join_strings(char* buffer, size_t size, const char* const* list, const char* separator);
