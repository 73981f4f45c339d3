// Postfix's envelope rewriting and recipient routing, redone on the token
// lists of address_tokens.h so that their outcome is Postfix's own: the
// cleanup server rewrites every envelope address in the local context, and
// the queue manager delivers to the address its resolver makes of that.
// Settings and table look-ups are taken from the host's Postfix only on the
// paths that read them, so that a plain user@domain costs no child process.
#include "mailflow/delivery_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "mail/postfix_output.h"
#include "mailflow/address_tokens.h"
#include "mailflow/case_fold.h"
#include "mailflow/message_messages.h"
#include "process/run_program.h"
#include "runtime/log.h"

namespace vantor::mailflow {

namespace {

constexpr char kPostconf[] = "/usr/sbin/postconf";
constexpr char kPostmap[] = "/usr/sbin/postmap";
// Distinct table look-ups one address may need before it counts as
// undecided: a real address routes through a local domain or two, while a
// made-up one could name a fresh spelling of a local domain at every step.
constexpr int kLookupsPerAddress = 16;
// And for all the addresses of one reader (a message): each look-up is a
// postmap run, and a message may name thousands of made-up domains.
constexpr int kLookupsPerReader = 64;
// Characters one address may have reread in routing before it counts as
// undecided: every step rereads the whole address, so a header-long one
// that routes at every character (thousands of '@' or '%') would take
// minutes, while an address of SMTP length may take every step Postfix
// allows.
constexpr size_t kRoutingWork = size_t{1} << 24;

// The parameters asked of postconf, in the order of its answer.
constexpr const char* kParameters[] = {
    "myorigin",         "myhostname",          "mydomain",         "empty_address_recipient",
    "append_at_myorigin", "append_dot_mydomain", "swap_bangpath",   "allow_percent_hack",
    "resolve_dequoted_address", "resolve_null_domain", "resolve_numeric_domain", "mydestination",
    "inet_interfaces",  "proxy_interfaces",    "inet_protocols",   "smtputf8_enable",
    "recipient_delimiter", "milter_content_timeout", "milter_command_timeout", "allow_min_user",
};
constexpr size_t kParameterCount = sizeof kParameters / sizeof kParameters[0];

// Thrown inside a reading that Postfix could not finish either; the public
// functions turn it into nullopt.
struct Undecided {};

// What the cleanup server takes for the null sender once rewritten.
constexpr char kMailerDaemon[] = "MAILER-DAEMON";

std::string trimmed(std::string_view text)
{
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// ---- the host's Postfix ----

vantor::process::RunResult runQuiet(std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    char* const emptyEnvironment[] = {nullptr};
    vantor::process::ProgramRun run;
    run.path = argv[0];
    run.argv = const_cast<char* const*>(argv.data());
    run.environment = emptyEnvironment;
    run.stdinCode = vantor::process::FdDevNull;
    run.stdoutCode = vantor::process::FdCallback;
    run.stderrCode = vantor::process::FdCallback;
    // A table someone holds locked would otherwise hold the message too.
    run.deadline = vantor::process::lookupDeadline;
    run.endWithCaller = true;
    return vantor::process::runProgram(run);
}

// The first line of a run's error output, or why it did not run, for a log.
std::string failureText(const vantor::process::RunResult& result)
{
    if (result.timedOut()) {
        char text[128];
        std::snprintf(text, sizeof text, msg::toolTimedOut,
                      static_cast<long long>(vantor::process::lookupDeadline.count()));
        return text;
    }
    if (!result.started())
        return std::strerror(result.error);
    const std::string first = result.errors.substr(0, result.errors.find('\n'));
    return escape_controls(first.empty() ? "exit status not 0" : first.c_str());
}

bool yes(const std::string& value)
{
    return strcasecmp(value.c_str(), "yes") == 0;
}

class HostPostfix final : public PostfixLookups {
public:
    const PostfixRoutingSettings* settings() override
    {
        std::call_once(read_, [this] { loaded_ = load(settings_); });
        return loaded_ ? &settings_ : nullptr;
    }

    int lookup(const std::string& table, const std::string& key) override
    {
        const vantor::process::RunResult result = runQuiet({kPostmap, "-q", key.c_str(), table.c_str()});
        if (result.started() && result.failed == vantor::process::RunStep::none) {
            switch (vantor::mail::postfix::judgePostmapQuery(result.status, result.errors)) {
            case vantor::mail::postfix::PostmapQuery::found:
                return 1;
            case vantor::mail::postfix::PostmapQuery::absent:
                return 0;
            case vantor::mail::postfix::PostmapQuery::failed:
                break;
            }
        }
        log_hooks.log(LOG_ERR, msg::tableLookupFailed, escape_controls(key.c_str()).c_str(),
                      escape_controls(table.c_str()).c_str(), failureText(result).c_str());
        return -1;
    }

private:
    static bool load(PostfixRoutingSettings& settings)
    {
        std::vector<const char*> argv = {kPostconf, "-hx"};
        argv.insert(argv.end(), std::begin(kParameters), std::end(kParameters));
        const vantor::process::RunResult result = runQuiet(argv);
        if (!result.started() || result.failed != vantor::process::RunStep::none || result.status != 0) {
            log_hooks.log(LOG_ERR, msg::settingsUnreadable, kPostconf, failureText(result).c_str());
            return false;
        }
        std::vector<std::string> values;
        for (size_t begin = 0; begin < result.output.size();) {
            const size_t end = result.output.find('\n', begin);
            if (end == std::string::npos)
                break;
            values.push_back(result.output.substr(begin, end - begin));
            begin = end + 1;
        }
        if (values.size() != kParameterCount) {
            log_hooks.log(LOG_ERR, msg::settingsUnreadable, kPostconf, msg::settingsUnexpected);
            return false;
        }
        settings.myorigin = values[0];
        settings.myhostname = values[1];
        settings.mydomain = values[2];
        settings.emptyAddressRecipient = values[3];
        settings.appendAtMyorigin = yes(values[4]);
        settings.appendDotMydomain = yes(values[5]);
        settings.swapBangpath = yes(values[6]);
        settings.percentHack = yes(values[7]);
        settings.resolveDequoted = yes(values[8]);
        settings.resolveNullDomain = yes(values[9]);
        settings.resolveNumericDomain = yes(values[10]);
        settings.mydestination = values[11];
        settings.inetInterfaces = values[12];
        settings.proxyInterfaces = values[13];
        settings.inetProtocols = values[14];
        settings.smtputf8 = yes(values[15]);
        settings.recipientDelimiter = values[16];
        settings.milterContentTimeout = values[17];
        settings.milterCommandTimeout = values[18];
        settings.allowMinUser = yes(values[19]);
        // Debian's Postfix takes myorigin from the first line of a file
        // named there.
        if (!settings.myorigin.empty() && settings.myorigin[0] == '/') {
            std::ifstream file(settings.myorigin);
            std::string line;
            if (!file || (!std::getline(file, line) && !file.eof()) || (line = trimmed(line)).empty()) {
                log_hooks.log(LOG_ERR, msg::myoriginUnreadable, settings.myorigin.c_str());
                return false;
            }
            settings.myorigin = line;
        }
        return true;
    }

    std::once_flag read_;
    bool loaded_ = false;
    PostfixRoutingSettings settings_;
};

// ---- token lists as Postfix edits them ----

constexpr int kNone = -1;

int findType(const AddressTokens& tokens, int type, size_t from = 0)
{
    for (size_t i = from; i < tokens.size(); ++i) {
        if (tokens[i].type == type)
            return static_cast<int>(i);
    }
    return kNone;
}

int rfindType(const AddressTokens& tokens, int type)
{
    for (size_t i = tokens.size(); i-- > 0;) {
        if (tokens[i].type == type)
            return static_cast<int>(i);
    }
    return kNone;
}

// Tokens added to a list take the grouping of their neighbour; added to an
// empty list they are grouped, as Postfix makes them members of the list.
void appendTokens(AddressTokens& tree, AddressTokens chain)
{
    const bool grouped = tree.empty() || tree.back().grouped;
    for (AddressToken& token : chain) {
        token.grouped = grouped;
        tree.push_back(std::move(token));
    }
}

void prependTokens(AddressTokens& tree, AddressTokens chain)
{
    const bool grouped = tree.empty() || tree.front().grouped;
    for (AddressToken& token : chain)
        token.grouped = grouped;
    tree.insert(tree.begin(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
}

AddressTokens operatorToken(int type)
{
    return AddressTokens{AddressToken{type, {}}};
}

// Keeps the tokens before at and returns the others.
AddressTokens keepBefore(AddressTokens& tree, size_t at)
{
    AddressTokens rest(std::make_move_iterator(tree.begin() + static_cast<long>(at)),
                       std::make_move_iterator(tree.end()));
    tree.resize(at);
    return rest;
}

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

bool validHostAddress(std::string_view text)
{
    return text.find(':') != std::string_view::npos ? validIpv6(text) : validIpv4(text);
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
    for (const std::string& word : listWords(asciiLower(protocols))) {
        families.ipv4 = families.ipv4 || word == "all" || word == "ipv4";
        families.ipv6 = families.ipv6 || word == "all" || word == "ipv6";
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
bool ownAddress(const sockaddr* address, const PostfixRoutingSettings& settings)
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
    const std::string interfaces = asciiLower(trimmed(settings.inetInterfaces));
    bool own;
    if (interfaces == "all")
        own = ofInterfaces(false);
    else if (interfaces == "loopback-only")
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

// Names are folded by fold, as Postfix folds the domains it matches.
template <typename Fold>
void parsePatterns(const std::string& list, bool match, std::vector<DestinationPattern>& patterns, const Fold& fold)
{
    const char* const separators = ", \t\r\n";
    size_t at = 0;
    while (true) {
        at = list.find_first_not_of(separators, at);
        if (at == std::string::npos)
            return;
        // A word ends at a separator outside braces.
        size_t end = at;
        for (int level = 0; end < list.size(); ++end) {
            const char c = list[end];
            if (c == '{')
                ++level;
            else if (level > 0 && c == '}')
                --level;
            else if (level == 0 && std::strchr(separators, c))
                break;
        }
        std::string item = list.substr(at, end - at);
        at = end;
        if (item[0] == '#')
            return; // Postfix stops at a comment too
        bool itemMatch = match;
        size_t bang = 0;
        while (bang < item.size() && item[bang] == '!') {
            itemMatch = !itemMatch;
            ++bang;
        }
        item.erase(0, bang);
        if (item.empty())
            throw Undecided(); // Postfix stops on a '!' without a pattern
        if (item[0] == '/') {
            std::ifstream file(item);
            if (!file) {
                patterns.push_back({DestinationPattern::unreadable, itemMatch, item});
                continue;
            }
            for (std::string line; std::getline(file, line);) {
                if (line.empty() || line[0] != '#')
                    parsePatterns(line, itemMatch, patterns, fold);
            }
        } else if (item[0] != '[' && item.find(':') != std::string::npos) {
            patterns.push_back({DestinationPattern::table, itemMatch, item});
        } else {
            patterns.push_back({DestinationPattern::name, itemMatch, fold(item)});
        }
    }
}

} // namespace

std::unique_ptr<PostfixLookups> hostPostfixLookups()
{
    return std::make_unique<HostPostfix>();
}

PostfixLookups& processPostfixLookups()
{
    static PostfixLookups& postfix = *hostPostfixLookups().release();
    return postfix;
}

std::string handlerAddress(std::string_view internal, bool utf8)
{
    // The null sender stays empty; quoting would make it "\"\"".
    if (internal.empty())
        return std::string();
    std::string quoted = quoteLocalPart(internal);
    try {
        if (std::optional<std::string> folded = foldCase(quoted, utf8))
            return std::move(*folded);
    } catch (const CaseFoldUnavailable&) {
    }
    return asciiLower(quoted);
}

// ---- the reader ----

struct DeliveryAddresses::Reader {
    explicit Reader(PostfixLookups& lookups) : lookups_(lookups) {}

    std::string read(std::string_view internal, bool recipient)
    {
        lookupsLeft_ = kLookupsPerAddress;
        std::string address(internal);
        if (address.empty()) {
            if (!recipient)
                return "";
            address = settings().emptyAddressRecipient;
        }
        const std::string rewritten = rewrite(address);
        if (!recipient && isMailerDaemon(rewritten))
            return "";
        return handlerForm(resolve(rewritten));
    }

    std::string readMacro(std::string_view value)
    {
        return handlerForm(unquoteLocalPart(value));
    }

    // Postfix's settings; throws Undecided.
    const PostfixRoutingSettings& postfixSettings() { return settings(); }

    // Whether the cleanup server would take the sender given for the null
    // sender: rewritten, it is MAILER-DAEMON as rewritten, in any case.
    bool namesMailerDaemon(std::string_view internal)
    {
        // Rewriting only moves the local part or adds a domain: an address
        // without the name is never that one, and costs no settings.
        const std::string folded = asciiLower(internal);
        if (folded.find(asciiLower(kMailerDaemon)) == std::string::npos)
            return false;
        return isMailerDaemon(rewrite(std::string(internal)));
    }

private:
    bool isMailerDaemon(const std::string& rewritten)
    {
        const std::string prefix = std::string(kMailerDaemon) + "@";
        if (rewritten.size() < prefix.size() || strncasecmp(rewritten.c_str(), prefix.c_str(), prefix.size()) != 0)
            return false;
        if (!daemonAddress_)
            daemonAddress_ = fold(rewrite(kMailerDaemon));
        return fold(rewritten) == *daemonAddress_;
    }

    // Text folded as Postfix's look-ups fold it; the setting that decides
    // is read only for text beyond ASCII.
    std::string fold(std::string_view text)
    {
        if (!hasNonAscii(text))
            return asciiLower(text);
        try {
            std::optional<std::string> folded = foldCase(text, settings().smtputf8);
            return folded ? std::move(*folded) : asciiLower(text);
        } catch (const CaseFoldUnavailable& unavailable) {
            // Folded in ASCII only, the address could pass its handlers by.
            log_hooks.log(LOG_ERR, msg::caseFoldUnavailable, unavailable.what());
            throw Undecided();
        }
    }

    std::string handlerForm(std::string_view internal)
    {
        return internal.empty() ? std::string() : fold(quoteLocalPart(internal));
    }

    const PostfixRoutingSettings& settings()
    {
        const PostfixRoutingSettings* settings = lookups_.settings();
        if (!settings)
            throw Undecided();
        return *settings;
    }

    // The cleanup server's rewriting in the local context: the address in
    // external form, rewritten, back in internal form.
    std::string rewrite(const std::string& internal)
    {
        AddressTokens tree = scanAddressTokens(quoteLocalPart(internal));
        // An internal "" quotes to "\"\"", so a tree is never empty here.
        rewriteTree(tree);
        return unquoteLocalPart(quoteLocalPart(internalForm(tree)));
    }

    void rewriteTree(AddressTokens& tree)
    {
        if (tree.empty())
            return;
        // An empty address stays empty; a lone '@' is one.
        if (tree.size() == 1 && tree[0].type == kTokenQuoted && tree[0].text.empty())
            return;
        if (tree.size() == 1 && tree[0].type == '@') {
            tree.clear();
            appendTokens(tree, AddressTokens{AddressToken{kTokenQuoted, {}}});
            return;
        }
        // A source route goes.
        if (tree[0].type == '@') {
            const int colon = findType(tree, ':');
            if (colon != kNone && static_cast<size_t>(colon) + 1 < tree.size())
                tree.erase(tree.begin(), tree.begin() + colon + 1);
        }
        if (rfindType(tree, '@') == kNone) {
            const int bang = findType(tree, '!');
            const int percent = rfindType(tree, '%');
            if (bang != kNone && settings().swapBangpath) {
                // domain!user becomes user@domain.
                AddressTokens rest = keepBefore(tree, static_cast<size_t>(bang));
                AddressTokens local(std::make_move_iterator(rest.begin() + 1), std::make_move_iterator(rest.end()));
                prependTokens(tree, operatorToken('@'));
                if (!local.empty())
                    prependTokens(tree, std::move(local));
            } else if (percent != kNone && settings().percentHack) {
                tree[static_cast<size_t>(percent)].type = '@';
            } else if (settings().appendAtMyorigin && !settings().myorigin.empty()) {
                appendTokens(tree, operatorToken('@'));
                appendTokens(tree, scanAddressTokens(settings().myorigin));
            }
        }
        // A domain without a dot gets .$mydomain where Postfix is told to add
        // it; an address that ends in '@' is left as it is.
        if (const int at = rfindType(tree, '@');
            at != kNone && static_cast<size_t>(at) + 1 < tree.size() &&
            findType(tree, kTokenDomainLiteral, static_cast<size_t>(at)) == kNone &&
            findType(tree, '.', static_cast<size_t>(at)) == kNone && settings().appendDotMydomain &&
            !settings().mydomain.empty()) {
            appendTokens(tree, operatorToken('.'));
            appendTokens(tree, scanAddressTokens(settings().mydomain));
        }
        dropTrailingDot(tree, false);
    }

    // A trailing dot goes, but not from "..", "@." or (in the resolver,
    // where the address must have a domain) an address without '@'.
    static void dropTrailingDot(AddressTokens& tree, bool needsDomain)
    {
        const size_t n = tree.size();
        if (n >= 2 && tree[n - 1].type == '.' && tree[n - 2].type != '.' && tree[n - 2].type != '@' &&
            (!needsDomain || rfindType(tree, '@') != kNone))
            tree.pop_back();
    }

    // Whether the local part before at could route anywhere: routing
    // operators, a quoted string that holds one, or nothing at all.
    static bool mayRoute(const AddressTokens& tree, size_t at)
    {
        if (at == 0)
            return true;
        for (size_t i = 0; i < at; ++i) {
            const int type = tree[i].type;
            if (type == '@' || type == '!' || type == '%')
                return true;
        }
        if (at == 1 && tree[0].type == kTokenQuoted)
            return tree[0].text.empty() || tree[0].text.find_first_of("@%!") != std::string::npos;
        return false;
    }

    // The queue manager's resolver: local domains are stripped and whatever
    // their local part names is followed; the address that is left.
    std::string resolve(const std::string& internal)
    {
        AddressTokens tree = scanAddressTokens(quoteLocalPart(internal));
        std::optional<AddressTokens> savedDomain;
        const size_t loopMax = internal.size() + 100;
        // Whether the loop ended at a local part with its local domain put
        // aside (to be put back), or at a whole address.
        bool domainPutAside = false;
        for (size_t loop = 0;; ++loop) {
            // Postfix gives up on an address that never settles.
            if (loop > loopMax)
                throw Undecided();
            if (loop * internal.size() > kRoutingWork) {
                log_hooks.log(LOG_ERR, msg::routingTooLong, internal.size(), loop);
                throw Undecided();
            }
            dropTrailingDot(tree, true);
            if (!tree.empty() && tree.back().type == '@' && settings().resolveNullDomain)
                tree.pop_back();
            if (const int at = rfindType(tree, '@'); at != kNone) {
                const size_t domain = static_cast<size_t>(at);
                // Where the local part cannot route anywhere, whether the
                // domain is local changes nothing: the address stays.
                if (domain + 1 < tree.size() && (!mayRoute(tree, domain) || !isLocal(internalForm(tree, domain + 1))))
                    break;
                savedDomain = keepBefore(tree, domain);
            }
            if (rfindType(tree, '@') != kNone || (rfindType(tree, '!') != kNone && settings().swapBangpath) ||
                (rfindType(tree, '%') != kNone && settings().percentHack)) {
                rewriteTree(tree);
                continue;
            }
            if (tree.size() == 1 && tree[0].type == kTokenQuoted && dequote(tree)) {
                rewriteTree(tree);
                continue;
            }
            // An empty local part stands for empty_address_recipient.
            if (tree.size() == 1 && tree[0].type == kTokenQuoted && tree[0].text.empty())
                tree.clear();
            if (tree.empty()) {
                tree = scanAddressTokens(settings().emptyAddressRecipient);
                continue;
            }
            // No domain at all: Postfix tries $myhostname.
            if (!savedDomain) {
                appendTokens(tree, operatorToken('@'));
                appendTokens(tree, scanAddressTokens(settings().myhostname));
                continue;
            }
            domainPutAside = true;
            break;
        }
        if (domainPutAside)
            appendTokens(tree, std::move(*savedDomain));
        std::string result = internalForm(tree);
        // A numeric domain is taken as an address literal where Postfix is
        // told to.
        const size_t at = result.rfind('@');
        if (at != std::string::npos && result.compare(at + 1, 1, "[") != 0 &&
            validHostAddress(std::string_view(result).substr(at + 1)) && settings().resolveNumericDomain) {
            result = result.substr(0, at + 1) + "[" + result.substr(at + 1) + "]";
        }
        return result;
    }

    // A quoted local part that holds '@' (or, where Postfix routes them,
    // '%' or '!') is opened and read again. false when it holds none.
    bool dequote(AddressTokens& tree)
    {
        std::string local = tree[0].text;
        size_t oper = local.rfind('@');
        if (oper == std::string::npos && local.find_first_of("%!") != std::string::npos) {
            const size_t percent = local.rfind('%');
            const size_t bang = local.rfind('!');
            if (percent != std::string::npos && settings().percentHack)
                oper = percent;
            else if (bang != std::string::npos && settings().swapBangpath)
                oper = bang;
        }
        if (oper == std::string::npos || !settings().resolveDequoted)
            return false;
        if (local[oper] == '%')
            local[oper] = '@';
        if (local[oper] == '@')
            local = quoteLocalPart(local);
        tree = scanAddressTokens(local);
        return true;
    }

    // mydestination's verdict on a domain (trailing dot stripped), then the
    // host's own address literals.
    bool isLocal(const std::string& given)
    {
        std::string domain = given;
        if (!domain.empty() && domain.back() == '.')
            domain.pop_back();
        if (domain.empty() || domain.back() == '.')
            return false;
        const std::string folded = fold(domain);
        if (const auto known = verdicts_.find(folded); known != verdicts_.end())
            return known->second;
        const bool local = destinationMatch(folded) || ownLiteral(domain);
        verdicts_.emplace(folded, local);
        return local;
    }

    bool destinationMatch(const std::string& folded)
    {
        if (!patterns_) {
            std::vector<DestinationPattern> patterns;
            parsePatterns(settings().mydestination, true, patterns, [this](const std::string& name) { return fold(name); });
            patterns_ = std::move(patterns);
        }
        for (const DestinationPattern& pattern : *patterns_) {
            switch (pattern.kind) {
            case DestinationPattern::name:
                if (pattern.text == folded)
                    return pattern.match;
                break;
            case DestinationPattern::unreadable:
                log_hooks.log(LOG_ERR, msg::destinationFileUnreadable, pattern.text.c_str());
                throw Undecided();
            case DestinationPattern::table:
                if (--lookupsLeft_ < 0 || --readerLookupsLeft_ < 0) {
                    log_hooks.log(LOG_ERR, msg::tooManyLookups,
                                  lookupsLeft_ < 0 ? kLookupsPerAddress : kLookupsPerReader);
                    throw Undecided();
                }
                switch (lookups_.lookup(pattern.text, folded)) {
                case 1:
                    return pattern.match;
                case 0:
                    break;
                default:
                    throw Undecided();
                }
                break;
            }
        }
        return false;
    }

    bool ownLiteral(const std::string& domain)
    {
        if (domain.size() < 2 || domain.front() != '[' || domain.back() != ']')
            return false;
        const std::optional<std::string> bare = literalAddress(std::string_view(domain).substr(1, domain.size() - 2));
        if (!bare)
            return false;
        const Families families = familiesOf(settings().inetProtocols);
        addrinfo hints{};
        hints.ai_family = lookupFamily(families);
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        // getaddrinfo reads the address as Postfix's own call does (a field
        // with a leading zero is octal).
        if (getaddrinfo(bare->c_str(), nullptr, &hints, &found) != 0)
            return false;
        const bool own = ownAddress(found->ai_addr, settings());
        freeaddrinfo(found);
        return own;
    }

    PostfixLookups& lookups_;
    std::map<std::string, bool> verdicts_;
    std::optional<std::vector<DestinationPattern>> patterns_;
    std::optional<std::string> daemonAddress_;
    int lookupsLeft_ = kLookupsPerAddress;
    int readerLookupsLeft_ = kLookupsPerReader;
};

DeliveryAddresses::DeliveryAddresses(PostfixLookups& lookups) : reader_(std::make_unique<Reader>(lookups)) {}

DeliveryAddresses::~DeliveryAddresses() = default;

std::optional<std::string> DeliveryAddresses::recipient(std::string_view internal)
{
    try {
        return reader_->read(internal, true);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<bool> DeliveryAddresses::badSyntax(std::string_view handlerForm)
{
    // Postfix's resolver tests the form of the address it ends at whether
    // or not the domain is one of the host's: a mydestination entry that is
    // no host name is bounced all the same.
    try {
        const size_t at = handlerForm.rfind('@');
        const std::string_view domain = at == std::string_view::npos ? "" : handlerForm.substr(at + 1);
        if (domain.starts_with('[')) {
            if (domain.size() < 2 || domain.back() != ']' || !literalAddress(domain.substr(1, domain.size() - 2)))
                return true;
        } else {
            // With smtputf8_enable Postfix takes no address that is not
            // UTF-8 (which the fold left as it was), and reads a domain
            // beyond ASCII through IDNA, which is left to Postfix; without
            // it, a domain beyond ASCII is no host name.
            const bool utf8 = hasNonAscii(handlerForm) && reader_->postfixSettings().smtputf8;
            if (utf8 && !validUtf8(handlerForm))
                return true;
            if (at != std::string_view::npos && (hasNonAscii(domain) ? !utf8 : !validHostname(domain)))
                return true;
        }
        // A local part that starts with '-' could pass for an option to a
        // delivery command: Postfix bounces it unless allow_min_user is set.
        if (handlerForm.substr(handlerForm.starts_with('"') ? 1 : 0).starts_with('-'))
            return !reader_->postfixSettings().allowMinUser;
        return false;
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<std::string> DeliveryAddresses::sender(std::string_view internal)
{
    try {
        return reader_->read(internal, false);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<std::string> DeliveryAddresses::recipientOfMacro(std::string_view value)
{
    try {
        return reader_->readMacro(value);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<std::string> DeliveryAddresses::senderOfMacro(std::string_view value, std::string_view given)
{
    try {
        return reader_->namesMailerDaemon(given) ? std::string() : reader_->readMacro(value);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

} // namespace vantor::mailflow
