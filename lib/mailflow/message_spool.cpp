// Spooling standard input into the handlers' spool folder. The file name is
// made by mkostemp, so the file is always new (O_EXCL: no link or earlier file
// is followed); any failure removes it again and is logged at level 3.
#include "mailflow/message_spool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mailflow/message_messages.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"

namespace msg = vantor::mailflow::msg;

namespace {

// The spool file until it is complete: removed unless released.
struct spool_file {
    char* path = nullptr;
    int fd = -1;

    ~spool_file()
    {
        if (fd >= 0)
            close(fd);
        if (path) {
            unlink(path);
            std::free(path);
        }
    }

    char* release()
    {
        char* done = path;
        path = nullptr;
        return done;
    }
};

// Logs format with errno and its text.
void log_errno(const char* format)
{
    const int error = errno;
    log_hooks.log(LOG_ERR, format, error, std::strerror(error));
}

} // namespace

char* spool_stdin()
{
    constexpr char name_template[] = "%s/messageXXXXXX";
    const size_t size = sizeof HANDLERS_SPOOL_DIR + sizeof name_template;
    char* path = static_cast<char*>(std::malloc(size));
    if (!path) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return nullptr;
    }
    std::snprintf(path, size, name_template, HANDLERS_SPOOL_DIR);
    // Close-on-exec: the callers fork and exec while the file is open.
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        log_errno(msg::spoolCreate);
        std::free(path);
        return nullptr;
    }
    spool_file file{path, fd};
    if (write_fd_to_fd(STDIN_FILENO, file.fd, 0) < 0) {
        log_hooks.log(LOG_ERR, msg::spoolSave);
        return nullptr;
    }
    if (fsync(file.fd) < 0) {
        log_errno(msg::spoolFsync);
        return nullptr;
    }
    const int closed = close(file.fd);
    file.fd = -1;
    if (closed < 0) {
        log_errno(msg::spoolClose);
        return nullptr;
    }
    return file.release();
}
