// my_popen: pipe, fork, exec without a shell, so that no argument of the
// caller is ever parsed as a command line.
#include "my_popen.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

FILE* my_popen(const char* path, char* const argv[], const char* mode, pid_t* pid)
{
    const bool reading = std::strcmp(mode, "r") == 0;
    if (!reading && std::strcmp(mode, "w") != 0)
        return nullptr;
    int ends[2];
    if (pipe(ends) != 0)
        return nullptr;
    const int ours = reading ? ends[0] : ends[1];
    const int theirs = reading ? ends[1] : ends[0];
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        log_hooks.log(LOG_CRIT, msg::popenForkFailed, std::strerror(error), error);
        return nullptr;
    }
    if (child == 0) {
        setpgid(0, 0);
        if (reading) {
            fflush(stdout);
            fflush(stderr);
            if (dup2(theirs, STDOUT_FILENO) < 0 || dup2(theirs, STDERR_FILENO) < 0)
                log_hooks.log(LOG_CRIT, msg::popenDupWrite);
        } else if (dup2(theirs, STDIN_FILENO) < 0) {
            log_hooks.log(LOG_CRIT, msg::popenDupRead);
        }
        close(ends[0]);
        close(ends[1]);
        execve(path, argv, environ);
        const int error = errno;
        log_hooks.log(LOG_CRIT, msg::popenExecFailed, path, std::strerror(error), error);
        return nullptr;
    }
    close(theirs);
    FILE* stream = fdopen(ours, mode);
    if (!stream) {
        close(ours);
        return nullptr;
    }
    *pid = child;
    return stream;
}
