// NULL-terminated arrays of heap strings. A failed append leaves the array as
// it was, so the caller can still free or keep what it has built.
#include "runtime/strarray.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

namespace {

constexpr const char SYSTEM_ERROR[] = "System error: %s\n";

size_t strarray_count(char** array)
{
    size_t n = 0;
    while (array && array[n])
        ++n;
    return n;
}

} // namespace

char** strarray_append(char** array, const char* text)
{
    // Copy before growing: once realloc has moved the array the caller's
    // pointer is stale, so nothing may fail after it.
    char* copy = text ? strdup(text) : nullptr;
    if (!copy) {
        if (!text)
            errno = EINVAL;
        log_hooks.log(LOG_ERR, SYSTEM_ERROR, std::strerror(errno));
        return nullptr;
    }
    const size_t n = strarray_count(array);
    char** grown = static_cast<char**>(std::realloc(array, (n + 3) * sizeof(char*)));
    if (!grown) {
        log_hooks.log(LOG_ERR, SYSTEM_ERROR, std::strerror(errno));
        std::free(copy);
        return nullptr;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    return grown;
}

char** strarray_split(const char* text, const char* delimiters)
{
    char* copy = text && delimiters ? strdup(text) : nullptr;
    if (!copy) {
        if (!text || !delimiters)
            errno = EINVAL;
        log_hooks.log(LOG_ERR, SYSTEM_ERROR, std::strerror(errno));
        return nullptr;
    }
    char** array = nullptr;
    char* piece = copy;
    for (;;) {
        piece += std::strspn(piece, delimiters);
        char* end = piece + std::strcspn(piece, delimiters);
        const bool last = *end == '\0';
        *end = '\0';
        char** grown = strarray_append(array, piece);
        if (!grown) {
            log_hooks.log(LOG_ERR, "Unable to add string into array");
            strarray_free(array);
            array = nullptr;
            break;
        }
        array = grown;
        if (last)
            break;
        piece = end + 1;
    }
    std::free(copy);
    return array;
}

void strarray_free(char** array)
{
    if (!array)
        return;
    for (char** p = array; *p; ++p) {
        std::free(*p);
        *p = nullptr;
    }
    std::free(array);
}
