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

// A table whose keys are patterns (regexp, pcre, cidr): Postfix asks it
// for the whole address only, never for a part of it.
bool patternTable(std::string_view table)
{
    if (table.starts_with("proxy:"))
        table.remove_prefix(6);
    const std::string_view type = table.substr(0, table.find(':'));
    return type == "regexp" || type == "pcre" || type == "cidr";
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
// in turn.
std::optional<Found> findInList(const std::string& list, const std::vector<std::string>& whole,
                                const std::vector<std::string>& parts, const SubaddressLookups& lookups)
{
    Found found;
    for (const std::string& table : postfixListWords(list)) {
        std::vector<std::string> keys = whole;
        if (!patternTable(table))
            keys.insert(keys.end(), parts.begin(), parts.end());
        const std::optional<Found> answer = lookups.find(table, keys);
        if (!answer)
            return std::nullopt;
        for (const auto& [key, value] : *answer)
            found.try_emplace(key, value);
    }
    return found;
}

// Whether the look-ups for address (internal, folded; its extension
// starting at start) end at a key without the extension.
std::optional<bool> dropsExtension(const std::string& address, size_t start, const PostfixSettings& settings,
                                   const SubaddressLookups& lookups, int hops)
{
    const size_t at = address.rfind('@');
    const std::string local = address.substr(0, at);
    const std::string domain = address.substr(at + 1);
    const std::string bare = local.substr(0, start);
    const std::optional<bool> isLocal = lookups.isLocal(domain);
    if (!isLocal)
        return std::nullopt;

    // The cleanup server's aliasing, in Postfix's order of keys.
    if (!settings.virtualAliasMaps.empty()) {
        std::vector<std::string> whole, parts;
        addForms(whole, address);
        addForms(parts, bare + "@" + domain);
        if (*isLocal) {
            addForms(parts, local);
            addForms(parts, bare);
        }
        parts.push_back("@" + domain);
        const std::optional<Found> found = findInList(settings.virtualAliasMaps, whole, parts, lookups);
        if (!found)
            return std::nullopt;
        if (holds(*found, address))
            return false;
        if (holds(*found, bare + "@" + domain))
            return true;
        if (*isLocal && holds(*found, local))
            return false;
        if (*isLocal && holds(*found, bare))
            return true;
        if (const auto alias = found->find("@" + domain); alias != found->end()) {
            // A domain alias keeps the local part, extension and all, and
            // is read again at its new domain; any other value is an
            // address of its own (a catch-all), for the whole address.
            const std::string& target = alias->second;
            if (target.size() < 2 || target[0] != '@' || target.find_first_of(", \t") != std::string::npos)
                return false;
            if (hops >= kDomainAliasHops)
                return std::nullopt;
            return dropsExtension(local + asciiLower(target), start, settings, lookups, hops + 1);
        }
    }
    // The delivery agent's look-up: the local agent's aliases by local part
    // (its users are found without the extension in any case), the virtual
    // agent's mailboxes by address.
    if (*isLocal) {
        std::vector<std::string> whole, parts;
        addForms(whole, local);
        addForms(parts, bare);
        const std::optional<Found> found = findInList(settings.aliasMaps, whole, parts, lookups);
        if (!found)
            return std::nullopt;
        return !holds(*found, local);
    }
    std::vector<std::string> whole, parts;
    addForms(whole, address);
    addForms(parts, bare + "@" + domain);
    const std::optional<Found> found = findInList(settings.virtualMailboxMaps, whole, parts, lookups);
    if (!found)
        return std::nullopt;
    return !holds(*found, address) && holds(*found, bare + "@" + domain);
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

std::optional<bool> strip_subaddress(std::string& address, const PostfixSettings& settings,
                                     const SubaddressLookups& lookups)
{
    const size_t at = address.rfind('@');
    if (at == std::string::npos)
        return false;
    const size_t start = extensionStart(std::string_view(address).substr(0, at), settings);
    if (start == std::string_view::npos)
        return false;
    const std::optional<bool> drops = dropsExtension(address, start, settings, lookups, 0);
    if (drops.value_or(false))
        address.erase(start, at - start);
    return drops;
}

} // namespace vantor::mailflow
