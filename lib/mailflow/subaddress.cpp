// Address extensions split off as Postfix's look-ups split them: the name
// rules of its split_addr, and the order of its address look-ups (the whole
// address, the address without its extension, for a domain of this host the
// local part with and without it, then @domain), asked of the same tables
// Postfix asks on the way from the envelope to the mailbox. A mailbox's own
// folder proves nothing: Postfix reads only its tables, and a folder may
// outlive its mailbox or come only with the first message.
#include "mailflow/subaddress.h"

#include "mailflow/address_tokens.h"
#include "mailflow/case_fold.h"

namespace vantor::mailflow {

namespace {

// Postfix's own names that no delimiter ever splits.
constexpr std::string_view kPostmaster = "postmaster";
constexpr std::string_view kMailerDaemon = "mailer-daemon";

// Domain aliases (@alias.example @example.org) followed before the
// aliasing counts as endless; Postfix bounces such mail.
constexpr int kDomainAliasHops = 16;

using Found = std::map<std::string, std::string>;

// double_bounce_sender as the folded local part would hold it.
std::string foldedName(const std::string& name, bool utf8)
{
    if (!hasNonAscii(name))
        return asciiLower(name);
    try {
        if (std::optional<std::string> folded = foldCase(name, utf8))
            return std::move(*folded);
    } catch (const CaseFoldUnavailable&) {
    }
    return asciiLower(name);
}

// A table whose keys are patterns (regexp, pcre, cidr, socketmap, tcp and
// the like): Postfix asks it for the whole address only, never for a part
// of it. A union or pipeline of tables is what its first table is.
bool patternTable(std::string_view table)
{
    if (table.starts_with("proxy:"))
        table.remove_prefix(6);
    const std::string_view type = table.substr(0, table.find(':'));
    if (type == "unionmap" || type == "pipemap") {
        const size_t open = table.find('{');
        const std::vector<std::string> members =
            open == std::string_view::npos ? std::vector<std::string>() : postfixListWords(table.substr(open + 1));
        return !members.empty() && patternTable(members.front());
    }
    return type == "regexp" || type == "pcre" || type == "cidr" || type == "socketmap" || type == "tcp" ||
           type == "randmap" || type == "fail";
}

// The forms Postfix asks a key in: quoted where the local part needs it,
// then as it is where that differs.
void addForms(std::vector<std::string>& keys, const std::string& internal)
{
    std::string external = quoteLocalPart(internal);
    if (external != internal)
        keys.push_back(std::move(external));
    keys.push_back(internal);
}

bool holds(const Found& found, const std::string& internal)
{
    return found.count(quoteLocalPart(internal)) > 0 || found.count(internal) > 0;
}

// The keys found in the tables a list parameter names, each with the value
// of the first table that holds it, as Postfix searches a list for each key
// in turn: once a table holds the whole address no later one can change
// the outcome, and is not asked.
std::optional<Found> findInList(const std::string& list, const std::vector<std::string>& whole,
                                const std::vector<std::string>& parts, const SubaddressLookups& lookups)
{
    Found found;
    for (std::string table : postfixListWords(list)) {
        std::vector<std::string> keys = whole;
        if (!patternTable(table))
            keys.insert(keys.end(), parts.begin(), parts.end());
        // The table behind proxymap is read directly: the milter runs as an
        // account that may not reach Postfix's proxymap service, and the
        // service would read the same table.
        if (table.starts_with("proxy:"))
            table.erase(0, 6);
        const std::optional<Found> answer = lookups.find(table, keys);
        if (!answer)
            return std::nullopt;
        for (const auto& [key, value] : *answer)
            found.try_emplace(key, value);
        for (const std::string& key : whole) {
            if (found.count(key))
                return found;
        }
    }
    return found;
}

// What the cleanup server's virtual aliasing makes of an address (internal,
// folded; its extension starting at start, npos for none).
enum class Aliasing { none, whole, split };

std::optional<bool> dropsExtension(const std::string& address, size_t start, const PostfixSettings& settings,
                                   const SubaddressLookups& lookups, int hops);

// Whether domain takes the local-part keys of the look-ups: $myorigin, or a
// domain the resolver takes for this host's.
std::optional<bool> localPartKeys(const std::string& domain, const PostfixSettings& settings,
                                  const SubaddressLookups& lookups)
{
    if (asciiLower(domain) == asciiLower(settings.myorigin))
        return true;
    return lookups.isLocal(domain);
}

// The aliasing, in Postfix's order of keys; a domain alias is followed to
// its target (the local part keeps its extension), where the whole reading
// starts again.
std::optional<Aliasing> aliasing(const std::string& address, size_t start, const PostfixSettings& settings,
                                 const SubaddressLookups& lookups, int hops)
{
    if (settings.virtualAliasMaps.empty())
        return Aliasing::none;
    const size_t at = address.rfind('@');
    if (at == std::string::npos)
        return Aliasing::none;
    const std::string local = address.substr(0, at);
    const std::string domain = address.substr(at + 1);
    const bool extended = start != std::string::npos;
    const std::string bare = extended ? local.substr(0, start) : local;
    const std::optional<bool> localKeys = localPartKeys(domain, settings, lookups);
    if (!localKeys)
        return std::nullopt;
    std::vector<std::string> whole, parts;
    addForms(whole, address);
    if (extended)
        addForms(parts, bare + "@" + domain);
    if (*localKeys) {
        addForms(parts, local);
        if (extended)
            addForms(parts, bare);
    }
    parts.push_back("@" + domain);
    const std::optional<Found> found = findInList(settings.virtualAliasMaps, whole, parts, lookups);
    if (!found)
        return std::nullopt;
    if (holds(*found, address))
        return Aliasing::whole;
    if (extended && holds(*found, bare + "@" + domain))
        return Aliasing::split;
    if (*localKeys && holds(*found, local))
        return Aliasing::whole;
    if (*localKeys && extended && holds(*found, bare))
        return Aliasing::split;
    const auto alias = found->find("@" + domain);
    if (alias == found->end())
        return Aliasing::none;
    // Any value but one domain is an address of its own (a catch-all), for
    // the whole address.
    const std::string& target = alias->second;
    if (!extended || target.size() < 2 || target[0] != '@' || target.find_first_of(", \t") != std::string::npos)
        return Aliasing::whole;
    if (hops >= kDomainAliasHops)
        return std::nullopt;
    const std::optional<bool> drops =
        dropsExtension(local + asciiLower(target), start, settings, lookups, hops + 1);
    if (!drops)
        return std::nullopt;
    return *drops ? Aliasing::split : Aliasing::whole;
}

// The delivery agent's look-up: the local agent's aliases by local part
// (its users are found without the extension in any case), the virtual
// agent's mailboxes by address.
std::optional<bool> deliveryDropsExtension(const std::string& address, size_t start, const PostfixSettings& settings,
                                           const SubaddressLookups& lookups)
{
    const size_t at = address.rfind('@');
    const std::string local = address.substr(0, at);
    const std::string domain = address.substr(at + 1);
    const std::string bare = local.substr(0, start);
    const std::optional<bool> isLocal = lookups.isLocal(domain);
    if (!isLocal)
        return std::nullopt;
    std::vector<std::string> whole, parts;
    if (*isLocal) {
        addForms(whole, local);
        addForms(parts, bare);
        const std::optional<Found> found = findInList(settings.aliasMaps, whole, parts, lookups);
        if (!found)
            return std::nullopt;
        return !holds(*found, local);
    }
    addForms(whole, address);
    addForms(parts, bare + "@" + domain);
    const std::optional<Found> found = findInList(settings.virtualMailboxMaps, whole, parts, lookups);
    if (!found)
        return std::nullopt;
    return !holds(*found, address) && holds(*found, bare + "@" + domain);
}

// Whether the look-ups for address (internal, folded; its extension
// starting at start) end at a key without the extension.
std::optional<bool> dropsExtension(const std::string& address, size_t start, const PostfixSettings& settings,
                                   const SubaddressLookups& lookups, int hops)
{
    const std::optional<Aliasing> aliased = aliasing(address, start, settings, lookups, hops);
    if (!aliased)
        return std::nullopt;
    if (*aliased != Aliasing::none)
        return *aliased == Aliasing::split;
    return deliveryDropsExtension(address, start, settings, lookups);
}

} // namespace

size_t extensionStart(std::string_view localPart, const PostfixSettings& settings)
{
    const std::string& delimiters = settings.recipientDelimiter;
    if (delimiters.empty())
        return std::string_view::npos;
    // The local part is folded already; these compare without case.
    const std::string local = asciiLower(localPart);
    if (local == kPostmaster || local == kMailerDaemon ||
        local == foldedName(settings.doubleBounceSender, settings.smtputf8))
        return std::string_view::npos;
    // Mailing-list names of old, kept whole where '-' would split them.
    if (delimiters.find('-') != std::string::npos && settings.ownerRequestSpecial) {
        constexpr std::string_view owner = "owner-", request = "-request";
        if (local.starts_with(owner) || (local.size() > request.size() && local.ends_with(request)))
            return std::string_view::npos;
    }
    // Postfix never leaves a name empty: "+tag" stays whole.
    const size_t start = localPart.find_first_of(delimiters);
    return start == 0 ? std::string_view::npos : start;
}

std::optional<bool> strip_subaddress(std::string& address, const std::string& aliased, const PostfixSettings& settings,
                                     const SubaddressLookups& lookups)
{
    const size_t at = address.rfind('@');
    if (at == std::string::npos)
        return false;
    const size_t start = extensionStart(std::string_view(address).substr(0, at), settings);
    if (start == std::string_view::npos)
        return false;
    std::optional<bool> drops;
    if (aliased == address) {
        drops = dropsExtension(address, start, settings, lookups, 0);
    } else {
        // Routed through a domain of this host: the aliasing saw only the
        // address before the routing. Where it found that address, the mail
        // goes where the alias says; where not, the delivery agent looks
        // up the routed one.
        const size_t aliasedAt = aliased.rfind('@');
        const size_t aliasedStart = aliasedAt == std::string::npos
                                        ? std::string::npos
                                        : extensionStart(std::string_view(aliased).substr(0, aliasedAt), settings);
        const std::optional<Aliasing> found = aliasing(aliased, aliasedStart, settings, lookups, 0);
        if (!found)
            return std::nullopt;
        drops = *found == Aliasing::none ? deliveryDropsExtension(address, start, settings, lookups)
                                         : std::optional<bool>(false);
    }
    if (drops.value_or(false))
        address.erase(start, at - start);
    return drops;
}

} // namespace vantor::mailflow
