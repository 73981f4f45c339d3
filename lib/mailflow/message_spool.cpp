// Spooling standard input into the handlers' spool folder. The file name is
// made by mkostemp, so the file is always new (O_EXCL: no link or earlier file
// is followed); any failure of spool_stdin removes it again. Failures are
// logged at LOG_ERR.
#include "mailflow/message_spool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mailflow/message_messages.h"
#include "process/fd_holder.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"

namespace msg = vantor::mailflow::msg;
using vantor::process::FdHolder;

namespace {

// Logs format with errno and its text.
void log_errno(const char* format)
{
    const int error = errno;
    log_hooks.log(LOG_ERR, format, error, std::strerror(error));
}

} // namespace

int check_spool_dir()
{
    // O_NOFOLLOW on the last component: a link there is refused, not used.
    FdHolder dir(open(HANDLERS_SPOOL_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!dir.isOpen() || fstat(dir.get(), &info) != 0) {
        const int error = errno;
        const bool link_or_file = error == ELOOP || error == ENOTDIR;
        log_hooks.log(LOG_ERR, msg::spoolDirUnsafe, HANDLERS_SPOOL_DIR,
                      link_or_file ? msg::spoolDirNotDirectory : std::strerror(error));
        return -1;
    }
    if (info.st_mode & S_IWOTH) {
        log_hooks.log(LOG_ERR, msg::spoolDirUnsafe, HANDLERS_SPOOL_DIR, msg::spoolDirWorldWritable);
        return -1;
    }
    return 0;
}

int spool_open_read(const char* path, uid_t owner, bool* refused)
{
    if (refused)
        *refused = false;
    FdHolder file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    const char* reason = nullptr;
    struct stat info;
    if (!file.isOpen()) {
        if (errno != ELOOP)
            return -1;
        reason = msg::spoolFileLink;
    } else if (fstat(file.get(), &info) != 0) {
        return -1;
    } else if (!S_ISREG(info.st_mode)) {
        reason = msg::spoolFileNotRegular;
    } else if (info.st_nlink != 1) {
        // A hard link planted by popuser to a file that root may read.
        reason = msg::spoolFileHardLink;
    } else if (info.st_uid != owner) {
        reason = msg::spoolFileOwner;
    }
    if (reason) {
        log_hooks.log(LOG_ERR, msg::spoolFileRefused, path, reason);
        if (refused)
            *refused = true;
        errno = EPERM;
        return -1;
    }
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return file.release();
}

int spool_create_file(char** path)
{
    constexpr char name_template[] = "%s/messageXXXXXX";
    const size_t size = sizeof HANDLERS_SPOOL_DIR + sizeof name_template;
    *path = static_cast<char*>(std::malloc(size));
    if (*path == nullptr)
        return -1;
    std::snprintf(*path, size, name_template, HANDLERS_SPOOL_DIR);
    // Close-on-exec: the callers fork and exec while the file is open.
    return mkostemp(*path, O_CLOEXEC);
}

int spool_create(char** path)
{
    char* name = nullptr;
    const int fd = spool_create_file(&name);
    if (fd >= 0) {
        *path = name;
        return fd;
    }
    if (name == nullptr)
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
    else
        log_errno(msg::spoolCreate);
    std::free(name);
    return -1;
}

int spool_fill(int fd)
{
    if (write_fd_to_fd(STDIN_FILENO, fd, 0) < 0) {
        log_hooks.log(LOG_ERR, msg::spoolSave);
        return -1;
    }
    if (fsync(fd) < 0) {
        log_errno(msg::spoolFsync);
        return -1;
    }
    return 0;
}

char* spool_stdin()
{
    char* path = nullptr;
    const int fd = spool_create(&path);
    if (fd < 0)
        return nullptr;
    vantor::HeapText name(path);
    vantor::TempFile file(vantor::TempFile::adopted, AT_FDCWD, path, fd);
    if (spool_fill(file.fd()) != 0)
        return nullptr;
    if (file.close() < 0) {
        log_errno(msg::spoolClose);
        return nullptr;
    }
    file.keep();
    return name.release();
}
