// Lock files under /run/lock/files and the vantor::FileLock guard over them.
// Failures are reported through print_error and left in the record's fd;
// FileLock turns them into exceptions.
#include "runtime/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/digest.h"
#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"
#include "runtime/file_messages.h"
#include "runtime/log.h"
#include "runtime/printf_alloc.h"
#include "runtime/unique_fd.h"

namespace msg = vantor::file_msg;

namespace {

// No O_TRUNC: with place 1 the "lock file" is the protected file itself,
// whose content a lock must never touch.
constexpr int LOCK_OPEN_FLAGS = O_RDWR | O_CREAT;
constexpr int LOCK_FILE_MODE = 0644;
// flock needs no more than a descriptor open for reading: any account that
// could open a lock file could hold its lock for as long as it liked.
constexpr mode_t LOCK_DIR_FILE_MODE = 0600;

// Opens the lock directory itself, not what a link in its place points to.
// Only root may be able to add or replace names in it: otherwise another
// user could plant a link under the name we are about to create, or swap the
// file we lock for another one. EPERM with *refusal set when that does not
// hold.
vantor::UniqueFd open_lock_dir(const char** refusal)
{
    vantor::UniqueFd fd(open(LOCK_FILES_DIR, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen())
        return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fd.closeQuietly();
        *refusal = msg::lockUnsafeDir;
        errno = EPERM;
    }
    return fd;
}

// Only root can add names to the checked lock directory, so every lock file
// in it is made by a root program, as a file of its own. Anything else was
// put there while the directory was someone else's (/run/lock is open to
// every account and the directory names are an MD5 anyone can compute): a
// lock file of that account's would let it hold our lock for as long as it
// likes, and a file with a second link is shared with whatever else locks
// it. Such a name is refused before any wait, with a message that names it.
// It is not removed: a root program that finds the name free between our
// unlink and create would lock a file no one else sees.
// An own lock file that others could open (made before lock files were
// root's alone, in a directory others can enter) is closed to them first.
bool is_own_lock_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
        return false;
    return (st.st_mode & 077) == 0 || fchmod(fd, LOCK_DIR_FILE_MODE) == 0;
}

int open_lock_file(const char* path, int flags, short in_lock_dir, const char** refusal)
{
    if (!in_lock_dir)
        return open(path, flags, LOCK_FILE_MODE);
    const vantor::UniqueFd dir = open_lock_dir(refusal);
    if (!dir.isOpen())
        return -1;
    // path is the directory, '/' and the name: open the name inside the
    // directory that was checked.
    vantor::UniqueFd fd(openat(dir.get(), path + sizeof LOCK_FILES_DIR, flags, LOCK_DIR_FILE_MODE));
    if (fd.isOpen() && !is_own_lock_file(fd.get())) {
        fd.closeQuietly();
        *refusal = msg::lockForeign;
        errno = EPERM;
    }
    return fd.release();
}

// fd 0 means "busy" in the record, so a lock opened on descriptor 0 (standard
// input was closed) would be taken for busy and leak a held lock.
int move_off_zero(int fd)
{
    if (fd != 0)
        return fd;
    const vantor::UniqueFd zero(fd);
    return fcntl(zero.get(), F_DUPFD_CLOEXEC, 1);
}

// What a refusal names: the lock directory, or the lock file.
const char* refused_name(const char* refusal, const char* lock_path)
{
    return refusal == msg::lockUnsafeDir ? LOCK_FILES_DIR : lock_path;
}

// file_lock_open, telling the caller whether the lock directory or the lock
// file was refused (*refusal then the message's start).
file_lock_t* lock_open(const char* path, int open_flags, int flock_op, short in_lock_dir, const char** refusal)
{
    auto* lock = static_cast<file_lock_t*>(malloc(sizeof(file_lock_t)));
    if (lock == nullptr)
        return nullptr;
    lock->path = in_lock_dir ? lock_file_path(path) : printf_alloc("%s", path);
    lock->fd = -1;
    vantor::UniqueFd fd(
        move_off_zero(open_lock_file(lock->path, open_flags | O_NOFOLLOW | O_CLOEXEC, in_lock_dir, refusal)));
    if (!fd.isOpen()) {
        vantor::ErrnoKeeper keep;
        if (*refusal != nullptr)
            print_error(0, "%s%s", *refusal, refused_name(*refusal, lock->path));
        else
            print_error(0, msg::lockOpen, lock->path, strerror(keep.saved()));
        return lock;
    }
    int rc;
    while ((rc = flock(fd.get(), flock_op)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // fd closes on return and keeps flock's errno for the caller.
        lock->fd = errno == EWOULDBLOCK ? 0 : -1;
        return lock;
    }
    lock->fd = fd.release();
    return lock;
}

} // namespace

char* lock_file_path(const char* path)
{
    char digest[33];
    return printf_alloc("%s/%s", LOCK_FILES_DIR, md5_hex("", path, digest));
}

file_lock_t* file_lock_open(const char* path, int open_flags, int flock_op, short in_lock_dir)
{
    const char* refusal = nullptr;
    return lock_open(path, open_flags, flock_op, in_lock_dir, &refusal);
}

file_lock_t* file_lock_wait(const char* path, short in_lock_dir)
{
    return file_lock_open(path, LOCK_OPEN_FLAGS, LOCK_EX, in_lock_dir);
}

file_lock_t* file_lock_try(const char* path, short in_lock_dir)
{
    return file_lock_open(path, LOCK_OPEN_FLAGS, LOCK_EX | LOCK_NB, in_lock_dir);
}

bool file_lock_held(const file_lock_t* lock)
{
    return lock != nullptr && lock->fd > 0;
}

bool file_lock_busy(const file_lock_t* lock)
{
    return lock == nullptr || lock->fd == 0;
}

int file_lock_release(file_lock_t* lock)
{
    if (lock == nullptr)
        return -1;
    int result = 0;
    if (lock->fd > 0 && vantor::closeDescriptor(lock->fd) != 0) {
        print_error(0, msg::lockClose, lock->path, strerror(errno));
        result = -1;
    }
    free(lock->path);
    free(lock);
    return result;
}

namespace vantor {

FileLock::FileLock(const std::string& path, int place, int mode)
{
    errno = 0;
    const char* refusal = nullptr;
    lock_ = lock_open(path.c_str(), LOCK_OPEN_FLAGS, mode == 0 ? LOCK_EX : LOCK_EX | LOCK_NB, place != 1, &refusal);
    if (lock_ == nullptr)
        throwSystemError(msg::lockFailed, ENOMEM);
    const int fd = lock_->fd;
    if (fd > 0 || (fd == 0 && mode != 1))
        return;
    // The destructor does not run for a constructor that throws.
    const int err = errno;
    const std::string refused = refusal != nullptr ? std::string(refusal) + refused_name(refusal, lock_->path) : "";
    file_lock_release(lock_);
    if (fd == 0)
        throw std::runtime_error("lock(" + path + msg::lockBusy);
    if (refusal != nullptr)
        throw SystemError(refused, err);
    throwSystemError(msg::lockFailed, err);
}

FileLock::~FileLock()
{
    file_lock_release(lock_);
}

LockGuard::~LockGuard()
{
    ErrnoKeeper keep;
    file_lock_release(lock_);
}

int LockGuard::release()
{
    file_lock_t* lock = lock_;
    lock_ = nullptr;
    return file_lock_release(lock);
}

} // namespace vantor
