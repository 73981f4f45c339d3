// The filtered rewrite of a whole table (dump, filter, rebuild under one
// lock), the element filters it is used with, and the removal of a domain
// from the panel's tables.
#include "mail/map_filter.h"

#include <boost/format.hpp>

#include <cctype>
#include <iostream>

namespace vantor::mail::postfix {

namespace {

// Byte by byte in the global locale, which no program changes.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Drops what belongs to the domain: the domain itself, an address or
// catch-all in it and, with includeSubdomains, a name under it. The element
// itself is never changed, so a kept one keeps its letter case.
class NotInDomainFilter {
public:
    NotInDomainFilter(const std::string& domain, bool includeSubdomains)
        : domain(domain), includeSubdomains(includeSubdomains)
    {
    }

    bool operator()(std::string& element) const
    {
        const std::string name = lowerCase(element);
        if (!name.ends_with(domain))
            return true;
        if (name.size() == domain.size())
            return false;
        const char before = name[name.size() - domain.size() - 1];
        return !(before == '@' || (includeSubdomains && before == '.'));
    }

private:
    std::string domain;
    bool includeSubdomains;
};

void removeDomain(detail::MapFilterRun& run, const std::string& domain, bool includeSubdomains)
{
    const NotInDomainFilter inDomain(lowerCase(domain), includeSubdomains);
    filterMapRun(run, database::ElementsFilter<NotInDomainFilter>(inDomain));
}

void removeDomain(const std::string& table, const std::string& domain, bool includeSubdomains)
{
    detail::MapFilterRun run(table);
    removeDomain(run, domain, includeSubdomains);
}

} // namespace

namespace database {

bool splitDumpLine(const std::string& line, std::string& key, std::string& value)
{
    const std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos) {
        std::clog << boost::format(msg::invalidDumpLine) % line << std::endl;
        return false;
    }
    const std::size_t first = line.find_first_not_of(" \t", blank);
    if (first == std::string::npos)
        return false;
    key.assign(line, 0, blank);
    value.assign(line, first, line.find_last_not_of(" \t") + 1 - first);
    return true;
}

bool ReplaceElementFilterRef::operator()(std::string& element) const
{
    if (element == from)
        element = to;
    else if (element.size() == from.size() + 1 && element.starts_with(from) && element.back() == '/')
        element = to + '/';
    return true;
}

} // namespace database

namespace detail {

MapFilterRun::MapFilterRun(const std::string& table) : table_(table), lock_(table)
{
}

void MapFilterRun::dump(const process::Sink& sink)
{
    // A table never built yet (a fresh host) filters to an empty one.
    if (indexMissing(table_))
        return;
    PostmapRun postmap("-s", table_);
    postmap.stdinCode = process::FdDevNull;
    postmap.stdoutCode = process::FdCallback;
    postmap.stdoutSink = sink;
    checkPostfixToolStatus(postmap.run(), postmap.errors);
}

void MapFilterRun::rebuild()
{
    rewriteLocked(table_, [this](std::ostream& out) { out << kept_.str(); });
}

} // namespace detail

void removeDomainFromVirtual(const std::string& domain)
{
    removeDomain(virtualMap, domain, false);
}

bool removeDomainFromVirtualUnless(const std::string& domain, const std::function<bool()>& keep)
{
    detail::MapFilterRun run(virtualMap);
    if (keep())
        return false;
    removeDomain(run, domain, false);
    return true;
}

void removeDomainFromMaps(const std::string& domain, bool includeSubdomains)
{
    for (const char* table : {virtualMap, vmailboxMap, certsMap})
        removeDomain(table, domain, includeSubdomains);
}

void rewriteMapKeyValue(const std::string& table, const std::string& keyFrom, const std::string& keyTo,
                        const std::string& valueFrom, const std::string& valueTo)
{
    // The replacements become lines of the new source: refuse what postmap
    // would read as another record.
    checkMapRecord(keyTo, valueTo);
    using database::ReplaceElementFilterRef;
    filterMap(table, database::KeyValueFilter<ReplaceElementFilterRef, ReplaceElementFilterRef>(
                         ReplaceElementFilterRef(keyFrom, keyTo), ReplaceElementFilterRef(valueFrom, valueTo)));
}

void rewriteMapElements(const std::string& table, const std::string& from, const std::string& to)
{
    checkMapKey(to); // it may become a key
    using database::ReplaceElementFilterRef;
    filterMap(table, database::ElementsFilter<ReplaceElementFilterRef>(ReplaceElementFilterRef(from, to)));
}

} // namespace vantor::mail::postfix
