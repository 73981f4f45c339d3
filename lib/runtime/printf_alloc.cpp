// printf_alloc: formatting into a new heap string. Running out of memory is
// reported through print_error and ends the process with status 1.
#include "runtime/printf_alloc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"

char* printf_alloc(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        print_error(1, "Cannot allocate memory: %s", strerror(errno)); // does not return
    return text;
}
