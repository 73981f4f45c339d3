// Heap copies of parts of a text (trimmed, first line, between delimiters)
// and a bounded copy into a fixed buffer. A failed allocation is logged at
// LOG_ERR and gives null.
#pragma once

#include <cstddef>

// Without leading blanks (' ' only) and trailing blanks, CRs and LFs.
char* strdup_trim(const char* text);
// Without trailing blanks, CRs and LFs.
char* strdup_rtrim(const char* text);
// The text up to its first LF or CR; null with errno EINVAL when it has none.
char* strdup_first_line(const char* text);
// From after the first unescaped open character (or the start when there is
// none) to before the next unescaped close character (or the end). A
// backslash escapes the next character and stays in the copy.
char* strndup_between(const char* text, char open, char close);

// Copies at most size - 1 characters and terminates (nothing for size 0);
// returns strlen(source), so a result of size or more means the copy was cut.
size_t bounded_copy(char* destination, const char* source, size_t size);
