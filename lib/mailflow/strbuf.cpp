// Growable heap strings and joined lists. The string is always terminated, so
// its allocation is strlen + 1 + the free count; failures are logged at level
// 3 and returned as -1 with errno set.
#include "mailflow/strbuf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mailflow/message_messages.h"
#include "runtime/log.h"

namespace {

// Smallest growth step, so the first allocation holds 79 characters and a terminator.
constexpr size_t STRBUF_STEP = 80;

int fail(int error)
{
    errno = error;
    log_hooks.log(LOG_ERR, vantor::mailflow::msg::systemError, std::strerror(error));
    return -1;
}

} // namespace

int strbuf_init(char** text, size_t* free_bytes)
{
    if (*text)
        return 0;
    *text = static_cast<char*>(std::malloc(STRBUF_STEP));
    if (!*text)
        return fail(ENOMEM);
    **text = '\0';
    *free_bytes = STRBUF_STEP - 1;
    return 0;
}

// Grows by the larger of the shortfall and the step: with 5 free and need 100, missing is 95, so
// 95 bytes are added and 100 become free. The current size is rebuilt as strlen + 1 + free, which
// holds only while the string has no embedded NUL.
int strbuf_reserve(char** text, size_t* free_bytes, size_t need)
{
    if (strbuf_init(text, free_bytes) < 0)
        return -1;
    if (*free_bytes >= need)
        return 0;
    const size_t missing = need - *free_bytes;
    const size_t grow = missing > STRBUF_STEP ? missing : STRBUF_STEP;
    const size_t size = std::strlen(*text) + 1 + *free_bytes;
    // Checks that size + grow fits in size_t before realloc; if it does not, the buffer is left as
    // it was.
    if (grow > SIZE_MAX - size)
        return fail(ERANGE);
    char* grown = static_cast<char*>(std::realloc(*text, size + grow));
    if (!grown)
        return fail(ENOMEM);
    *text = grown;
    *free_bytes += grow;
    return 0;
}

int strbuf_append(char** text, size_t* free_bytes, const char* addition)
{
    const size_t length = std::strlen(addition);
    if (strbuf_reserve(text, free_bytes, length) < 0)
        return -1;
    std::memcpy(*text + std::strlen(*text), addition, length + 1);
    *free_bytes -= length;
    return 0;
}

// The first vsnprintf uses up args, so the copy in again is what the retry formats from.
int strbuf_printf(char** text, size_t* free_bytes, const char* format, ...)
{
    if (strbuf_init(text, free_bytes) < 0)
        return -1;
    const size_t used = std::strlen(*text);
    va_list args;
    va_list again;
    va_start(args, format);
    va_copy(again, args);
    // The terminator's byte is not counted as free, so the room is one more.
    int length = std::vsnprintf(*text + used, *free_bytes + 1, format, args);
    va_end(args);
    // A negative length means the format failed; it skips the retry and ends in EINVAL below.
    if (length >= 0 && static_cast<size_t>(length) > *free_bytes) {
        // vsnprintf left a cut copy behind: end the string where it was.
        (*text)[used] = '\0';
        if (strbuf_reserve(text, free_bytes, static_cast<size_t>(length)) < 0) {
            va_end(again);
            return -1;
        }
        // After the reserve, free_bytes is at least length, so this second pass writes the whole
        // text.
        length = std::vsnprintf(*text + used, *free_bytes + 1, format, again);
    }
    va_end(again);
    if (length < 0)
        return fail(EINVAL);
    *free_bytes -= static_cast<size_t>(length);
    return 0;
}

ssize_t join_strings(char* buffer, size_t size, const char* const* list, const char* separator)
{
    if (!buffer)
        return -1;
    size_t total = 0;
    // Copies what still fits before the terminator but always adds the full length. With size 4
    // and "ab", ",", "cd", the buffer holds "ab," and total reaches 5.
    const auto put = [&](const char* part) {
        const size_t length = std::strlen(part);
        if (total + 1 < size) {
            const size_t room = size - 1 - total;
            std::memcpy(buffer + total, part, length < room ? length : room);
        }
        total += length;
    };
    for (size_t i = 0; list && list[i]; ++i) {
        if (i > 0 && separator)
            put(separator);
        put(list[i]);
    }
    if (size > 0)
        buffer[total < size ? total : size - 1] = '\0';
    return static_cast<ssize_t>(total);
}
