// my_popen: pipe, vfork, exec without a shell, so that no argument of the
// caller is ever parsed as a command line. vfork spares the copy of our page
// tables that a fork would make just to exec; the child therefore only makes
// system calls and reports a failed step through the plan it shares with us.
#include "my_popen.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/child_side.h"
#include "process/vfork_child.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

namespace {

enum class FailedStep { none, dupWrite, dupRead, exec };

// Everything the child reads, prepared before the vfork, and what it
// writes back when a step fails. Without a pipe (ends -1) the child reads
// input_fd.
struct LaunchPlan {
    const char* path;
    char* const* argv;
    bool reading;
    int ends[2];
    int input_fd = -1;
    sigset_t callerMask{};
    FailedStep failed = FailedStep::none;
    int error = 0;
};

[[noreturn]] void fail_child(LaunchPlan& plan, FailedStep step)
{
    plan.error = errno;
    plan.failed = step;
    _exit(127);
}

[[noreturn]] void run_child(LaunchPlan& plan)
{
    setpgid(0, 0);
    const int theirs = plan.input_fd >= 0 ? plan.input_fd : plan.reading ? plan.ends[1] : plan.ends[0];
    if (plan.reading) {
        if (dup2(theirs, STDOUT_FILENO) < 0 || dup2(theirs, STDERR_FILENO) < 0)
            fail_child(plan, FailedStep::dupWrite);
    } else if (dup2(theirs, STDIN_FILENO) < 0) {
        fail_child(plan, FailedStep::dupRead);
    }
    if (plan.input_fd < 0) {
        close(plan.ends[0]);
        close(plan.ends[1]);
    }
    vantor::process::resetChildSignalActions();
    pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
    execve(plan.path, plan.argv, environ);
    fail_child(plan, FailedStep::exec);
}

void log_failed_step(const LaunchPlan& plan)
{
    switch (plan.failed) {
    case FailedStep::dupWrite:
        log_hooks.log(LOG_ERR, msg::popenDupWrite);
        break;
    case FailedStep::dupRead:
        log_hooks.log(LOG_ERR, msg::popenDupRead);
        break;
    case FailedStep::exec:
        log_hooks.log(LOG_CRIT, msg::popenExecFailed, plan.path, std::strerror(plan.error), plan.error);
        break;
    case FailedStep::none:
        break;
    }
}

// The vfork and what follows it: the child's pid, or -1 after the report
// (a child that failed before its exec is reaped first).
pid_t launch(LaunchPlan& plan)
{
    const pid_t child = vantor::process::vforkChild(
        plan.callerMask, [](void* context) { run_child(*static_cast<LaunchPlan*>(context)); }, &plan);
    const int error = errno;
    if (child < 0) {
        log_hooks.log(LOG_CRIT, msg::popenForkFailed, std::strerror(error), error);
        return -1;
    }
    if (plan.failed != FailedStep::none) {
        int status;
        errno = 0; // a wait that succeeds leaves errno 0 for the reports after it
        vantor::process::waitRetrying(child, &status, 0);
        log_failed_step(plan);
        return -1;
    }
    return child;
}

} // namespace

FILE* my_popen(const char* path, char* const argv[], const char* mode, pid_t* pid)
{
    const bool reading = std::strcmp(mode, "r") == 0;
    if (!reading && std::strcmp(mode, "w") != 0)
        return nullptr;
    LaunchPlan plan{path, argv, reading, {-1, -1}};
    if (pipe(plan.ends) != 0)
        return nullptr;
    vantor::UniqueFd ours(reading ? plan.ends[0] : plan.ends[1]);
    vantor::UniqueFd theirs(reading ? plan.ends[1] : plan.ends[0]);
    // The stream exists before the program does: once it runs, nothing may
    // fail that would leave it reading or writing an end nobody serves.
    FILE* stream = fdopen(ours.get(), mode);
    if (!stream)
        return nullptr;
    ours.release();
    if (reading) {
        // Whatever we buffered must not end up after the program's output.
        std::fflush(stdout);
        std::fflush(stderr);
    }
    const pid_t child = launch(plan);
    theirs.closeQuietly();
    if (child < 0) {
        std::fclose(stream);
        return nullptr;
    }
    *pid = child;
    return stream;
}

pid_t my_spawn_reading(const char* path, char* const argv[], int input_fd)
{
    LaunchPlan plan{path, argv, false, {-1, -1}, input_fd};
    return launch(plan);
}
