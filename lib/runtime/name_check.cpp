// Mail name, domain name and address syntax checks; byte by byte in ASCII so
// that neither the locale nor bytes above 127 can let a name through.
#include "runtime/name_check.h"

#include <cstring>
#include <string_view>

namespace {

// Syntax checks of mail names, domain names and addresses that compare bytes against ASCII ranges,
// so neither the locale nor bytes above 127 can pass. The public functions give 0 for null and
// hand a string_view to mailname_ok or domain_ok, which checks each dot-separated piece with
// label_ok.
bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool mailname_ok(std::string_view name)
{
    if (name.empty() || name.size() > 245 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string_view::npos)
        return false;
    for (const char c : name)
        if (!is_ascii_alnum(c) && !strchr(".-_&+'", c))
            return false;
    return true;
}

bool label_ok(std::string_view label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (const char c : label)
        if (!is_ascii_alnum(c) && c != '-')
            return false;
    return true;
}

bool domain_ok(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.')
        return false;
    // Each pass checks the text before the next dot. At the last label find gives npos and substr
    // takes the rest, so "mx.example.org" checks "mx", then "example", then "org".
    for (;;) {
        const size_t dot = name.find('.');
        if (!label_ok(name.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        name.remove_prefix(dot + 1);
    }
}

} // namespace

int is_valid_mailname(const char* text)
{
    return text && mailname_ok(text);
}

int is_valid_domain_name(const char* text)
{
    return text && domain_ok(text);
}

int is_valid_email(const char* text)
{
    const char* at = text ? strchr(text, '@') : nullptr;
    // Only the first '@' splits, so "a@b@c" fails because "b@c" is not a domain.
    return at && mailname_ok(std::string_view(text, at - text)) && domain_ok(at + 1);
}
