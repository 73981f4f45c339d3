// The signal side of a submission. Everything the handler touches is set up
// before the signal can come (fixed buffers, a pid in a sig_atomic_t-sized
// slot), and the handler makes only async-signal-safe calls.
#include "run_cleanup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "process/child_side.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

char spool_path[4096];
char output_path[4096 + 8];
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t child_is_worker = 0;

sigset_t cleanup_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals)
        sigaddset(&set, signal);
    return set;
}

void on_signal(int)
{
    const int saved = errno;
    if (const pid_t pid = child_pid; pid > 0) {
        // The worker runs as popuser and its handlers die with it; the sender
        // process takes the real sendmail down with it, so that no message
        // goes out after the caller was told to try again.
        kill(pid, child_is_worker ? SIGKILL : SIGTERM);
        vantor::process::waitRetrying(pid, nullptr, 0);
    }
    if (spool_path[0] != '\0') {
        unlink(output_path);
        unlink(spool_path);
    }
    errno = saved;
    _exit(kInterruptedStatus);
}

void set_child(pid_t pid, bool worker)
{
    child_pid = 0;
    child_is_worker = worker;
    child_pid = pid;
}

} // namespace

void cleanup_install()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_mask = cleanup_set();
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
}

int cleanup_spool(const char* path)
{
    const size_t length = std::strlen(path);
    if (length >= sizeof spool_path)
        return -1;
    CleanupSignalsHeld held;
    std::snprintf(output_path, sizeof output_path, "%s.tmp", path);
    std::memcpy(spool_path, path, length + 1);
    return 0;
}

void cleanup_worker(pid_t pid)
{
    set_child(pid, true);
}

void cleanup_sender(pid_t pid)
{
    set_child(pid, false);
}

pid_t cleanup_wait(pid_t pid, int* status)
{
    // WNOWAIT leaves the child a zombie, so its pid stays taken until it is
    // forgotten here with the signals held.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    CleanupSignalsHeld held;
    set_child(0, false);
    return vantor::process::waitRetrying(pid, status, 0);
}

void cleanup_forget(void (*action)(int))
{
    set_child(0, false);
    spool_path[0] = '\0';
    struct sigaction change {};
    change.sa_handler = action;
    change.sa_mask = cleanup_set();
    for (int signal : kSignals)
        sigaction(signal, &change, nullptr);
    const sigset_t set = cleanup_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

CleanupSignalsHeld::CleanupSignalsHeld()
{
    const sigset_t set = cleanup_set();
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

CleanupSignalsHeld::~CleanupSignalsHeld()
{
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}
