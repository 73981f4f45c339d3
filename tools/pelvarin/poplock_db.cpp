// The poplock map through postmap. postmap runs from an argument vector with
// the record on its standard input, and its exit status decides the result:
// a record postmap did not store must not be reported as recorded. The map
// file must be the folder's own regular file (never a link). A new map is
// made aside, in a folder only root can enter, and given its owner and mode
// there before it takes the map's name: postmap makes it 0644, and anyone
// who opened it then could hold its lock for ever, blocking every look-up.
// A map file postmap cannot open, one that others could open, and one that
// postmap could not update in time are replaced by a new map; the new map
// keeps the records of one that others could open, when they can be read.
#include "poplock_db.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "pelvarin_messages.h"
#include "poplock_input.h"
#include "process/fd_holder.h"
#include "process/run_program.h"
#include "process/sigpipe_block.h"
#include "runtime/heap_text.h"
#include "runtime/lock_file.h"
#include "runtime/log.h"
#include "runtime/printf_alloc.h"
#include "runtime/stream_io.h"
#include "runtime/user.h"

namespace pv = vantor::pelvarin;
namespace msg = vantor::pelvarin::msg;
using vantor::process::FdHolder;

namespace {

std::string db_path()
{
    return std::string(pv::poplockDir) + "/" + pv::poplockDbName;
}

// The map file's owner and group, by their names.
struct MapOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// false (logged, as a failure to give path its owner) when a name is unknown.
bool map_owner(const std::string& path, MapOwner* owner)
{
    errno = 0;
    if (get_user_info(pv::poplockDbOwner, &owner->uid, nullptr, nullptr) != 0) {
        log_hooks.log(LOG_ERR, msg::fixOwnerFailed, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode, errno ? strerror(errno) : "no such user");
        return false;
    }
    errno = 0;
    const struct group* group = get_group(pv::poplockDbGroup);
    if (group == nullptr) {
        log_hooks.log(LOG_ERR, msg::fixOwnerFailed, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode, errno ? strerror(errno) : "no such group");
        return false;
    }
    owner->gid = group->gr_gid;
    return true;
}

// Gives path the map's owner and mode, through the open file: a link in its
// place is refused, not followed to whatever it names. -1 (logged) on failure.
int give_map_owner(const std::string& path, const MapOwner& owner)
{
    const FdHolder fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    bool done = fd.isOpen() && fstat(fd.get(), &st) == 0;
    if (done && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        done = false;
    }
    if (!done || fchown(fd.get(), owner.uid, owner.gid) != 0 || fchmod(fd.get(), pv::poplockDbMode) != 0) {
        log_hooks.log(LOG_ERR, msg::fixOwnerFailed, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode, strerror(errno));
        return -1;
    }
    return 0;
}

// The map's lock, held while postmap runs. Berkeley DB creates a table as
// an empty "__db.poplock.db" that it renames into place; a postmap killed in
// between leaves that file, and every later postmap waits for its creator
// and then fails, so no login would be recorded again. Under the lock no
// other login's postmap is creating the table and the leftover can go.
// Without the lock (its folder unusable) the record is written all the same.
class MapLock {
public:
    MapLock() : lock_((std::string(pv::poplockDir) + "/poplock").c_str())
    {
        if (lock_.held())
            unlink((std::string(pv::poplockDir) + "/__db." + pv::poplockDbName).c_str());
    }
    bool held() const { return lock_.held(); }

private:
    vantor::LockGuard lock_;
};

// postmap runs as root and opens the map by its path, following links: a
// link planted in place of poplock.db would have it write our record into
// whatever file the link names (another Postfix map, say), or create one.
// Only root may add entries to the map's folder, so what is checked here
// stays so until postmap opens it. -1 (logged) to refuse, 0 to go on, with
// *exists telling whether there is a map file to open.
int check_map_file(bool* exists, struct stat* file = nullptr)
{
    *exists = false;
    struct stat st;
    if (lstat(pv::poplockDir, &st) == 0) {
        const bool othersWrite = (st.st_uid != 0 && (st.st_mode & S_IWUSR)) || (st.st_mode & (S_IWGRP | S_IWOTH));
        if (!S_ISDIR(st.st_mode) || othersWrite) {
            log_hooks.log(LOG_ERR, msg::unsafeDir, pv::poplockDir);
            return -1;
        }
    } else if (errno != ENOENT) {
        log_hooks.log(LOG_ERR, msg::examineFailed, pv::poplockDir, strerror(errno));
        return -1;
    }
    // A missing folder or map file is postmap's to report or create.
    const std::string path = db_path();
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        log_hooks.log(LOG_ERR, msg::examineFailed, path.c_str(), strerror(errno));
        return -1;
    }
    // A second name would let a write meant for the map change another file.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        log_hooks.log(LOG_ERR, msg::unsafeFile, path.c_str());
        return -1;
    }
    *exists = true;
    if (file)
        *file = st;
    return 0;
}

// How one postmap run went.
struct PostmapRun {
    bool written = false;
    int writeError = 0;
    int status = -1; // the wait status, -1 when it could not be waited for
    int waitError = 0;
    bool timedOut = false; // killed at its deadline
    std::string errors; // the end of what postmap wrote to its standard error
};

// The end of postmap's standard error, enough for its last word; all of it
// goes on to our standard error, for the hook's caller to see.
std::string pass_on_errors(int fd)
{
    constexpr off_t kKept = 64 * 1024;
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0 || lseek(fd, 0, SEEK_SET) != 0)
        return "";
    {
        // Our standard error may be a pipe whose reader is gone: that write
        // fails, it does not end the recording.
        const vantor::process::SigpipeBlock sigpipe;
        write_fd_to_fd(fd, STDERR_FILENO, 0);
    }
    std::string tail(static_cast<size_t>(std::min(size, kKept)), '\0');
    const ssize_t got = pread(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size()));
    tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return tail;
}

// Feeds record to one postmap run on map and waits for it, until deadline at
// most. A map made aside is nothing until it takes the map's name: its
// postmap ends with pelvarin, rather than write on in the folder that the
// next login clears and makes anew for its own map. The map in place is
// never left half written so. -1 (logged) when it could not be started.
int run_postmap(const std::string& map, const char* record, size_t length, std::chrono::milliseconds deadline,
                bool aside, PostmapRun* run)
{
    // A file, not a pipe: postmap may say a lot (Berkeley DB writes a line
    // per damaged page), and all of it is passed on.
    const FdHolder errors(memfd_create("postmap-errors", MFD_CLOEXEC));
    if (!errors.isOpen()) {
        log_hooks.log(LOG_ERR, msg::startFailed, strerror(errno));
        return -1;
    }
    char* const argv[] = {const_cast<char*>(pv::postmapPath), const_cast<char*>("-i"), const_cast<char*>("-r"),
                          const_cast<char*>(map.c_str()), nullptr};
    vantor::process::ProgramRun request;
    request.path = pv::postmapPath;
    request.argv = argv;
    request.stdinCode = vantor::process::FdCallback;
    request.stdoutCode = vantor::process::FdInherit;
    request.stderrCode = errors.get();
    // postmap stores what it read once its input ends; a postmap that fails
    // early makes the write fail with EPIPE, and its status says why.
    request.input = std::string_view(record, length);
    request.deadline = deadline;
    request.endWithCaller = aside;
    const vantor::process::RunResult result = vantor::process::runProgram(request);
    if (!result.started()) {
        log_hooks.log(LOG_ERR, msg::startFailed, strerror(result.error));
        return -1;
    }
    run->written = result.inputWritten;
    run->writeError = result.inputError;
    run->status = result.failed == vantor::process::RunStep::wait ? -1 : result.status;
    run->waitError = result.error;
    run->timedOut = result.timedOut();
    run->errors = pass_on_errors(errors.get());
    return 0;
}

// Whether postmap failed because it could not open the map's file at all:
// damaged beyond what Berkeley DB reads, or unreadable.
bool map_unopenable(const PostmapRun& run)
{
    if (run.status <= 0)
        return false;
    const std::string line = std::string("postmap: fatal: open database ") + db_path() + ":";
    for (size_t at = run.errors.find(line); at != std::string::npos; at = run.errors.find(line, at + 1))
        if (at == 0 || run.errors[at - 1] == '\n')
            return true;
    return false;
}

// 0 when run stored the record; otherwise logs why and -1.
int judge(const PostmapRun& run, std::chrono::milliseconds deadline, const char* ip, long long when,
          const char* mailname)
{
    if (run.timedOut) {
        char reason[96];
        snprintf(reason, sizeof reason, msg::postmapTimedOut,
                 static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(deadline).count()));
        log_hooks.log(LOG_ERR, msg::transactionFailed, ip, mailname, reason);
        return -1;
    }
    // A postmap that failed early makes the write fail with EPIPE; its
    // status, reported below, says why.
    if (!run.written)
        log_hooks.log(LOG_ERR, msg::writeFailed, ip, when, mailname, strerror(run.writeError));
    if (run.status < 0) {
        log_hooks.log(LOG_ERR, msg::transactionFailed, ip, mailname, strerror(run.waitError));
        return -1;
    }
    // Postfix's own rule: the core-dump bit alone is no failure.
    if ((run.status & 0xff7f) != 0) {
        char reason[64];
        if (WIFSIGNALED(run.status))
            snprintf(reason, sizeof reason, msg::postmapSignal, WTERMSIG(run.status));
        else
            snprintf(reason, sizeof reason, msg::postmapStatus, WEXITSTATUS(run.status));
        log_hooks.log(LOG_ERR, msg::transactionFailed, ip, mailname, reason);
        return -1;
    }
    return run.written ? 0 : -1;
}

// One record to store and what it is reported as.
struct Record {
    const char* ip;
    long long when;
    const char* mailname;
    const char* text; // the line fed to postmap
    size_t length;
    std::chrono::milliseconds deadline; // postmap's
};

// Removes what a making of the map aside may have left in folder, and the
// folder.
void clear_aside(const std::string& folder)
{
    unlink((folder + "/" + pv::poplockDbName).c_str());
    unlink((folder + "/__db." + pv::poplockDbName).c_str());
    rmdir(folder.c_str());
}

// Makes a map holding record in a folder of root's alone, gives it the map's
// owner and mode, and puts it in the map's place. Under the map's lock the
// folder has one name (what a killed run left there is cleared first) and
// the new map replaces whatever is in its place; without the lock the folder
// is a fresh one and an existing map is left alone. 0 when the map is in
// place with the record, 1 when a map appeared meanwhile (only without the
// lock), -1 (logged) on failure.
int make_map(const Record& record, const MapOwner& owner, bool locked)
{
    const std::string path = db_path();
    std::string folder = std::string(pv::poplockDir) + "/" + pv::poplockAside;
    if (locked) {
        clear_aside(folder);
        if (mkdir(folder.c_str(), 0700) != 0) {
            log_hooks.log(LOG_ERR, msg::makeFailed, folder.c_str(), strerror(errno));
            return -1;
        }
    } else {
        folder += "-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) {
            log_hooks.log(LOG_ERR, msg::makeFailed, folder.c_str(), strerror(errno));
            return -1;
        }
    }
    const std::string made = folder + "/" + pv::poplockDbName;
    PostmapRun run;
    int result = -1;
    if (run_postmap("hash:" + folder + "/poplock", record.text, record.length, record.deadline, true, &run) == 0 &&
        judge(run, record.deadline, record.ip, record.when, record.mailname) == 0 && give_map_owner(made, owner) == 0) {
        const int placed = locked ? rename(made.c_str(), path.c_str())
                                  : renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (placed == 0)
            result = 0;
        else if (!locked && errno == EEXIST)
            result = 1;
        else
            log_hooks.log(LOG_ERR, msg::placeFailed, made.c_str(), path.c_str(), strerror(errno));
    }
    clear_aside(folder);
    return result;
}

// The records of the map in place, as the lines postmap -i reads, through
// postmap -s within deadline. false (logged) when they cannot all be read: a
// map open to others may be held locked by one of them. A line that is no
// record pelvarin writes (a key that is no address, a value with white space
// or without its deadline) is left out rather than fed on to postmap.
bool read_records(std::chrono::milliseconds deadline, std::string* lines)
{
    char* const argv[] = {const_cast<char*>(pv::postmapPath), const_cast<char*>("-s"),
                          const_cast<char*>(pv::poplockMap), nullptr};
    vantor::process::ProgramRun request;
    request.path = pv::postmapPath;
    request.argv = argv;
    request.stdoutCode = vantor::process::FdCallback;
    request.stderrCode = vantor::process::FdCallback;
    request.deadline = deadline;
    // A reader only: nothing is lost when it stops with pelvarin.
    request.endWithCaller = true;
    const vantor::process::RunResult result = vantor::process::runProgram(request);
    const char* reason = nullptr;
    char status[96];
    if (result.timedOut()) {
        snprintf(status, sizeof status, msg::postmapTimedOut,
                 static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(deadline).count()));
        reason = status;
    } else if (result.failed != vantor::process::RunStep::none) {
        reason = strerror(result.error);
    } else if (WIFSIGNALED(result.status)) {
        snprintf(status, sizeof status, msg::postmapSignal, WTERMSIG(result.status));
        reason = status;
    } else if ((result.status & 0xff7f) != 0) {
        snprintf(status, sizeof status, msg::postmapStatus, WEXITSTATUS(result.status));
        reason = status;
    }
    if (reason) {
        log_hooks.log(LOG_ERR, msg::recordsLost, db_path().c_str(), reason);
        return false;
    }
    size_t at = 0;
    while (at < result.output.size()) {
        size_t end = result.output.find('\n', at);
        if (end == std::string::npos)
            end = result.output.size();
        const std::string line = result.output.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string key = line.substr(0, tab);
        const std::string value = line.substr(tab + 1);
        char address[INET6_ADDRSTRLEN];
        const size_t digits = value.find_first_not_of("0123456789");
        if (!poplock_client_address(key.c_str(), address, sizeof address) || key != address || digits == 0 ||
            digits == std::string::npos || value[digits] != ':' || !poplock_mailname_ok(value.c_str() + digits + 1))
            continue;
        *lines += key + " " + value + "\n";
    }
    return true;
}

// Whether the map file's owner and mode are the map's own, and so closed to
// every other account.
bool owned_as_map(const struct stat& st, const MapOwner& owner)
{
    return st.st_uid == owner.uid && st.st_gid == owner.gid && (st.st_mode & 07777) == pv::poplockDbMode;
}

// Whether no account but root and the map's own could have written the
// map file.
bool written_by_map_accounts(const struct stat& st, const MapOwner& owner)
{
    const bool owner_ok = st.st_uid == 0 || st.st_uid == owner.uid || !(st.st_mode & S_IWUSR);
    const bool group_ok = st.st_gid == 0 || st.st_gid == owner.gid || !(st.st_mode & S_IWGRP);
    return owner_ok && group_ok && !(st.st_mode & S_IWOTH);
}

int write_record(const char* ip, int64_t deadline, const char* mailname, std::chrono::milliseconds postmapDeadline)
{
    const long long when = static_cast<long long>(deadline);
    char* text = nullptr;
    const int length = asprintf(&text, msg::record, ip, when, mailname);
    if (length < 0) {
        log_hooks.log(LOG_ERR, msg::noMemory);
        return -1;
    }
    const vantor::HeapText line(text);
    const Record record{ip, when, mailname, line.get(), static_cast<size_t>(length), postmapDeadline};

    const MapLock lock;
    const std::string path = db_path();
    bool exists = false;
    struct stat st;
    if (check_map_file(&exists, &st) != 0)
        return -1;
    // The map's owner and mode are what close it to everyone else: a map
    // that cannot have them is not written.
    MapOwner owner;
    if (!map_owner(path, &owner))
        return -1;
    // A map others could open (made before its owner and mode were given
    // where it is made) is made anew: whoever opened it keeps the old file.
    if (exists && lock.held() && !owned_as_map(st, owner)) {
        log_hooks.log(LOG_ERR, msg::rebuildingOpen, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode);
        // Its records are kept where they can be read: the new map takes
        // them first, so that this login's record replaces its address's.
        // Those of a map another account could write are that account's
        // say, and authorise nobody from now on.
        std::string lines;
        if (!written_by_map_accounts(st, owner))
            log_hooks.log(LOG_ERR, msg::recordsDropped, path.c_str());
        else
            read_records(record.deadline, &lines);
        lines.append(record.text, record.length);
        Record whole = record;
        whole.text = lines.c_str();
        whole.length = lines.size();
        return make_map(whole, owner, true) == 0 ? 0 : -1;
    }
    if (!exists) {
        const int made = make_map(record, owner, lock.held());
        if (made != 1)
            return made;
        if (check_map_file(&exists) != 0)
            return -1;
    }
    PostmapRun run;
    if (run_postmap(pv::poplockMap, record.text, record.length, postmapDeadline, false, &run) != 0)
        return -1;
    // A map that cannot be opened would keep every later login from being
    // recorded, and one postmap could not update in time may be left half
    // written (or be held locked by whoever opened it before its owner and
    // mode were set). Its records are authorisations of a few minutes,
    // which the next logins make again: a new map is worth more than the
    // old one. Only under the lock, so that no other login's postmap is
    // using it.
    if (lock.held() && (map_unopenable(run) || run.timedOut)) {
        if (run.timedOut)
            log_hooks.log(LOG_ERR, msg::rebuildingStuck, path.c_str(),
                          static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(postmapDeadline).count()));
        else
            log_hooks.log(LOG_ERR, msg::rebuilding, path.c_str());
        if (check_map_file(&exists) != 0)
            return -1;
        return make_map(record, owner, true) == 0 ? 0 : -1;
    }
    return judge(run, postmapDeadline, ip, when, mailname);
}

} // namespace

int poplockdb_write(const char* ip, int64_t deadline, const char* mailname, std::chrono::milliseconds postmapDeadline)
{
    try {
        return write_record(ip, deadline, mailname, postmapDeadline);
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::noMemory);
        return -1;
    }
}

int fix_poplock_db_owner()
{
    const std::string path = db_path();
    MapOwner owner;
    if (!map_owner(path, &owner))
        return -1;
    return give_map_owner(path, owner);
}

int link_poplock_db()
{
    const char* base = strrchr(pv::poplockDir, '/') + 1;
    char* target = printf_alloc("../%s/%s", base, pv::poplockDbName);
    char* link = printf_alloc("%s/%s", pv::mainMapDir, pv::poplockDbName);
    const std::string temporary = std::string(link) + ".new." + std::to_string(getpid());
    // A link made aside and renamed over the entry: readers of the main map
    // folder see the old entry or the new link, never no entry.
    unlink(temporary.c_str());
    int result = 0;
    if (symlink(target, temporary.c_str()) != 0 || rename(temporary.c_str(), link) != 0) {
        log_hooks.log(LOG_ERR, msg::linkFailed, link, target, strerror(errno));
        unlink(temporary.c_str());
        result = -1;
    }
    free(target);
    free(link);
    return result;
}
