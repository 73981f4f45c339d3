// In-place trimming and case folding of C strings.
#pragma once

void str_tolower(char* text);
// Lower-cased heap copy; null for null or when memory runs out (logged).
char* strdup_lower(const char* text);

char* rtrim_space(char* text);
char* rtrim_char(char* text, int c);
// Cuts trailing white space and returns a pointer past the leading one.
char* trim_space(char* text);
// Skips leading blanks and cuts trailing blanks, CRs and LFs; returns a
// pointer past the leading blanks.
char* trim_line(char* text);
