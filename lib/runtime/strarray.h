// NULL-terminated arrays of heap strings, the list type of the mail-data
// queries. A null array is an empty one. Failures log at LOG_ERR and give null.
#pragma once

// Appends a copy of text; returns the new array (the old pointer is no
// longer valid), or null on failure, in which case the old array is
// unchanged and still the caller's.
char** strarray_append(char** array, const char* text);

// Pieces of text between runs of delimiter characters; the rest after the
// last delimiter is always a piece, so a trailing delimiter gives "".
char** strarray_split(const char* text, const char* delimiters);

void strarray_free(char** array);
