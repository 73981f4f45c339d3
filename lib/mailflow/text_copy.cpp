// Heap copies of parts of a text and bounded copies; a failed allocation is
// logged at LOG_ERR as a system error and gives null.
#include "mailflow/text_copy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mailflow/message_messages.h"
#include "runtime/log.h"

namespace {

char* copy_span(const char* text, size_t length)
{
    char* copy = strndup(text, length);
    if (!copy)
        log_hooks.log(LOG_ERR, vantor::mailflow::msg::systemError, std::strerror(errno));
    return copy;
}

// The first character c at or after text that no backslash escapes, or the
// terminating NUL when there is none.
const char* find_unescaped(const char* text, char c)
{
    for (; *text && *text != c; ++text) {
        if (*text == '\\' && text[1])
            ++text;
    }
    return text;
}

} // namespace

char* strdup_trim(const char* text)
{
    while (*text == ' ')
        ++text;
    return strdup_rtrim(text);
}

char* strdup_rtrim(const char* text)
{
    size_t length = std::strlen(text);
    while (length > 0 && std::strchr(" \r\n", text[length - 1]))
        --length;
    return copy_span(text, length);
}

char* strdup_first_line(const char* text)
{
    const size_t length = std::strcspn(text, "\r\n");
    if (!text[length]) {
        errno = EINVAL;
        return nullptr;
    }
    return copy_span(text, length);
}

char* strndup_between(const char* text, char open, char close)
{
    const char* start = find_unescaped(text, open);
    start = *start ? start + 1 : text;
    return copy_span(start, static_cast<size_t>(find_unescaped(start, close) - start));
}

size_t bounded_copy(char* destination, const char* source, size_t size)
{
    const size_t length = std::strlen(source);
    if (size > 0) {
        const size_t n = length < size ? length : size - 1;
        std::memcpy(destination, source, n);
        destination[n] = '\0';
    }
    return length;
}
