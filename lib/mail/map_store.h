// Postfix lookup tables edited through postmap: records are put and keys
// deleted in place, whole tables rewritten from a fresh text source. Every
// change holds the table's lock file while postmap runs; a failed run throws
// PostfixConfigurationError (put, rewrite) or PostfixDatabaseError (deletion),
// a key or value postmap would misread throws std::invalid_argument, and
// input that cannot be prepared for postmap throws SystemError.
#pragma once

#include "mail/postfix_error.h"
#include "mail/postfix_output.h"
#include "process/pipe.h"
#include "runtime/lock_file.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vantor::mail::postfix {

inline constexpr char postmapPath[] = "/usr/sbin/postmap";

// The panel's tables.
inline constexpr char virtualMap[] = "hash:/var/spool/postfix/vantor/virtual";
inline constexpr char vmailboxMap[] = "hash:/var/spool/postfix/vantor/vmailbox";
inline constexpr char aliasesMap[] = "hash:/var/spool/postfix/vantor/aliases";
inline constexpr char virtualDomainsMap[] = "hash:/var/spool/postfix/vantor/virtual_domains";
inline constexpr char certsMap[] = "hash:/var/spool/postfix/vantor/certs";
inline constexpr char sddTransportMap[] = "hash:/var/spool/postfix/vantor/sdd_transport_maps";

namespace msg {
// boost::format texts; the argument is the key.
inline constexpr char invalidKey[] = "invalid lookup table key '%1%'";
inline constexpr char invalidValue[] = "invalid lookup table value for key '%1%'";
// A SystemError: postmap's input could not be made ready.
inline constexpr char inputFailed[] = "unable to prepare the input of postmap";
// A SystemError: the rebuilt index could not take the old one's place.
inline constexpr char installFailed[] = "unable to install the rebuilt lookup table";
} // namespace msg

// The path of the table's source file, which also names its lock: the text
// after the first ':', or the whole name when it has none.
std::string mapFilePath(const std::string& table);


// postmap reads one record per line and splits it at the first blank: a key
// must be non-empty, not start a comment and hold no blank or control byte;
// a value must be non-empty and hold no line break or NUL. Otherwise
// std::invalid_argument with the texts above.
void checkMapKey(const std::string& key);
void checkMapRecord(const std::string& key, const std::string& value);

namespace detail {

// The table's lock: its lock file under /run/lock/files, waited for without limit.
class TableLock : public FileLock {
public:
    explicit TableLock(const std::string& table);
};

// True when a hash or lmdb table has no index file yet: such a table holds
// no records, though postmap would fail on it. Types whose index name we do
// not know are left to postmap.
bool indexMissing(const std::string& table);

// postmap with the given arguments and its standard error collected.
class PostmapRun : public process::Pipe {
public:
    explicit PostmapRun(const std::string& arg1, const std::string& arg2 = {}, const std::string& arg3 = {});
    PostmapRun(const PostmapRun&) = delete;
    PostmapRun& operator=(const PostmapRun&) = delete;

    std::string errors;
};

// The record line "key value\n" (or "key\n" for a deletion) appended to lines.
void appendRecordLine(std::string& lines, const std::string& key, const std::string& value);
void appendKeyLine(std::string& lines, const std::string& key);

// One postmap run under the table's lock, reading lines (never empty) as its
// whole standard input. The lines are complete in an anonymous file before
// postmap starts, so a caller killed at any moment leaves postmap either
// nothing or every line, never a cut one.
void runRecordUpdate(const std::string& table, const std::string& lines);
void runKeyDeletion(const std::string& table, const std::string& lines);
// Writes the whole new source through write, then rebuilds the index from it
// beside the old one and renames it into place (hash tables).
void runRewrite(const std::string& table, const std::function<void(std::ostream&)>& write);
// The same for a caller that already holds the table's lock.
void rewriteLocked(const std::string& table, const std::function<void(std::ostream&)>& write);

} // namespace detail

// Adds (or replaces) every pair of [first, last) in one postmap run.
template <class Iterator>
void updateMapRecords(const std::string& table, Iterator first, Iterator last)
{
    if (first == last)
        return;
    std::string lines;
    for (Iterator it = first; it != last; ++it) {
        checkMapRecord(it->first, it->second);
        detail::appendRecordLine(lines, it->first, it->second);
    }
    detail::runRecordUpdate(table, lines);
}

// The table's content becomes exactly the pairs of [first, last), also when
// the range is empty.
template <class Iterator>
void replaceMapRecords(const std::string& table, Iterator first, Iterator last)
{
    for (Iterator it = first; it != last; ++it)
        checkMapRecord(it->first, it->second);
    detail::runRewrite(table, [first, last](std::ostream& source) {
        for (Iterator it = first; it != last; ++it)
            source << it->first << ' ' << it->second << '\n';
    });
}

// Deletes every key of [first, last) in one postmap run; keys that are not in
// the table, or a table without an index yet, are nothing to delete.
template <class Iterator>
void deleteMapKeys(const std::string& table, Iterator first, Iterator last)
{
    if (first == last)
        return;
    std::string lines;
    for (Iterator it = first; it != last; ++it) {
        checkMapKey(*it);
        detail::appendKeyLine(lines, *it);
    }
    detail::runKeyDeletion(table, lines);
}

void deleteMapKey(const std::string& table, const std::string& key);

void putMapRecord(const std::string& table, const std::string& key, const std::string& value);

} // namespace vantor::mail::postfix
