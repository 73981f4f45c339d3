// A batch of lookup-table edits: applied one by one as they come (direct), or
// collected per table and applied by flush, records before deletions, tables
// in name order; and the domain-level edits built on it (domain_maps.cpp).
// Failures are those of the store's primitives; a domain, mail name or alias
// name that could not form a sound key or value throws std::invalid_argument
// before anything is changed.
#pragma once

#include "mail/map_store.h"

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantor::mail::postfix {

class MapEditor {
public:
    using Record = std::pair<std::string, std::string>;
    using RecordCache = std::map<std::string, std::list<Record>>;
    using DeletionCache = std::map<std::string, std::list<std::string>>;

    // incremental: records are added to a table, else they form its whole new
    // content. direct: every edit runs postmap at once, else flush does.
    MapEditor(bool incremental, bool direct) : incremental(incremental), direct(direct) {}

    template <class Iterator>
    void putRecords(const std::string& table, Iterator first, Iterator last);
    void putRecord(const std::string& table, const std::string& key, const std::string& value);

    template <class Iterator>
    void deleteKeys(const std::string& table, Iterator first, Iterator last);
    void deleteKey(const std::string& table, const std::string& key);

    // Applies and empties the caches. When a put throws, recordCache is kept
    // whole; when a deletion throws, only deletionCache is.
    void flush();

    // What flush would apply.
    const RecordCache& pendingRecords() const { return recordCache; }
    const DeletionCache& pendingDeletions() const { return deletionCache; }

    // Mail for unknown addresses of each domain goes to address.
    void setCatchAll(const std::vector<std::string>& domains, const std::string& address);
    // The same for the domain and its domain aliases.
    void setDomainCatchAll(const std::string& domain, const std::string& address);
    // Mail for unknown addresses of each domain is bounced by kestrow with message.
    void setBounce(const std::vector<std::string>& domains, const std::string& message);
    void setDomainBounce(const std::string& domain, const std::string& message);

    void addAdminAliases(const std::string& domain);
    void removeAdminAliases(const std::string& domain);

    // The domain record, its admin aliases and its mailboxes.
    void addDomain(const std::string& domain);
    // Takes the domain out of the tables on an editor of its own; mailbox
    // directories stay.
    static void removeDomain(const std::string& domain);
    void addOrRemoveDomain(const std::string& domain, bool remove);

    // Makes alias answer for the addresses of domain.
    void addDomainAlias(const std::string& domain, const std::string& alias);
    // The catch-all or bounce keys of the domain and its domain aliases.
    void removeDomainAliasKeys(const std::string& domain);

private:
    std::list<Record>& recordEntry(const std::string& table);
    std::list<std::string>& deletionEntry(const std::string& table);

    bool incremental;
    bool direct;
    RecordCache recordCache;
    DeletionCache deletionCache;
};

template <class Iterator>
void MapEditor::putRecords(const std::string& table, Iterator first, Iterator last)
{
    if (!direct) {
        std::list<Record>& entry = recordEntry(table);
        entry.insert(entry.end(), first, last);
    } else if (incremental) {
        updateMapRecords(table, first, last);
    } else {
        replaceMapRecords(table, first, last);
    }
}

template <class Iterator>
void MapEditor::deleteKeys(const std::string& table, Iterator first, Iterator last)
{
    if (direct) {
        deleteMapKeys(table, first, last);
    } else {
        std::list<std::string>& entry = deletionEntry(table);
        entry.insert(entry.end(), first, last);
    }
}

} // namespace vantor::mail::postfix
