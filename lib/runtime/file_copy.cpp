// copy_file_atomic and copy_file_locked. Failures are reported (log hook or
// print_error with status 0) and returned as 1.
#include "runtime/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/file_messages.h"
#include "runtime/lock_file.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/unique_fd.h"

namespace msg = vantor::file_msg;
using vantor::closeDescriptor;
using vantor::UniqueFd;

namespace {

constexpr size_t COPY_BLOCK = 8192;

// Fills the temporary file, gives it its final owner and mode and makes its
// content durable before the rename publishes it: after a crash the
// destination is either the old file or the whole new one. The format of
// the failing step, or null.
const char* fill_temp(int src, vantor::TempFile& tmp, uid_t uid, gid_t gid, mode_t mode)
{
    if (write_fd_to_fd(src, tmp.fd(), 0) != 0)
        return msg::atomicCopy;
    if (tmp.setOwner(uid, gid) != 0)
        return msg::atomicFchown;
    if (tmp.setMode(mode) != 0)
        return msg::atomicFchmod;
    if (tmp.sync() != 0)
        return msg::atomicFsync;
    return nullptr;
}

// Copies in blocks until end of file; the format of the failure, or null.
const char* copy_blocks(int in, int out)
{
    char buffer[COPY_BLOCK];
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return msg::lockedRead;
        if (got == 0)
            return nullptr;
        if (write_all(out, buffer, static_cast<size_t>(got)) < 0)
            return msg::lockedWrite;
    }
}

// The part of copy_file_locked that runs under the lock.
int copy_open_files(const char* src, const char* dst)
{
    UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        print_error(0, msg::openFile, src, strerror(errno));
        return 1;
    }
    struct stat st;
    if (fstat(in.get(), &st) != 0) {
        log_hooks.log(LOG_ERR, msg::lockedStat, src, strerror(errno));
        return 1;
    }
    const bool to_stdout = strcmp(dst, "-") == 0;
    UniqueFd out(to_stdout ? -1 : open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!to_stdout && out.get() < 0) {
        print_error(0, msg::openFile, dst, strerror(errno));
        return 1;
    }
    if (const char* failed = copy_blocks(in.get(), to_stdout ? STDOUT_FILENO : out.get())) {
        print_error(0, failed, src, dst, strerror(errno));
        return 1;
    }
    if (!to_stdout && closeDescriptor(out.release()) != 0) {
        print_error(0, msg::closeFileLine, dst, strerror(errno));
        return 1;
    }
    if (closeDescriptor(in.release()) != 0) {
        print_error(0, msg::closeFileLine, src, strerror(errno));
        return 1;
    }
    return 0;
}

// The copy from src into a new file beside dst that replaces it.
int replace_by_copy(int src, const char* dst, uid_t uid, gid_t gid, mode_t mode)
{
    vantor::TempFile tmp(vantor::TempFile::uniqueName, std::string(dst) + ".");
    if (!tmp.isOpen()) {
        log_hooks.log(LOG_ERR, msg::atomicMkstemp, strerror(errno));
        return 1;
    }
    if (const char* failed = fill_temp(src, tmp, uid, gid, mode)) {
        log_hooks.log(LOG_ERR, failed, strerror(errno));
        return 1;
    }
    if (tmp.close() != 0) {
        log_hooks.log(LOG_ERR, msg::atomicClose, strerror(errno));
        return 1;
    }
    if (tmp.publish(dst) != 0) {
        log_hooks.log(LOG_ERR, msg::atomicRename, tmp.name().c_str(), dst, strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int copy_file_atomic(const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode)
{
    UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        log_hooks.log(LOG_ERR, msg::atomicSourceOpen, src, strerror(errno));
        return 1;
    }
    // The temporary name is the only allocation here.
    try {
        return replace_by_copy(in.get(), dst, uid, gid, mode);
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::atomicNameAlloc, strerror(ENOMEM));
        return 1;
    }
}

int copy_file_locked(const char* src, const char* dst)
{
    if (strcmp(src, dst) == 0)
        return 0;
    vantor::LockGuard lock(dst);
    if (!lock.held()) {
        print_error(0, msg::lockedLock, dst);
        return 1;
    }
    const int result = copy_open_files(src, dst);
    if (lock.release() != 0)
        print_error(0, msg::lockedUnlock, dst);
    return result;
}
