// The vfork start shared by the spawners of the process library and the
// Postfix tools. A failed vfork is returned to the caller to report.
#include "process/vfork_child.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::process {

pid_t vforkChild(sigset_t& callerMask, void (*child)(void* context), void* context) noexcept
{
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
    const int callerErrno = errno;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        child(context);
        ::_exit(127); // a child that returned must not run on in the caller's frames
    }
    const int forkErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    errno = pid < 0 ? forkErrno : callerErrno;
    return pid;
}

void resetChildSignalActions() noexcept
{
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (::sigaction(sig, nullptr, &action) != 0)
            continue;
        const bool caught = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        if (caught || (sig == SIGPIPE && action.sa_handler == SIG_IGN)) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(sig, &action, nullptr);
        }
    }
}

} // namespace vantor::process
