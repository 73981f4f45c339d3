// Postfix's main.cf read the way Postfix itself reads it: a line that starts
// with white space continues the line before it, and a line whose first
// non-blank character is '#' is a comment wherever it stands, also between a
// line and its continuation. A file that cannot be opened is logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct main_cf_entry {
    std::string name;
    std::string value; // trimmed; continuation lines joined by one blank
};

// Every "name = value" of the file in file order (a later entry of a name
// overrides an earlier one, as in Postfix). false, logged, when the file
// cannot be opened.
bool read_main_cf(const char* path, std::vector<main_cf_entry>& entries);

// Parameter name of the main.cf at path: the last entry wins (a repeat is
// logged at LOG_WARNING); default_value when no entry sets it. 0, or 1 when the
// file cannot be opened or the value does not fit size bytes.
int read_main_cf_param(const char* path, const char* name, char* buffer, size_t size, const char* default_value);
