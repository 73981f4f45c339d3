// Whole lookup tables rewritten through a line filter: postmap dumps every
// record, each line is dropped, kept or rewritten as it streams out, and the
// index is rebuilt from the kept lines under the table's lock. A failed dump
// or rebuild throws PostfixConfigurationError; a source that cannot be
// written throws std::ios_base::failure.
#pragma once

#include "mail/map_source.h"
#include "mail/map_store.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vantor::mail::postfix {

namespace msg {
// On std::clog for a dump line without a value; the argument is the line.
inline constexpr char invalidDumpLine[] = "invalid key/value '%1%'";
} // namespace msg

namespace database {

// Line filters and element filters are called with a text they may rewrite
// in place and answer whether it stays.

// The sink of postmap's dump: cuts the output chunks into lines and writes
// the lines the filter keeps, each followed by a newline and a flush.
template <class LineFilter>
class DataStreamFilter {
public:
    DataStreamFilter(const LineFilter& filter, std::ostream* output) : filter(filter), output(output) {}

    void operator()(const std::vector<char>& chunk)
    {
        auto begin = chunk.begin();
        for (auto newline = std::find(begin, chunk.end(), '\n'); newline != chunk.end();
             newline = std::find(begin, chunk.end(), '\n')) {
            pending.append(begin, newline);
            emit();
            begin = newline + 1;
        }
        pending.append(begin, chunk.end());
    }

    // The dump's last line, when it did not end with a newline.
    void finish()
    {
        if (!pending.empty())
            emit();
    }

private:
    void emit()
    {
        if (filter(pending))
            *output << pending << '\n' << std::flush;
        pending.clear();
    }

    LineFilter filter;
    std::ostream* output;
    std::string pending;
};

// The key and the value of a dump line; false (the line is dropped) when
// there is no value. A line without blank or tab is reported on std::clog.
bool splitDumpLine(const std::string& line, std::string& key, std::string& value);

// A value as a list of elements separated by runs of commas and white space,
// each element filtered on its own; the kept ones are joined by ", ".
template <class ElementFilter>
class ValueListFilter {
public:
    struct isListSep {
        bool operator()(char c) const { return c == ',' || std::isspace(static_cast<unsigned char>(c)); }
    };

    explicit ValueListFilter(const ElementFilter& filter) : filter(filter) {}

    // False when no element is left.
    bool operator()(std::string& value)
    {
        const isListSep sep;
        std::string result;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = start;
            while (end < value.size() && !sep(value[end]))
                ++end;
            std::string element = value.substr(start, end - start);
            if (filter(element)) {
                if (!result.empty())
                    result += ", ";
                result += element;
            }
            if (end == value.size())
                break;
            for (start = end; start < value.size() && sep(value[start]);)
                ++start;
        }
        if (result.empty())
            return false;
        value = std::move(result);
        return true;
    }

private:
    ElementFilter filter;
};

// The key and the whole value filtered as one element each.
template <class KeyFilter, class ValueFilter>
class KeyValueFilter {
public:
    KeyValueFilter(const KeyFilter& keyFilter, const ValueFilter& valueFilter)
        : keyFilter(keyFilter), valueFilter(valueFilter)
    {
    }

    bool operator()(std::string& line)
    {
        std::string key, value;
        if (!splitDumpLine(line, key, value) || !keyFilter(key) || !valueFilter(value))
            return false;
        line = key + ' ' + value;
        return true;
    }

private:
    KeyFilter keyFilter;
    ValueFilter valueFilter;
};

// The key and every element of the value filtered by the same element filter.
template <class ElementFilter>
class ElementsFilter : public KeyValueFilter<ElementFilter, ValueListFilter<ElementFilter>> {
public:
    explicit ElementsFilter(const ElementFilter& filter)
        : KeyValueFilter<ElementFilter, ValueListFilter<ElementFilter>>(filter, ValueListFilter<ElementFilter>(filter))
    {
    }
};

// Replaces an element equal to from, or to from followed by "/", by to (with
// the "/" kept); letter case counts. Never drops. Both texts must outlive
// every filter holding them.
class ReplaceElementFilterRef {
public:
    ReplaceElementFilterRef(const std::string& from, const std::string& to) : from(from), to(to) {}

    bool operator()(std::string& element) const;

private:
    const std::string& from;
    const std::string& to;
};

} // namespace database

namespace detail {

// One filtered rewrite under the table's lock, held from construction to
// destruction. The kept lines wait in memory until the rebuild: postmap
// rebuilding the index in place empties it first, and killed halfway it
// would lose every record of every domain, so the new index is built beside
// the old one and renamed over it.
class MapFilterRun {
public:
    explicit MapFilterRun(const std::string& table);

    std::ostream& source() { return kept_; }
    // "postmap -s": the table's records as text lines into sink.
    void dump(const process::Sink& sink);
    // Builds the new index from the kept lines and puts it in place.
    void rebuild();

private:
    std::string table_;
    TableLock lock_;
    std::ostringstream kept_;
};

} // namespace detail

// Rewrites the table of a run through a copy of the line filter.
template <class LineFilter>
void filterMapRun(detail::MapFilterRun& run, const LineFilter& filter)
{
    database::DataStreamFilter<LineFilter> lines(filter, &run.source());
    run.dump([&lines](const std::vector<char>& chunk) { lines(chunk); });
    lines.finish();
    run.rebuild();
}

template <class LineFilter>
void filterMap(const std::string& table, const LineFilter& filter)
{
    detail::MapFilterRun run(table);
    filterMapRun(run, filter);
}

// Drops from the virtual table every key that is the (lower-cased) domain or
// an address in it, and every such element of the values.
void removeDomainFromVirtual(const std::string& domain);
// The same unless keep, asked once the table's lock is held, answers true;
// whether the domain was removed. A writer that adds the domain's records
// under that lock after the question has been answered (the domain having
// become one to keep) writes them after the removal, never before it.
bool removeDomainFromVirtualUnless(const std::string& domain, const std::function<bool()>& keep);
// The same for the virtual, vmailbox and certs tables, in that order; with
// includeSubdomains, names ending in "." and the domain go too.
void removeDomainFromMaps(const std::string& domain, bool includeSubdomains);

// Keys equal to keyFrom become keyTo, values equal to valueFrom become
// valueTo (each also with a trailing "/").
void rewriteMapKeyValue(const std::string& table, const std::string& keyFrom, const std::string& keyTo,
                        const std::string& valueFrom, const std::string& valueTo);
// Every key and value element equal to from (or from and "/") becomes to.
void rewriteMapElements(const std::string& table, const std::string& from, const std::string& to);

} // namespace vantor::mail::postfix
