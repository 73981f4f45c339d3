// The pid file, the change of user and group and the move into the
// background of vnt-pc-remote. The daemon starts as root; the handlers it
// runs inherit whatever rights it keeps, so the switch leaves no
// supplementary group of root behind, and -u alone takes the user's own
// primary group rather than keeping root's. Every start-up failure is known
// before the starting process exits, and decides its status.
#include "daemon_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "milter_messages.h"
#include "runtime/privilege_drop.h"
#include "runtime/unique_fd.h"

namespace msg = vantor::milter::msg;

milter_options_t milter_options{};

namespace {

// How often a claim begins again when the path came to name another file
// while it was being locked: the file of a daemon that ended and removed it
// meanwhile is replaced once; more means someone keeps swapping it.
constexpr int kClaimAttempts = 3;
// A pid file holds a number; what a start found is put back after a failure
// only up to this much.
constexpr size_t kFoundLimit = 4096;

void pidfile_failed(const char* reason)
{
    std::fprintf(stderr, msg::pidfileFailed, reason);
    std::fputc('\n', stderr);
}

// The pid a pid file records, or 0 when it holds none.
pid_t recorded_pid(int fd)
{
    char text[32];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    // Zero or a negative number would name a process group to kill(2).
    if (errno != 0 || end == text || *end != '\0' || pid <= 0 || pid > INT_MAX)
        return 0;
    return static_cast<pid_t>(pid);
}

// The command name of a process ("self" for this one), empty when it cannot
// be read.
std::string command_name(const std::string& process)
{
    char name[64];
    const vantor::UniqueFd fd(open(("/proc/" + process + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t got = fd.isOpen() ? read(fd.get(), name, sizeof name) : -1;
    return got > 0 ? std::string(name, static_cast<size_t>(got)) : std::string();
}

// Whether pid is a running process of this program. The number may since
// have gone to another process, even to the lock's holder itself; its name
// tells them apart. A name is easily taken, but only the wording of a
// refusal rests on it, and a name that cannot be read counts as this
// program's.
bool runs_this_program(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    const std::string own = command_name("self");
    const std::string theirs = command_name(std::to_string(pid));
    return own.empty() || theirs.empty() || own == theirs;
}

// Both kinds of lock on the whole file, for this open file: 0, or errno.
// Linux keeps flock and fcntl locks apart, and a descriptor open for reading
// takes either (a read lock of fcntl, any flock), so a lock of one kind
// alone would not see a holder of the other; whoever tests the file, either
// way, sees it held while the daemon runs. Both belong to the open file,
// not the process: the daemon forked from here keeps them, and they go only
// when its last descriptor of the file closes, however it ends.
int lock_whole(int fd)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0)
        return errno == EACCES ? EAGAIN : errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno;
    return 0;
}

} // namespace

int PidFile::claim(const char* path)
{
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        // Root opens the file in a folder that others may be able to write
        // to. Nothing planted at the path may be written through: not a
        // symbolic link (O_NOFOLLOW, and O_EXCL while making it), not a hard
        // link to another file (a second name), not a FIFO or device
        // (O_NONBLOCK, then not a regular file), not someone else's file.
        // Nothing is written before the file is known to be ours. Whether
        // this start made the file decides what a failed start leaves.
        bool made = true;
        vantor::UniqueFd fd(
            open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd.isOpen() && errno == EEXIST) {
            made = false;
            fd = vantor::UniqueFd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!fd.isOpen() && errno == ENOENT)
                continue;
        }
        struct stat info;
        if (!fd.isOpen() || fstat(fd.get(), &info) != 0) {
            pidfile_failed(std::strerror(errno));
            return -1;
        }
        if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid()) {
            pidfile_failed(msg::pidfileForeign);
            return -1;
        }
        // Root's alone: any account that could open it could hold a lock on
        // it, and keep every later start from claiming it. A file left
        // readable by an earlier start loses that here; a descriptor opened
        // before keeps its reading, and so its locks.
        if ((info.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
            pidfile_failed(std::strerror(errno));
            return -1;
        }
        const int locked = lock_whole(fd.get());
        if (locked == EAGAIN) {
            // Refused whoever the holder is. A lock held on a file that names
            // no running daemon is just what a start under way looks like
            // before its daemon has written its pid, as much as a stranger's
            // lock (a reader from when the file was readable to all). Going
            // on without the lock would let the next start run beside this
            // daemon; a fresh file renamed over the path would leave two
            // starts at one moment each holding a file of its own.
            const pid_t running = recorded_pid(fd.get());
            if (running != 0 && running != getpid() && runs_this_program(running)) {
                char reason[96];
                std::snprintf(reason, sizeof reason, msg::pidfileRunning, static_cast<int>(running));
                pidfile_failed(reason);
            } else {
                pidfile_failed(msg::pidfileLocked);
            }
            return -1;
        }
        if (locked != 0) {
            pidfile_failed(std::strerror(locked));
            return -1;
        }
        // The lock counts only while the path still names the file locked: a
        // daemon that ended removed its file under its lock, after this start
        // had opened it. Another start holds the file at the path, or makes
        // one, and only one of them can lock it.
        struct stat named;
        const bool gone = lstat(path, &named) != 0;
        if (gone && errno != ENOENT) {
            pidfile_failed(std::strerror(errno));
            return -1;
        }
        if (gone || named.st_dev != info.st_dev || named.st_ino != info.st_ino)
            continue;
        found_.clear();
        found_whole_ = false;
        if (!made) {
            char text[kFoundLimit + 1];
            const ssize_t got = pread(fd.get(), text, sizeof text, 0);
            if (got < 0) {
                pidfile_failed(std::strerror(errno));
                return -1;
            }
            found_whole_ = static_cast<size_t>(got) <= kFoundLimit;
            if (found_whole_)
                found_.assign(text, static_cast<size_t>(got));
        }
        path_ = path;
        fd_ = std::move(fd);
        made_ = made;
        return 0;
    }
    pidfile_failed(msg::pidfileSwapped);
    return -1;
}

int PidFile::write_pid()
{
    char text[32];
    const pid_t pid = getpid();
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    // Written over the old text, then cut to length: a write that fails
    // leaves the file as it was rather than empty.
    if (pwrite(fd_.get(), text, static_cast<size_t>(length), 0) != length || ftruncate(fd_.get(), length) != 0) {
        pidfile_failed(std::strerror(errno));
        return -1;
    }
    written_ = pid;
    return 0;
}

void PidFile::restore_found() noexcept
{
    // A child that wrote its pid and died before it reported has left a
    // number here that names no daemon. What the file held before may be
    // someone's record: it goes back, still under this start's locks.
    char text[kFoundLimit + 1];
    const ssize_t got = pread(fd_.get(), text, sizeof text, 0);
    if (got < 0 || (static_cast<size_t>(got) == found_.size() && std::memcmp(text, found_.data(), found_.size()) == 0))
        return;
    if (pwrite(fd_.get(), found_.data(), found_.size(), 0) == static_cast<ssize_t>(found_.size()))
        (void)!ftruncate(fd_.get(), static_cast<off_t>(found_.size()));
}

void PidFile::release() noexcept
{
    if (!fd_.isOpen())
        return;
    const bool daemon = written_ != 0 && written_ == getpid();
    // The daemon takes the file only while it still holds the pid written:
    // never a file that another start or root has rewritten since.
    bool take = daemon && recorded_pid(fd_.get()) == written_;
    if (!daemon && made_) {
        // A file this start made, after a failed start: emptied first, in
        // case a process that may not remove it from its folder is the last
        // to hold it.
        take = true;
    } else if (!daemon && found_whole_) {
        restore_found();
    }
    if (take) {
        // Removed only while the path still names the file held: a file made
        // there since by someone else stays.
        struct stat held, named;
        if (ftruncate(fd_.get(), 0) == 0 && fstat(fd_.get(), &held) == 0 && lstat(path_, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            unlink(path_);
    }
    fd_.closeQuietly();
    written_ = 0;
    made_ = false;
}

int switch_user_group(const char* user, const char* group)
{
    const passwd* account = nullptr;
    uid_t uid = 0;
    gid_t user_gid = 0;
    if (user) {
        errno = 0;
        account = getpwnam(user);
        if (!account) {
            const int error = errno;
            std::fprintf(stderr, msg::userRecord, user, error, error ? std::strerror(error) : "no such user");
            return -1;
        }
        uid = account->pw_uid;
        user_gid = account->pw_gid;
    }
    bool have_gid = false;
    gid_t gid = 0;
    if (group) {
        errno = 0;
        const struct group* record = getgrnam(group);
        if (!record) {
            const int error = errno;
            std::fprintf(stderr, msg::groupRecord, group, error, error ? std::strerror(error) : "no such group");
            return -1;
        }
        gid = record->gr_gid;
        have_gid = true;
    } else if (account) {
        gid = user_gid;
        have_gid = true;
    }
    // The group as the only one, then the gid, then the uid.
    const vantor::PrivilegeDrop drop{.groups = &gid,
                                     .groupCount = 1,
                                     .keepGroups = !have_gid,
                                     .gid = have_gid ? gid : vantor::kKeepGid,
                                     .uid = account ? uid : vantor::kKeepUid};
    const vantor::DropStep failed = vantor::dropPrivileges(drop, vantor::DropScope::process);
    const int error = errno;
    if (failed == vantor::DropStep::groups)
        std::fprintf(stderr, msg::groupsDrop, error, std::strerror(error));
    else if (failed == vantor::DropStep::gid)
        std::fprintf(stderr, msg::groupChange, static_cast<int>(gid), error, std::strerror(error));
    else if (failed == vantor::DropStep::uid)
        std::fprintf(stderr, msg::userChange, static_cast<int>(uid), error, std::strerror(error));
    return failed == vantor::DropStep::none ? 0 : -1;
}

namespace {

constexpr int kStartFailed = 69;
// What the child does before it reports is the change of user and group (a
// look-up of the names, perhaps over the network) and a handful of system
// calls on local files; a child still silent after this long is stuck.
constexpr int kReportMilliseconds = 60 * 1000;

// In the starting process: the status to exit with, once the child has said
// it runs or has ended. After a failure the pid file is given up here too:
// this process is still root, and so may remove a file the start made from
// a folder only root may write to, which the child, as the user it serves
// mail as, may not; and only here is a child that died by a signal seen.
int await_daemon(int report, pid_t child, PidFile* pidfile)
{
    pollfd ready{report, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, kReportMilliseconds)) < 0 && errno == EINTR) {
    }
    char running = 0;
    if (polled > 0) {
        ssize_t got;
        while ((got = read(report, &running, 1)) < 0 && errno == EINTR) {
        }
        if (got == 1)
            return 0;
    } else {
        kill(child, SIGKILL);
    }
    // The report pipe closed without a word: the child has ended (or was
    // just ended above) and its status says why. Its descriptors are gone
    // with it, so the locks on the pid file are this process's alone.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfile)
        pidfile->release();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    std::fputs(msg::daemonFailed, stderr);
    return kStartFailed;
}

} // namespace

int BackgroundStart::detach(PidFile* pidfile)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::fputs(msg::daemonFailed, stderr);
        return -1;
    }
    vantor::UniqueFd report(ends[0]), running(ends[1]);
    const pid_t child = fork();
    if (child < 0) {
        std::fputs(msg::daemonFailed, stderr);
        return -1;
    }
    if (child > 0) {
        running.closeQuietly();
        // _exit: once the child runs it owns the pid file and the socket;
        // nothing of this process's clean-up may touch them. A failed start
        // is undone in await_daemon.
        _exit(await_daemon(report.get(), child, pidfile));
    }
    report.closeQuietly();
    pidfile_ = pidfile;
    running_ = std::move(running);
    if (setsid() < 0) {
        std::fputs(msg::daemonFailed, stderr);
        return -1;
    }
    return 0;
}

int BackgroundStart::report_running()
{
    if (pidfile_ && pidfile_->write_pid() != 0)
        return -1;
    // A starter that is gone no longer needs the word, and must not end the
    // daemon with SIGPIPE; libmilter ignores SIGPIPE from here on anyway.
    signal(SIGPIPE, SIG_IGN);
    const char word = 1;
    (void)!write(running_.get(), &word, 1);
    running_.closeQuietly();
    return 0;
}
