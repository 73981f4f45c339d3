// The four postmap runs behind every lookup-table change: incremental put,
// full rewrite, batch deletion and single deletion, each under the table's
// lock file and with postmap's standard error collected for the verdict.
// postmap reads its records from a complete file, never from a stream that
// its writer could leave cut off.
#include "mail/map_store.h"

#include "mail/map_source.h"
#include "process/fd_holder.h"
#include "runtime/exceptions.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"

#include <boost/format.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vantor::mail::postfix {

namespace {

// A deletion of keys that are not in the table exits 1 with at most harmless
// output; only a signal or a reported error fails it.
void checkDeletion(int status, const std::string& errors)
{
    const bool signalled = (status & 0x7f) != 0;
    const bool exitCodeZero = ((status >> 8) & 0xff) == 0;
    if (signalled || (!exitCodeZero && !isHarmlessPostfixOutput(errors, false)))
        throw PostfixDatabaseError(errors);
}

// postmap's standard input as a file in memory that no name reaches,
// written whole and rewound before postmap is started. Through a pipe,
// postmap would take the piece of a record that a killed writer left behind
// for a whole record and store it in place of the good one.
class PostmapInput {
public:
    explicit PostmapInput(const std::string& lines) : fd_(::memfd_create("postmap-input", MFD_CLOEXEC))
    {
        if (!fd_.isOpen())
            throwSystemError(msg::inputFailed, errno);
        if (write_all(fd_.get(), lines.data(), lines.size()) < 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
            throwSystemError(msg::inputFailed, errno);
    }

    int fd() const { return fd_.get(); }

private:
    process::FdHolder fd_;
};

// Berkeley DB creates a new database as an empty "__db.<name>" beside it
// and renames it into place. A postmap killed in between leaves that empty
// file, and every later postmap creating the table waits for its creator,
// then fails. Under the table's lock no postmap of ours is creating it.
void removeCreationLeftover(const std::string& index)
{
    const std::filesystem::path path(index);
    ::unlink((path.parent_path() / ("__db." + path.filename().string())).c_str());
}

} // namespace

std::string mapFilePath(const std::string& table)
{
    const std::size_t colon = table.find(':');
    return colon == std::string::npos ? table : table.substr(colon + 1);
}

// A blank would end the key early, a line break start another record, and a
// '#' at the start make the line a comment; postmap takes an empty key or
// value from the neighbouring lines or skips it with only a warning.
void checkMapKey(const std::string& key)
{
    const auto control = [](unsigned char c) { return c <= 0x20 || c == 0x7f; };
    if (key.empty() || key[0] == '#' || std::any_of(key.begin(), key.end(), control))
        throw std::invalid_argument((boost::format(msg::invalidKey) % key).str());
}

void checkMapRecord(const std::string& key, const std::string& value)
{
    checkMapKey(key);
    if (value.empty() || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument((boost::format(msg::invalidValue) % key).str());
}

namespace detail {

TableLock::TableLock(const std::string& table) : FileLock(mapFilePath(table), 0, 0)
{
}

PostmapRun::PostmapRun(const std::string& arg1, const std::string& arg2, const std::string& arg3)
    : Pipe(process::Process(postmapPath, arg1, arg2, arg3))
{
    stderrCode = process::FdCallback;
    stderrSink = process::collectOutput(errors);
}

void appendRecordLine(std::string& lines, const std::string& key, const std::string& value)
{
    lines.append(key).append(1, ' ').append(value).append(1, '\n');
}

void appendKeyLine(std::string& lines, const std::string& key)
{
    lines.append(key).append(1, '\n');
}

void runRecordUpdate(const std::string& table, const std::string& lines)
{
    const PostmapInput input(lines);
    TableLock lock(table);
    if (table.starts_with("hash:"))
        removeCreationLeftover(mapFilePath(table) + ".db");
    PostmapRun postmap("-r", "-i", table);
    postmap.stdinCode = input.fd();
    checkPostfixToolStatus(postmap.run(), postmap.errors);
}

bool indexMissing(const std::string& table)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> suffixes{{
        {"hash:", ".db"},
        {"lmdb:", ".lmdb"},
    }};
    for (const auto& [type, suffix] : suffixes) {
        if (!table.starts_with(type))
            continue;
        struct stat st;
        const std::string index = mapFilePath(table) + std::string(suffix);
        return ::stat(index.c_str(), &st) < 0 && errno == ENOENT;
    }
    return false;
}

// Deleting from a table that has no index yet: there is nothing to delete.
void runKeyDeletion(const std::string& table, const std::string& lines)
{
    const PostmapInput input(lines);
    TableLock lock(table);
    if (indexMissing(table))
        return;
    PostmapRun postmap("-d", "-", table);
    postmap.stdinCode = input.fd();
    checkDeletion(postmap.run(), postmap.errors);
}

namespace {

// The whole table rebuilt in place: postmap empties the index first.
void rewriteInPlace(const std::string& table, const std::string& path, const std::function<void(std::ostream&)>& write)
{
    MapSource source(path);
    write(source.stream());
    source.close();
    if (table.starts_with("hash:"))
        removeCreationLeftover(path + ".db");
    PostmapRun postmap("-r", table);
    // An LMDB table is rebuilt from no file at all, as a hash table is.
    if (table.starts_with("lmdb:"))
        ::unlink((path + ".lmdb").c_str());
    checkPostfixToolStatus(postmap.run(), postmap.errors);
}

} // namespace

void runRewrite(const std::string& table, const std::function<void(std::ostream&)>& write)
{
    TableLock lock(table);
    rewriteLocked(table, write);
}

void rewriteLocked(const std::string& table, const std::function<void(std::ostream&)>& write)
{
    const std::string path = mapFilePath(table);
    // postmap empties a hash index before it fills it again: killed halfway,
    // it would leave a table Postfix cannot open. The new index is built
    // beside the old one and renamed over it, so readers see the old table
    // or the new one. Anything but a file in the index's place is left to
    // postmap to report, as are the other table types.
    const std::string index = path + ".db";
    struct stat st;
    if (!table.starts_with("hash:") || (::lstat(index.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        rewriteInPlace(table, path, write);
        return;
    }
    // Whatever is at the source's own path (left by a run killed while
    // rebuilding in place, or planted there) goes, as when it was the
    // source: no stale records lie beside the table.
    ::unlink(path.c_str());
    // The name is fixed: only a holder of the table's lock uses it.
    const std::string building = path + ".new";
    const std::string newIndex = building + ".db";
    MapSource source(building);
    write(source.stream());
    source.close();
    ::unlink(newIndex.c_str());
    removeCreationLeftover(newIndex);
    PostmapRun postmap("-r", "hash:" + building);
    checkPostfixToolStatus(postmap.run(), postmap.errors);
    TempFile built(TempFile::adopted, AT_FDCWD, newIndex, ::open(newIndex.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The rebuilt index is a new file: it takes over the owner and mode the
    // old one was given, as postmap rebuilding in place would have kept them
    // (a table of secrets stays unreadable to others).
    const bool hadIndex = ::lstat(index.c_str(), &st) == 0;
    if (!built.isOpen() ||
        (hadIndex && (built.setOwner(st.st_uid, st.st_gid) != 0 || built.setMode(st.st_mode & 07777) != 0)) ||
        built.sync() != 0 || built.publish(index.c_str()) != 0)
        throwSystemError(msg::installFailed, errno);
    process::FdHolder folder(
        ::open(std::filesystem::path(index).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isOpen())
        ::fsync(folder.get());
}

} // namespace detail

void deleteMapKey(const std::string& table, const std::string& key)
{
    checkMapKey(key);
    // "-d -" reads the keys from standard input, so the key "-" cannot be an
    // argument.
    if (key == "-") {
        deleteMapKeys(table, &key, &key + 1);
        return;
    }
    detail::TableLock lock(table);
    if (detail::indexMissing(table))
        return;
    detail::PostmapRun postmap("-d", key, table);
    postmap.stdinCode = process::FdDevNull;
    checkDeletion(postmap.run(), postmap.errors);
}

void putMapRecord(const std::string& table, const std::string& key, const std::string& value)
{
    const std::pair<std::string, std::string> record(key, value);
    updateMapRecords(table, &record, &record + 1);
}

} // namespace vantor::mail::postfix
