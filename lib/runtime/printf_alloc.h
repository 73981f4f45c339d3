// Formatting into a new heap string; running out of memory ends the process
// with status 1, so the result is never null.
#pragma once

// Free the result with free().
char* printf_alloc(const char* format, ...) __attribute__((format(printf, 1, 2), returns_nonnull));
