// Mail addresses out of SMTP arguments and header values, their canonical
// form as Postfix delivers to it, and client socket addresses as text.
// Header values come from whoever wrote the message, so the From parser
// works on a fixed-size copy and refuses longer values.
#include "mailflow/mail_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mailflow/message_messages.h"
#include "mailflow/postfix_local_domains.h"
#include "mailflow/text_copy.h"
#include "runtime/heap_text.h"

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

char* clean_address(const char* text)
{
    vantor::HeapText bracketed(strndup_between(text, '<', '>'));
    if (!bracketed)
        return nullptr;
    vantor::HeapText unquoted(strndup_between(bracketed.get(), '"', '"'));
    if (!unquoted)
        return nullptr;
    return strdup_trim(unquoted.get());
}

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

namespace {

// An address as Postfix holds it inside: the local part unquoted, the domain
// as written. has_domain false: no '@' outside quotes.
struct internal_address {
    std::string local;
    std::string domain;
    bool has_domain = false;
};

// Quotes and backslashes taken out, as Postfix's internal form has them.
std::string unquote(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            out += text[++i];
        else if (text[i] != '"')
            out += text[i];
    }
    return out;
}

// Calls visit(position) for each character of text outside quotes, domain
// literals and backslash escapes, until visit returns false. false when the
// whole text was scanned and a quote was left open.
template <typename Visit>
bool scan_unquoted(const std::string& text, Visit visit)
{
    bool quoted = false;
    int bracket = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '[')
            ++bracket;
        else if (!quoted && c == ']' && bracket > 0)
            --bracket;
        else if (!quoted && !bracket && !visit(i))
            return true;
    }
    return !quoted;
}

// The last '@' outside quotes and domain literals, or npos.
size_t domain_separator(const std::string& text)
{
    size_t at = std::string::npos;
    scan_unquoted(text, [&](size_t i) {
        if (text[i] == '@')
            at = i;
        return true;
    });
    return at;
}

// Postfix strips one trailing dot, but leaves "x.." and a lone "." alone.
void strip_trailing_dot(std::string& domain)
{
    if (domain.size() > 1 && domain.back() == '.' && domain[domain.size() - 2] != '.')
        domain.pop_back();
}

void split_at(internal_address& address, size_t at, bool bang)
{
    std::string before = address.local.substr(0, at);
    std::string after = address.local.substr(at + 1);
    address.local = bang ? std::move(after) : std::move(before);
    address.domain = bang ? std::move(before) : std::move(after);
    address.has_domain = true;
    strip_trailing_dot(address.domain);
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Postfix's test for a local part that can go without quotes: atoms joined
// by single dots; 8-bit characters pass.
bool needs_quotes(const std::string& local)
{
    if (local.empty() || local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
        return true;
    for (const char c : local) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == ' ' || u < 32 || u == 127 || std::strchr("()<>@,;:\\\"[]", c))
            return true;
    }
    return false;
}

// @relay,@relay2:user@domain: Postfix ignores the route.
void strip_source_route(std::string& text)
{
    if (!text.empty() && text[0] == '@') {
        if (const size_t colon = text.find(':'); colon != std::string::npos && colon + 1 < text.size())
            text.erase(0, colon + 1);
    }
}

// Postfix's routing in a local part that has no domain, or a local one: a
// plain local part routes site!user (first '!') before user%site (last '%');
// one that needs quotes is a single word to Postfix, which it looks through
// for a last '@', then a last '%'. false when there is no route.
bool route_local_part(internal_address& address)
{
    std::string& local = address.local;
    if (needs_quotes(local)) {
        if (const size_t at = local.rfind('@'); at != std::string::npos) {
            split_at(address, at, false);
            strip_source_route(local);
            return true;
        }
    } else if (const size_t bang = local.find('!'); bang != std::string::npos) {
        split_at(address, bang, true);
        return true;
    }
    if (const size_t percent = local.rfind('%'); percent != std::string::npos) {
        split_at(address, percent, false);
        return true;
    }
    return false;
}

std::string external_form(const internal_address& address)
{
    std::string out;
    if (needs_quotes(address.local) && (address.has_domain || !address.local.empty())) {
        out += '"';
        for (const char c : address.local) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    } else {
        out = address.local;
    }
    if (address.has_domain)
        out += "@" + lower(address.domain);
    return out;
}

// Outside quotes and domain literals, a single address has no blank and
// none of the characters that make a list, a phrase or a comment; and a
// quote it opens is closed, or the rest of it would hide them.
bool single_address(const std::string& text)
{
    bool single = true;
    const bool closed = scan_unquoted(text, [&](size_t i) {
        const char c = text[i];
        single = !std::isspace(static_cast<unsigned char>(c)) && !std::strchr(",;<>()", c);
        return single;
    });
    return single && closed;
}

std::string canonical_form(const std::string& given, const postfix_local_domains& local_domains)
{
    std::string text = given;
    const size_t first = text.find_first_not_of(" \t");
    text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    strip_source_route(text);
    // A list or a display name is not this function's to take apart.
    if (!single_address(text))
        return text;
    internal_address address;
    if (const size_t at = domain_separator(text); at != std::string::npos) {
        address.local = unquote(text.substr(0, at));
        address.domain = text.substr(at + 1);
        address.has_domain = true;
        strip_trailing_dot(address.domain);
    } else {
        address.local = unquote(text);
    }
    if (address.local.empty() && !address.has_domain)
        return "";
    // An address without a domain is local (Postfix gives it $myorigin, the
    // handlers localhost.localdomain). A local domain is stripped and the
    // local part routed again, as often as it names a route: every round
    // takes at least one character out, so this ends.
    while (!address.has_domain || local_domains.contains(lower(address.domain))) {
        if (!route_local_part(address))
            break;
    }
    return external_form(address);
}

} // namespace

char* canonical_mail_address(const char* address, const postfix_local_domains& local_domains)
{
    try {
        return strdup(canonical_form(address ? address : "", local_domains).c_str());
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}
