// One value from a section of an INI file such as panel.ini or dsn.ini.
// A missing file is a plain null result; an unreadable one is also reported
// on standard error.
#pragma once

#include <cstddef>

// Heap copy of the value of key in section, or null. Keys outside any
// section are never found; ';' starts a comment anywhere on a line.
char* ini_get_value(const char* path, const char* section, const char* key);

// "on", "true", "yes" (any case) or "1" give 1, other text 0, a missing or
// empty value dflt.
int ini_get_bool(const char* path, const char* section, const char* key, int dflt);

// Strips white space and any ';' comment, moving the text to the start of
// line; returns the new length.
size_t ini_trim_line(char* line);
