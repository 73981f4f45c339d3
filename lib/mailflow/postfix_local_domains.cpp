// Postfix's local domains, worked out from main.cf the way Postfix expands
// mydestination. Tables named in mydestination are not looked into: a domain
// that only a table lists counts as not local.
#include "mailflow/postfix_local_domains.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "mailflow/main_cf.h"
#include "mailflow/message_messages.h"
#include "runtime/log.h"

namespace msg = vantor::mailflow::msg;

namespace {

// This bounds nested expansion. A parameter that names itself, such as a = $a, expands to an empty
// string after 10 levels instead of recursing without end.
constexpr int kMaxExpansionDepth = 10;

// Letters are lowered one byte at a time in ASCII. The cast keeps bytes above 127 from reaching
// tolower as negative values.
std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

using parameters = std::map<std::string, std::string>;

std::string expand(const std::string& value, const parameters& known, int depth);

// An unknown name, or a reference found at depth 10 or deeper, gives an empty string.
std::string lookup(const std::string& name, const parameters& known, int depth)
{
    const auto found = known.find(name);
    return found == known.end() || depth >= kMaxExpansionDepth ? std::string()
                                                               : expand(found->second, known, depth + 1);
}

// $name, ${name} and $(name) replaced by their values; an unknown name by
// nothing.
std::string expand(const std::string& value, const parameters& known, int depth)
{
    std::string out;
    for (size_t i = 0; i < value.size();) {
        // A '$' at the very end of the value is kept as a literal character.
        if (value[i] != '$' || i + 1 == value.size()) {
            out += value[i++];
            continue;
        }
        size_t begin = i + 1, end;
        if (value[begin] == '{' || value[begin] == '(') {
            const char close = value[begin] == '{' ? '}' : ')';
            // With no closing brace, the name runs to the end of the value, and i lands past the
            // end, which ends the loop.
            end = value.find(close, ++begin);
            if (end == std::string::npos)
                end = value.size();
            i = end + 1;
        } else {
            end = begin;
            // A bare name is letters, digits and '_', so "$myhostname, x" stops at the comma. A
            // '$' followed by any other character names nothing and expands to an empty string.
            while (end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_'))
                ++end;
            i = end;
        }
        out += lookup(value.substr(begin, end - begin), known, depth);
    }
    return out;
}

// Postfix's own defaults: myhostname is the host name, made a domain with
// mydomain (or "localdomain") when it has no dot; mydomain is myhostname
// without its first label.
void add_defaults(parameters& known)
{
    if (!known.count("myhostname")) {
        char host[256] = "";
        // Passing sizeof host - 1 keeps the last byte of the zeroed buffer as a terminator even if
        // the name is cut short.
        gethostname(host, sizeof host - 1);
        std::string name = host;
        // A host name "mail" with no mydomain entry becomes "mail.localdomain".
        if (name.find('.') == std::string::npos)
            name += "." + (known.count("mydomain") ? known["mydomain"] : std::string("localdomain"));
        known["myhostname"] = name;
    }
    if (!known.count("mydomain")) {
        // The expanded myhostname is used, so "mail.example.com" gives "example.com", and a
        // dotless name gives "localdomain".
        const std::string host = expand(known["myhostname"], known, 0);
        const size_t dot = host.find('.');
        known["mydomain"] = dot == std::string::npos ? "localdomain" : host.substr(dot + 1);
    }
    if (!known.count("mydestination"))
        known["mydestination"] = "$myhostname, localhost.$mydomain, localhost";
}

// Only the address bytes of the given family are compared. Ports and other fields are ignored.
bool same_address(const sockaddr* address, int family, const void* wanted)
{
    if (!address || address->sa_family != family)
        return false;
    if (family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr, wanted, sizeof(in_addr)) == 0;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, wanted, sizeof(in6_addr)) == 0;
}

// [192.0.2.1] or [IPv6:2001:db8::1] naming an address of this host.
bool own_address_literal(const std::string& literal)
{
    // The brackets are stripped; contains only calls this with more than 2 characters.
    std::string text = literal.substr(1, literal.size() - 2);
    int family = AF_INET;
    // The "IPv6:" tag is matched without case, and text must be longer than 5 bytes, so a tag with
    // nothing after it stays IPv4 and fails to parse.
    if (text.size() > 5 && strncasecmp(text.c_str(), "ipv6:", 5) == 0) {
        text.erase(0, 5);
        family = AF_INET6;
    }
    // The buffer is sized for IPv6, which also holds IPv4's 4 bytes.
    unsigned char wanted[sizeof(in6_addr)];
    if (inet_pton(family, text.c_str(), wanted) != 1)
        return false;
    if (family == AF_INET && wanted[0] == 127)
        return true;
    if (family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(wanted)))
        return true;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the literal counts as not local.
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* item = list; item && !found; item = item->ifa_next)
        found = same_address(item->ifa_addr, family, wanted);
    freeifaddrs(list);
    return found;
}

} // namespace

postfix_local_domains postfix_local_domains::from_main_cf(const char* path)
{
    // Callers are C callbacks and plain functions: no exception leaves here.
    try {
        return read_local_domains(path);
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(ENOMEM));
        return postfix_local_domains();
    }
}

postfix_local_domains postfix_local_domains::read_local_domains(const char* path)
{
    std::vector<main_cf_entry> entries;
    // The return value is not checked. If main.cf is unreadable, the reader logs it, and the
    // defaults below then supply every value.
    read_main_cf(path, entries);
    parameters known;
    // A later entry replaces an earlier one with the same name, as in main.cf.
    for (main_cf_entry& entry : entries)
        known[entry.name] = std::move(entry.value);
    add_defaults(known);

    std::vector<std::string> names;
    const std::string list = expand(known["mydestination"], known, 0);
    const char* const separators = ", \t\r\n";
    // The list is split at commas and white space, so "a.com, b.com" gives two names.
    for (size_t begin = list.find_first_not_of(separators); begin != std::string::npos;) {
        const size_t end = list.find_first_of(separators, begin);
        std::string name = lower(list.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        begin = list.find_first_not_of(separators, end);
        // Tables (type:name), files and negations are beyond this reader.
        if (name.find_first_of(":/!") != std::string::npos)
            continue;
        // "example.com." is stored as "example.com", while a lone "." is kept as it is.
        if (name.size() > 1 && name.back() == '.')
            name.pop_back();
        names.push_back(std::move(name));
    }
    return postfix_local_domains(std::move(names));
}

bool postfix_local_domains::contains(const std::string& domain) const
{
    // Only a bracketed literal goes to own_address_literal. names_ holds lower-case names, and
    // domain is compared byte for byte as it is given.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
        return own_address_literal(domain);
    for (const std::string& name : names_) {
        // ".example.com" stands for the domains below example.com.
        if (name == domain || (name.size() > 1 && name[0] == '.' && domain.size() > name.size() &&
                               domain.compare(domain.size() - name.size(), name.size(), name) == 0))
            return true;
    }
    return false;
}
