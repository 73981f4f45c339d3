// Exclusive flock locks that serialise every writer of a shared file: the lock
// is held on /run/lock/files/<md5 of the protected path>, never on the file
// itself. The plain functions report through print_error and say how the
// attempt went in the record's fd; vantor::FileLock throws instead and
// vantor::LockGuard holds the result of a plain wait for a scope.
#pragma once

#include <string>

inline constexpr char LOCK_FILES_DIR[] = "/run/lock/files";

struct file_lock_t {
    int fd;     // > 0 held; 0 a non-blocking attempt found it busy; -1 failed
    char* path; // the lock file actually opened (heap)
};

// LOCK_FILES_DIR "/" md5_hex(path), allocated; out of memory ends the process.
char* lock_file_path(const char* path);

// Null only when the record cannot be allocated. in_lock_dir non-zero locks
// lock_file_path(path), otherwise path itself. The descriptor is always opened
// close-on-exec and without following a symbolic link. In the lock directory
// only a plain file of root's with one name is locked: anything else is
// refused before any wait (fd -1, errno EPERM), with a message naming it.
file_lock_t* file_lock_open(const char* path, int open_flags, int flock_op, short in_lock_dir);
// Blocks until the exclusive lock is granted.
file_lock_t* file_lock_wait(const char* path, short in_lock_dir);
// Returns at once; fd 0 when another descriptor holds the lock.
file_lock_t* file_lock_try(const char* path, short in_lock_dir);

bool file_lock_held(const file_lock_t* lock);
bool file_lock_busy(const file_lock_t* lock);

// Closes the descriptor (which drops the lock) and frees the record, whatever
// state it is in. -1 for null or a failing close, else 0.
int file_lock_release(file_lock_t* lock);

namespace vantor {

// Scope guard over one lock. place 1 locks path itself, anything else its lock
// file; mode 0 waits, any other mode tries once, and mode 1 throws
// std::runtime_error when the lock is busy (other modes then hold nothing).
// Open or flock failures throw throwSystemError("lock() failed", errno); a
// lock directory that others could write to, or a lock file in it that root
// did not make, throws SystemError naming it.
class FileLock {
public:
    FileLock(const std::string& path, int place, int mode);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    file_lock_t* lock_;
};

// Waits for the lock file of path (file_lock_wait) and releases it when the
// scope ends, for code that reports through return values: a failure has
// been reported by file_lock_wait and shows as !held(). The destructor keeps
// errno, so a cause set under the lock reaches the caller.
class LockGuard {
public:
    explicit LockGuard(const char* path) : lock_(file_lock_wait(path, 1)) {}
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    bool held() const { return file_lock_held(lock_); }
    // Releases now for a caller that reports the result (file_lock_release's).
    int release();

private:
    file_lock_t* lock_;
};

} // namespace vantor
