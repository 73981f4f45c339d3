// Line editing of shared text files under their lock files: adding lines at
// the top or the bottom, and removing lines that equal, start with, end with
// or contain given texts. Replacements go through "<path>.tmp" and rename,
// so a failed edit leaves the file as it was.
#pragma once

#include <cstdio>

// Operations of file_str and their variants.
inline constexpr int FILE_STR_ADD = 0;             // variants: FILE_STR_PREPEND, FILE_STR_APPEND
inline constexpr int FILE_STR_REMOVE = 1;          // lines equal to one of the lines
inline constexpr int FILE_STR_REMOVE_MATCHING = 2; // variants: FILE_STR_PREFIX, _SUFFIX, _CONTAINS
inline constexpr int FILE_STR_PREPEND = 0;
inline constexpr int FILE_STR_APPEND = 1;
inline constexpr int FILE_STR_PREFIX = 0;
inline constexpr int FILE_STR_SUFFIX = 1;
inline constexpr int FILE_STR_CONTAINS = 2;

// lines is NULL-terminated. 0 on success (unknown operations and variants
// change nothing and succeed), 1 on failure (reported). A kept line that
// cannot be written ends the process with status 1. An existing file keeps
// its owner and mode; a new one gets the process's owner and umask mode.
int file_str(char* path, char** lines, int operation, int variant);
int file_str_line(char* path, char* line, int operation, int variant);

// Each line, with a '\n' added where it lacks one. -1 on a short write.
int file_str_write_lines(FILE* file, char** lines);
