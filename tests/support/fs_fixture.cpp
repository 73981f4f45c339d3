// File-system test fixtures: owners and modes, scratch folders and locks held
// by flock(1).
// Set-up failures throw std::runtime_error, which fails the test.
#include "support/fs_fixture.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

namespace testsupport {

// vasprintf sizes and allocates the buffer itself, so text of any length fits. A negative length
// is its failure, and then nothing is copied; otherwise the text is copied by length and the
// buffer goes back through free.
std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        throw std::runtime_error("vasprintf failed");
    std::string result(text, static_cast<size_t>(length));
    free(text);
    return result;
}

std::ostream& operator<<(std::ostream& out, const Attributes& attributes)
{
    // Prints uid:gid and then the mode in octal with a leading 0, e.g. 1000:1000 0644, and sets
    // the stream back to decimal for whatever is printed after it.
    return out << attributes.uid << ":" << attributes.gid << " 0" << std::oct << attributes.mode << std::dec;
}

Attributes attributes(const std::string& path)
{
    struct stat st {};
    // lstat, not stat, so a link reports its own owner and mode. Any failure, not only a missing
    // path, gives all zero.
    if (lstat(path.c_str(), &st) != 0)
        return {0, 0, 0};
    // The mask keeps the permission, set-id and sticky bits and drops the file type: a regular
    // file's 0100644 becomes 0644.
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

std::vector<std::string> entryNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // Sorted because directory_iterator follows no set order.
    std::sort(names.begin(), names.end());
    return names;
}

bool isOpenDescriptor(int fd)
{
    // F_GETFD only reads the descriptor's flags and fails on one that is not open, so the check
    // changes nothing.
    return fcntl(fd, F_GETFD) != -1;
}

bool inSandbox()
{
    return getenv("VNT_SANDBOX") != nullptr;
}

ScratchDir::ScratchDir()
{
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, in the
    // string's own buffer.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vnt-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& name) const
{
    return path_ + "/" + name;
}

HeldLock::HeldLock(const std::string& lockFile, int maxMillis) : lockFile_(lockFile)
{
    const std::string ready = control_.file("ready");
    const std::string released = control_.file("release");
    // Polling rounds of 20 ms: the default 120000 gives 6001 rounds, about two minutes.
    const std::string rounds = std::to_string(maxMillis / 20 + 1);
    // -o: the lock belongs to flock itself, so it ends exactly when the
    // script does.
    const char* script =
        "touch \"$1\"; i=0; while [ ! -e \"$2\" ] && [ $i -lt \"$3\" ]; do sleep 0.02; i=$((i+1)); done";
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // flock takes the exclusive lock and then runs the script with $1 ready, $2 release and $3
        // rounds. ready is touched only once the lock is held, so its existence proves the lock is
        // held.
        execlp("flock", "flock", "-o", lockFile.c_str(), "sh", "-c", script, "sh", ready.c_str(), released.c_str(),
               rounds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (eventually([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(60)))
        return;
    // A constructor that throws runs no destructor, so the child is stopped and reaped here.
    release();
    throw std::runtime_error("flock(1) did not take the lock on " + lockFile);
}

HeldLock::~HeldLock()
{
    release();
}

bool lockWaitedOn(const std::string& lockFile)
{
    struct stat st {};
    // stat follows links. For device 8:1 and inode 1234 the id is 08:01:1234.
    if (stat(lockFile.c_str(), &st) != 0)
        return false;
    // A waiting request reads "N: -> FLOCK  ADVISORY  WRITE pid MM:mm:inode 0 EOF";
    // the device is printed in hex.
    const std::string id =
        formatText("%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find(" -> ") == std::string::npos)
            continue;
        // After the arrow come kind, mode, access, pid and device:inode. The fifth must equal id,
        // whatever kind of lock is waited for.
        std::istringstream fields(line.substr(line.find(" -> ") + 4));
        std::string kind, mode, access, pid, file;
        if (fields >> kind >> mode >> access >> pid >> file && file == id)
            return true;
    }
    return false;
}

SigchldKeptFromThisThread::SigchldKeptFromThisThread()
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Blocks SIGCHLD only in the calling thread. Threads started inside the scope inherit the
    // block.
    pthread_sigmask(SIG_BLOCK, &chld, &previous_);
}

SigchldKeptFromThisThread::~SigchldKeptFromThisThread()
{
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void takeSigchldOnThisThread()
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
}

void HeldLock::release()
{
    // pid_ is -1 before the fork and after a reap, so a second release, such as the destructor's
    // after an explicit one, does nothing.
    if (pid_ < 0)
        return;
    FILE* mark = fopen(control_.file("release").c_str(), "w");
    if (mark != nullptr)
        fclose(mark);
    // Waiting for flock itself to exit means the lock is free once release returns. EINTR retries
    // the wait.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace testsupport
