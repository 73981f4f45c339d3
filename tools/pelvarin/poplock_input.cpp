// Checks of the post-login environment. The address is the map key and must
// be one the milter can match; the mail name ends the record's line.
#include "poplock_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr char kMappedPrefix[] = "::ffff:";
constexpr size_t kMappedPrefixLength = sizeof kMappedPrefix - 1;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_blanks(const char* text)
{
    while (is_blank(*text))
        ++text;
    return text;
}

bool is_address(int family, const char* text)
{
    unsigned char binary[sizeof(in6_addr)];
    return inet_pton(family, text, binary) == 1;
}

} // namespace

bool parse_minutes(const char* text, unsigned* minutes)
{
    if (text == nullptr)
        return false;
    const char* p = skip_blanks(text);
    if (*p == '+')
        p = skip_blanks(p + 1);
    if (*p < '0' || *p > '9')
        return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    if (*skip_blanks(p) != '\0')
        return false;
    *minutes = static_cast<unsigned>(value);
    return true;
}

const char* poplock_client_address(const char* text)
{
    if (text == nullptr)
        return nullptr;
    // The milter sees a client of an IPv4 socket by its IPv4 address.
    if (strncasecmp(text, kMappedPrefix, kMappedPrefixLength) == 0 && is_address(AF_INET, text + kMappedPrefixLength))
        return text + kMappedPrefixLength;
    if (is_address(AF_INET, text) || is_address(AF_INET6, text))
        return text;
    return nullptr;
}

bool poplock_mailname_ok(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p <= ' ' || *p == 0x7f)
            return false;
    }
    return true;
}
