// MapEditor: the non-template edits and the flush of the two caches.
#include "mail/map_editor.h"

#include <new>

namespace vantor::mail::postfix {

namespace {

template <class Cache>
typename Cache::mapped_type& cacheEntry(Cache& cache, const std::string& table)
{
    try {
        return cache[table];
    } catch (const std::bad_alloc&) {
        throw PostfixDatabaseError(msg::recordCache);
    }
}

} // namespace

std::list<MapEditor::Record>& MapEditor::recordEntry(const std::string& table)
{
    return cacheEntry(recordCache, table);
}

std::list<std::string>& MapEditor::deletionEntry(const std::string& table)
{
    return cacheEntry(deletionCache, table);
}

void MapEditor::putRecord(const std::string& table, const std::string& key, const std::string& value)
{
    const Record record(key, value);
    putRecords(table, &record, &record + 1);
}

void MapEditor::deleteKey(const std::string& table, const std::string& key)
{
    if (direct) {
        deleteMapKey(table, key);
    } else if (incremental) {
        deleteKeys(table, &key, &key + 1);
    } else {
        // The table is rewritten from the records collected for it, so the key
        // goes by not being among them; the empty put makes sure the rewrite
        // happens even when nothing was collected.
        const Record* none = nullptr;
        putRecords(table, none, none);
    }
}

void MapEditor::flush()
{
    for (const auto& [table, records] : recordCache) {
        if (incremental)
            updateMapRecords(table, records.begin(), records.end());
        else
            replaceMapRecords(table, records.begin(), records.end());
    }
    recordCache.clear();
    for (const auto& [table, keys] : deletionCache)
        deleteMapKeys(table, keys.begin(), keys.end());
    deletionCache.clear();
}

} // namespace vantor::mail::postfix
