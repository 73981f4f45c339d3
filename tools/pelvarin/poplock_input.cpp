// Checks of the post-login environment. The address is the map key and must
// be one the milter can match; the mail name ends the record's line.
#include "poplock_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace {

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

bool poplock_client_address(const char* text, char* out, size_t size)
{
    if (text == nullptr)
        return false;
    // The milter matches the text inet_ntop makes of the client's address,
    // so the key is written the same way: 2001:0DB8:0:0::1 as 2001:db8::1.
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1)
        return inet_ntop(AF_INET, &v4, out, static_cast<socklen_t>(size)) != nullptr;
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) != 1)
        return false;
    // An IPv4-mapped address ("::ffff:192.0.2.7", or any other spelling of
    // one) reaches the milter as the IPv4 address: Postfix hands the client
    // of an IPv4 socket over that way.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, out, static_cast<socklen_t>(size)) != nullptr;
    }
    return inet_ntop(AF_INET6, &v6, out, static_cast<socklen_t>(size)) != nullptr;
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
