// The poplock map through postmap. postmap runs from an argument vector with
// the record on its standard input, and its exit status decides the result:
// a record postmap did not store must not be reported as recorded.
#include "poplock_db.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pelvarin_messages.h"
#include "process/child_side.h"
#include "process/fd_holder.h"
#include "runtime/lock_file.h"
#include "runtime/log.h"
#include "runtime/printf_alloc.h"
#include "runtime/user.h"

extern char** environ;

namespace pv = vantor::pelvarin;
namespace msg = vantor::pelvarin::msg;
using vantor::process::FdHolder;

namespace {

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// postmap with the read end as its standard input; errno-style result.
int start_postmap(int input, pid_t* pid)
{
    SpawnSetup setup;
    // We ignore SIGPIPE to see a vanished postmap as EPIPE; postmap itself
    // starts with the default action and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_adddup2(&setup.actions, input, 0);
    char* const argv[] = {const_cast<char*>(pv::postmapPath), const_cast<char*>("-i"), const_cast<char*>("-r"),
                          const_cast<char*>(pv::poplockMap), nullptr};
    return posix_spawn(pid, pv::postmapPath, &setup.actions, &setup.attr, argv, environ);
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The raw wait status, or -1 with errno set.
int wait_for(pid_t pid)
{
    int status = 0;
    return vantor::process::waitRetrying(pid, &status, 0) < 0 ? -1 : status;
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

private:
    vantor::LockGuard lock_;
};

} // namespace

int poplockdb_write(const char* ip, int64_t deadline, const char* mailname)
{
    const long long when = static_cast<long long>(deadline);
    char* text = printf_alloc(msg::record, ip, when, mailname);
    const std::string record(text);
    free(text);

    const MapLock lock;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        log_hooks.log(LOG_ERR, msg::startFailed, strerror(errno));
        return -1;
    }
    FdHolder readEnd(ends[0]);
    FdHolder writeEnd(ends[1]);
    pid_t pid = -1;
    if (const int error = start_postmap(readEnd.get(), &pid); error != 0) {
        log_hooks.log(LOG_ERR, msg::startFailed, strerror(error));
        return -1;
    }
    readEnd.closeQuietly();

    signal(SIGPIPE, SIG_IGN);
    const bool written = write_all(writeEnd.get(), record);
    const int writeError = errno;
    // postmap stores what it read once its input ends; it must end before
    // we wait, written or not.
    writeEnd.closeQuietly();
    const int status = wait_for(pid);
    const int waitError = errno;
    // A postmap that failed early makes the write fail with EPIPE; its
    // status, reported below, says why.
    if (!written)
        log_hooks.log(LOG_ERR, msg::writeFailed, ip, when, mailname, strerror(writeError));
    if (status < 0) {
        log_hooks.log(LOG_ERR, msg::transactionFailed, ip, mailname, strerror(waitError));
        return -1;
    }
    // Postfix's own rule: the core-dump bit alone is no failure.
    if ((status & 0xff7f) != 0) {
        char reason[64];
        if (WIFSIGNALED(status))
            snprintf(reason, sizeof reason, msg::postmapSignal, WTERMSIG(status));
        else
            snprintf(reason, sizeof reason, msg::postmapStatus, WEXITSTATUS(status));
        log_hooks.log(LOG_ERR, msg::transactionFailed, ip, mailname, reason);
        return -1;
    }
    return written ? 0 : -1;
}

int fix_poplock_db_owner()
{
    const std::string path = std::string(pv::poplockDir) + "/" + pv::poplockDbName;
    uid_t uid;
    errno = 0;
    if (get_user_info(pv::poplockDbOwner, &uid, nullptr, nullptr) != 0) {
        log_hooks.log(LOG_ERR, msg::fixOwnerFailed, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode, errno ? strerror(errno) : "no such user");
        return -1;
    }
    errno = 0;
    const struct group* group = get_group(pv::poplockDbGroup);
    if (group == nullptr) {
        log_hooks.log(LOG_ERR, msg::fixOwnerFailed, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode, errno ? strerror(errno) : "no such group");
        return -1;
    }
    // Changed through the open file: a link in its place is refused, not
    // followed to whatever it names.
    const gid_t gid = group->gr_gid;
    const FdHolder fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    bool done = fd.isOpen() && fstat(fd.get(), &st) == 0;
    if (done && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        done = false;
    }
    if (!done || fchown(fd.get(), uid, gid) != 0 || fchmod(fd.get(), pv::poplockDbMode) != 0) {
        log_hooks.log(LOG_ERR, msg::fixOwnerFailed, path.c_str(), pv::poplockDbOwner, pv::poplockDbGroup,
                      pv::poplockDbMode, strerror(errno));
        return -1;
    }
    return 0;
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
