// Postfix's answer to "is this domain ours": mydestination's patterns (names,
// files of names, lookup tables; a leading '!' negates), then an address
// literal checked for syntax as Postfix checks it and compared with the
// host's own addresses (getifaddrs for the interfaces Postfix listens on,
// the resolver for the names inet_interfaces and proxy_interfaces list).
// Table look-ups cost a postmap run each, so they are counted; a verdict
// that needs an unreadable file or table, or more look-ups than allowed, is
// logged and left undecided rather than guessed.
#include "mailflow/local_domain.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "mailflow/message_messages.h"
#include "runtime/log.h"
#include "runtime/text_trim.h"

namespace vantor::mailflow {

namespace {

// Distinct table look-ups one address may need before it counts as
// undecided: a real address routes through a local domain or two, while a
// made-up one could name a fresh spelling of a local domain at every step.
constexpr int kLookupsPerAddress = 16;
// And for all the addresses of one reader (a message): each look-up is a
// postmap run, and a message may name thousands of made-up domains.
constexpr int kLookupsPerReader = 64;

// Postfix's test of a dotted quad: four decimal fields up to 255, and no
// first field 0 unless the whole address is zeros.
bool validIpv4(std::string_view text)
{
    int fields = 0;
    int value = 0;
    bool inField = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (!inField) {
                inField = true;
                value = 0;
                ++fields;
            }
            value = value * 10 + (c - '0');
            if (value > 255)
                return false;
        } else if (c == '.') {
            if (!inField || i + 1 == text.size())
                return false;
            if (fields == 1 && value == 0 && text.find_first_not_of("0.") != std::string_view::npos)
                return false;
            inField = false;
        } else {
            return false;
        }
    }
    return fields == 4;
}

// Postfix's test of an IPv6 address: at most eight hex fields of up to four
// digits, one "::", or an IPv4 address in the last two.
bool validIpv6(std::string_view text)
{
    int nullField = 0;
    int field = 0;
    size_t length = 0;
    for (size_t at = 0;;) {
        if (at == text.size())
            return field >= 2 && !(length == 0 && nullField != field - 1);
        const char c = text[at];
        if (c == '.')
            return field >= 2 && field <= 6 && validIpv4(text.substr(at - length));
        if (c == ':') {
            if (field == 0 && length == 0 && at + 1 < text.size() &&
                std::isalnum(static_cast<unsigned char>(text[at + 1])))
                return false;
            if (++field > 7)
                return false;
            ++at;
            length = 0;
            if (at < text.size() && text[at] == ':') {
                if (nullField > 0)
                    return false;
                nullField = field;
            }
            continue;
        }
        length = 0;
        while (at + length < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + length])))
            ++length;
        if (length == 0 || length > 4)
            return false;
        at += length;
    }
}

bool hasIpv6Prefix(std::string_view text)
{
    return text.size() >= 5 && strncasecmp(text.data(), "IPv6:", 5) == 0;
}

// A domain literal's address without its "IPv6:", when it is one.
std::optional<std::string> literalAddress(std::string_view text)
{
    if (hasIpv6Prefix(text)) {
        text.remove_prefix(5);
        return validIpv6(text) ? std::optional<std::string>(text) : std::nullopt;
    }
    return validIpv4(text) ? std::optional<std::string>(text) : std::nullopt;
}

// Postfix's test of a host name: labels of letters, digits, '_' and inner
// '-', up to 63 each, no empty label, 255 in all, not digits alone.
bool validHostname(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    size_t label = 0;
    bool numeric = true;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool last = i + 1 == name.size();
        if (std::isalnum(c) || c == '_' || c == '-') {
            if (c == '-' && (label == 0 || last || name[i + 1] == '.'))
                return false;
            if (++label > 63)
                return false;
            numeric = numeric && std::isdigit(c);
        } else if (c == '.') {
            if (label == 0 || last)
                return false;
            label = 0;
        } else {
            return false;
        }
    }
    return !numeric;
}

struct Families {
    bool ipv4 = false;
    bool ipv6 = false;
};

// The words of a list parameter of main.cf.
std::vector<std::string> listWords(const std::string& list)
{
    const char* const separators = " \t\r\n,";
    std::vector<std::string> words;
    for (size_t begin = list.find_first_not_of(separators); begin != std::string::npos;) {
        const size_t end = list.find_first_of(separators, begin);
        words.push_back(list.substr(begin, end == std::string::npos ? end : end - begin));
        begin = list.find_first_not_of(separators, end);
    }
    return words;
}

Families familiesOf(const std::string& protocols)
{
    Families families;
    for (const std::string& word : listWords(protocols)) {
        const bool all = strcasecmp(word.c_str(), "all") == 0;
        families.ipv4 = families.ipv4 || all || strcasecmp(word.c_str(), "ipv4") == 0;
        families.ipv6 = families.ipv6 || all || strcasecmp(word.c_str(), "ipv6") == 0;
    }
    return families;
}

// getaddrinfo's family for them.
int lookupFamily(const Families& families)
{
    return families.ipv4 && families.ipv6 ? AF_UNSPEC : families.ipv6 ? AF_INET6 : AF_INET;
}

bool sameAddress(const sockaddr* a, const sockaddr* b)
{
    if (!a || !b || a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, sizeof(in_addr)) == 0;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

bool isLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    return address->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

bool familyWanted(int family, const Families& families)
{
    return (family == AF_INET && families.ipv4) || (family == AF_INET6 && families.ipv6);
}

// Whether address is one the host's Postfix counts as its own: an address
// of an interface it listens on (inet_interfaces: all of them, the loopback
// ones, or those of the names listed) or one of proxy_interfaces.
bool ownAddress(const sockaddr* address, const PostfixSettings& settings)
{
    const Families families = familiesOf(settings.inetProtocols);
    const auto ofInterfaces = [&](bool loopbackOnly) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return false;
        bool found = false;
        for (const ifaddrs* item = list; item && !found; item = item->ifa_next) {
            if (!item->ifa_addr || !(item->ifa_flags & IFF_UP) || !familyWanted(item->ifa_addr->sa_family, families))
                continue;
            if (loopbackOnly && !isLoopback(item->ifa_addr))
                continue;
            found = sameAddress(item->ifa_addr, address);
        }
        freeifaddrs(list);
        return found;
    };
    const auto ofNames = [&](const std::string& names) {
        for (const std::string& name : listWords(names)) {
            addrinfo hints{};
            hints.ai_family = lookupFamily(families);
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
                continue;
            bool same = false;
            for (const addrinfo* item = found; item && !same; item = item->ai_next)
                same = sameAddress(item->ai_addr, address);
            freeaddrinfo(found);
            if (same)
                return true;
        }
        return false;
    };
    if (!families.ipv4 && !families.ipv6)
        return false;
    std::string copy = settings.inetInterfaces;
    const char* const interfaces = trim_space(copy.data());
    bool own;
    if (strcasecmp(interfaces, "all") == 0)
        own = ofInterfaces(false);
    else if (strcasecmp(interfaces, "loopback-only") == 0)
        own = ofInterfaces(true);
    else
        own = ofNames(settings.inetInterfaces);
    return own || ofNames(settings.proxyInterfaces);
}

// One pattern of mydestination: a name, a table, or a file that could not
// be read (its look-ups fail, as Postfix's do).
struct DestinationPattern {
    enum Kind { name, table, unreadable } kind;
    bool match; // false for a negated pattern
    std::string text;
};

// Names are folded by fold, as Postfix folds the domains it matches. false
// where Postfix gives up on the list too, or a name cannot be folded.
bool parsePatterns(const std::string& list, bool match, std::vector<DestinationPattern>& patterns,
                   const LocalDomains::Fold& fold)
{
    for (std::string item : postfixListWords(list)) {
        bool itemMatch = match;
        size_t bang = 0;
        while (bang < item.size() && item[bang] == '!') {
            itemMatch = !itemMatch;
            ++bang;
        }
        item.erase(0, bang);
        if (item.empty())
            return false; // Postfix stops on a '!' without a pattern
        if (item[0] == '/') {
            std::ifstream file(item);
            if (!file) {
                patterns.push_back({DestinationPattern::unreadable, itemMatch, item});
                continue;
            }
            for (std::string line; std::getline(file, line);) {
                if ((line.empty() || line[0] != '#') && !parsePatterns(line, itemMatch, patterns, fold))
                    return false;
            }
        } else if (item[0] != '[' && item.find(':') != std::string::npos) {
            patterns.push_back({DestinationPattern::table, itemMatch, item});
        } else {
            std::optional<std::string> folded = fold(item);
            if (!folded)
                return false;
            patterns.push_back({DestinationPattern::name, itemMatch, std::move(*folded)});
        }
    }
    return true;
}

// The address a domain literal names, when it is one.
std::optional<std::string> literalOf(std::string_view domain)
{
    if (domain.size() < 2 || domain.front() != '[' || domain.back() != ']')
        return std::nullopt;
    return literalAddress(domain.substr(1, domain.size() - 2));
}

} // namespace

bool validHostAddress(std::string_view text)
{
    return text.find(':') != std::string_view::npos ? validIpv6(text) : validIpv4(text);
}

bool validDomainSyntax(std::string_view domain)
{
    return !domain.empty() && domain.front() == '[' ? literalOf(domain).has_value() : validHostname(domain);
}

bool ownAddressLiteral(std::string_view domain, const PostfixSettings& settings)
{
    const std::optional<std::string> bare = literalOf(domain);
    if (!bare)
        return false;
    const Families families = familiesOf(settings.inetProtocols);
    addrinfo hints{};
    hints.ai_family = lookupFamily(families);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // getaddrinfo reads the address as Postfix's own call does (a field
    // with a leading zero is octal).
    if (getaddrinfo(bare->c_str(), nullptr, &hints, &found) != 0)
        return false;
    const bool own = ownAddress(found->ai_addr, settings);
    freeaddrinfo(found);
    return own;
}

struct LocalDomains::State {
    State(PostfixLookups& lookups, Fold fold) : lookups(lookups), fold(std::move(fold)) {}

    // mydestination's verdict on a folded domain; nullopt when undecided.
    std::optional<bool> destinationMatch(const std::string& folded)
    {
        if (!patterns) {
            const PostfixSettings* settings = lookups.settings();
            std::vector<DestinationPattern> parsed;
            if (!settings || !parsePatterns(settings->mydestination, true, parsed, fold))
                return std::nullopt;
            patterns = std::move(parsed);
        }
        for (const DestinationPattern& pattern : *patterns) {
            switch (pattern.kind) {
            case DestinationPattern::name:
                if (pattern.text == folded)
                    return pattern.match;
                break;
            case DestinationPattern::unreadable:
                log_hooks.log(LOG_ERR, msg::destinationFileUnreadable, pattern.text.c_str());
                return std::nullopt;
            case DestinationPattern::table:
                if (--lookupsLeft < 0 || --readerLookupsLeft < 0) {
                    log_hooks.log(LOG_ERR, msg::tooManyLookups,
                                  lookupsLeft < 0 ? kLookupsPerAddress : kLookupsPerReader);
                    return std::nullopt;
                }
                switch (lookups.lookup(pattern.text, folded)) {
                case 1:
                    return pattern.match;
                case 0:
                    break;
                default:
                    return std::nullopt;
                }
                break;
            }
        }
        return false;
    }

    PostfixLookups& lookups;
    Fold fold;
    std::map<std::string, bool> verdicts;
    std::optional<std::vector<DestinationPattern>> patterns;
    int lookupsLeft = kLookupsPerAddress;
    int readerLookupsLeft = kLookupsPerReader;
};

LocalDomains::LocalDomains(PostfixLookups& lookups, Fold fold)
    : state_(std::make_unique<State>(lookups, std::move(fold)))
{
}

LocalDomains::~LocalDomains() = default;

void LocalDomains::startAddress()
{
    state_->lookupsLeft = kLookupsPerAddress;
}

std::optional<bool> LocalDomains::contains(const std::string& given)
{
    std::string domain = given;
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    if (domain.empty() || domain.back() == '.')
        return false;
    const std::optional<std::string> folded = state_->fold(domain);
    if (!folded)
        return std::nullopt;
    if (const auto known = state_->verdicts.find(*folded); known != state_->verdicts.end())
        return known->second;
    std::optional<bool> local = state_->destinationMatch(*folded);
    if (!local)
        return std::nullopt;
    // Only a literal needs the interface settings; the names' verdict may
    // have come from patterns read for an earlier domain.
    if (!*local && literalOf(domain)) {
        const PostfixSettings* settings = state_->lookups.settings();
        if (!settings)
            return std::nullopt;
        local = ownAddressLiteral(domain, *settings);
    }
    state_->verdicts.emplace(*folded, *local);
    return local;
}

} // namespace vantor::mailflow
