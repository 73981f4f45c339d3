// The one way the process-execution functions wait for a child: by its pid,
// so that a call never takes another caller's child, and through signals
// that interrupt the wait.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace vantor::proc_wait {

// waitpid with errno cleared first and EINTR retried.
inline pid_t waitpid_retrying(pid_t pid, int* status, int options)
{
    pid_t reaped;
    do {
        errno = 0;
        reaped = waitpid(pid, status, options);
    } while (reaped < 0 && errno == EINTR);
    return reaped;
}

} // namespace vantor::proc_wait
