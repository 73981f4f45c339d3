// The one way the process-execution functions wait for a child: by its pid,
// so that a call never takes another caller's child, and through signals
// that interrupt the wait.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include "process/child_side.h"

namespace vantor::proc_wait {

// waitpid with errno cleared first and EINTR retried: errno is 0 after a
// success.
inline pid_t waitpid_retrying(pid_t pid, int* status, int options)
{
    errno = 0;
    return vantor::process::waitRetrying(pid, status, options);
}

} // namespace vantor::proc_wait
