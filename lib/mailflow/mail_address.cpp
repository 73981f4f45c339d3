// The address of a From header value, an address cut at its domain, and
// client socket addresses as text.
// Header values come from whoever wrote the message, so the From parser
// works on a fixed-size copy and refuses longer values.
#include "mailflow/mail_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "mailflow/message_messages.h"
#include "mailflow/text_copy.h"

namespace {

constexpr size_t MAX_HEADER_ADDRESS_VALUE = 501;
constexpr size_t HEADER_ADDRESS_WORK = 512;

// An odd number of backslashes directly before text[pos] escapes it.
bool is_escaped(const char* text, size_t pos)
{
    size_t backslashes = 0;
    while (backslashes < pos && text[pos - 1 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

// The index just past the close that balances the open at text[start], or 0
// when the comment is never closed.
size_t comment_end(const char* text, size_t start, char open, char close)
{
    int depth = 0;
    for (size_t i = start; text[i]; ++i) {
        if (text[i] == '\\' && text[i + 1])
            ++i;
        else if (text[i] == open)
            ++depth;
        else if (text[i] == close && --depth == 0)
            return i + 1;
    }
    return 0;
}

// Removes each balanced comment, nested ones counted and backslash escapes
// honoured, with the runs of blanks directly around it. From a comment that
// is never closed on, the text stays as it is.
void strip_comments(char* text, char open, char close, char blank)
{
    size_t out = 0;
    size_t kept = 0; // blanks before this are escaped and stay
    size_t in = 0;
    while (text[in]) {
        if (text[in] == '\\' && text[in + 1]) {
            text[out++] = text[in++];
            text[out++] = text[in++];
            kept = out;
            continue;
        }
        if (text[in] != open) {
            text[out++] = text[in++];
            continue;
        }
        const size_t end = comment_end(text, in, open, close);
        if (end == 0) {
            std::memmove(text + out, text + in, std::strlen(text + in) + 1);
            return;
        }
        while (out > kept && text[out - 1] == blank)
            --out;
        in = end;
        while (text[in] == blank)
            ++in;
    }
    text[out] = '\0';
}

void remove_char(char* text, char c)
{
    char* out = text;
    for (; *text; ++text) {
        if (*text != c)
            *out++ = *text;
    }
    *out = '\0';
}

} // namespace

char* extract_header_address(const char* value, char* buffer, size_t size)
{
    if (!value || std::strlen(value) > MAX_HEADER_ADDRESS_VALUE)
        return nullptr;
    char work[HEADER_ADDRESS_WORK];
    std::strcpy(work, value);

    const char* open = nullptr;
    for (size_t i = 0; work[i]; ++i) {
        if (work[i] == '<' && !is_escaped(work, i))
            open = work + i;
    }
    if (open) {
        for (const char* p = open + 1; *p; ++p) {
            if (*p == '>' && !is_escaped(work, static_cast<size_t>(p - work))) {
                const size_t length = static_cast<size_t>(p - open - 1);
                std::memmove(work, open + 1, length);
                work[length] = '\0';
                break;
            }
        }
    }
    strip_comments(work, '(', ')', ' ');
    remove_char(work, '"');

    if (std::strlen(work) >= size)
        return nullptr;
    std::strcpy(buffer, work);
    return buffer;
}

void split_address(char* address, char** local, char** domain)
{
    char* at = std::strrchr(address, '@');
    *local = address;
    *domain = nullptr;
    if (at) {
        *at = '\0';
        *domain = at + 1;
    }
}

char* sockaddr_to_string(const struct sockaddr* address, char* buffer, size_t size)
{
    if (!address || !buffer || size == 0)
        return nullptr;
    const void* raw = nullptr;
    switch (address->sa_family) {
    case AF_INET:
        raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        break;
    case AF_INET6:
        raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        break;
    default:
        bounded_copy(buffer, vantor::mailflow::msg::unknownFamily, size);
        return nullptr;
    }
    const socklen_t room = size > INET6_ADDRSTRLEN ? INET6_ADDRSTRLEN : static_cast<socklen_t>(size);
    return inet_ntop(address->sa_family, raw, buffer, room) ? buffer : nullptr;
}
