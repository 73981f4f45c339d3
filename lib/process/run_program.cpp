// The runner for threaded and long-lived callers. The child reports a failure
// before its exec as two numbers (the step and errno) on a close-on-exec
// control pipe; the vfork'd child has exec'd or exited by the time the
// parent resumes, so the report is complete when it is read. A run with a
// deadline waits for the child's exit on a pidfd, so that the wait ends at
// the deadline without polling for it.
#include "process/run_program.h"

#include "process/child_side.h"
#include "process/fd_holder.h"
#include "process/pipe_exchange.h"
#include "process/vfork_child.h"
#include "runtime/stream_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

extern char** environ;

namespace vantor::process {
namespace {

struct ChildReport {
    int step;
    int error;
};

// Everything the child reads, prepared before the vfork.
struct ChildPlan {
    int sources[3];
    int control;
    const char* path;
    char* const* argv;
    char* const* environment;
    const vantor::PrivilegeDrop* drop;
    bool ownGroup; // lead a process group, for the deadline's kill
    bool endWithCaller;
    pid_t caller;
    sigset_t callerMask;
};

// ---- the child, between vfork and exec: async-signal-safe calls only ----

[[noreturn]] void failChild(int control, RunStep step, int error) noexcept
{
    const ChildReport report{static_cast<int>(step), error};
    writeAllTo(control, std::string_view(reinterpret_cast<const char*>(&report), sizeof report));
    ::_exit(127);
}

[[noreturn]] void runChild(void* context) noexcept
{
    ChildPlan& plan = *static_cast<ChildPlan*>(context);
    resetChildSignalActions();
    int control = plan.control;
    // Before the exec, so that every process the program starts is in the
    // group from its start. It cannot fail for a child that leads no session.
    if (plan.ownGroup && ::setpgid(0, 0) != 0)
        failChild(control, RunStep::fork, errno);
    if (redirectStandardStreams(plan.sources) >= 0)
        failChild(control, RunStep::streams, errno);
    control = closeAllButControl(control);
    if (plan.drop && vantor::dropPrivileges(*plan.drop, vantor::DropScope::child) != vantor::DropStep::none)
        failChild(control, RunStep::drop, errno);
    // After the drop, which clears the setting; a caller gone already is
    // seen as a new parent.
    if (plan.endWithCaller) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            failChild(control, RunStep::fork, errno);
        if (::getppid() != plan.caller)
            failChild(control, RunStep::fork, ESRCH);
    }
    ::sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
    ::execve(plan.path, plan.argv, plan.environment);
    failChild(control, RunStep::exec, errno);
}

// ---- the parent ----

bool makePipe(FdHolder& readEnd, FdHolder& writeEnd) noexcept
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd = FdHolder(ends[0]);
    writeEnd = FdHolder(ends[1]);
    return true;
}

// One end of a collected or fed stream.
struct Stream {
    FdHolder parentEnd;
    FdHolder childEnd;
};

// The exchange's context: the input still to go, and the texts the output
// and error are read into. Running out of memory for a text is an io
// failure, after which what the child writes is read and dropped.
struct Collected {
    std::string_view input;
    RunResult* result;
};

std::size_t takeInput(char* buffer, std::size_t size, void* context)
{
    std::string_view& input = static_cast<Collected*>(context)->input;
    const std::size_t count = std::min(size, input.size());
    std::memcpy(buffer, input.data(), count);
    input.remove_prefix(count);
    return count;
}

void keep(std::string& text, const char* data, std::size_t length, RunResult& result) noexcept
{
    if (result.failed == RunStep::io && result.error == ENOMEM)
        return;
    try {
        text.append(data, length);
    } catch (const std::bad_alloc&) {
        if (result.failed == RunStep::none) {
            result.failed = RunStep::io;
            result.error = ENOMEM;
        }
    }
}

void keepOutput(const char* data, std::size_t length, void* context)
{
    RunResult& result = *static_cast<Collected*>(context)->result;
    keep(result.output, data, length, result);
}

void keepErrors(const char* data, std::size_t length, void* context)
{
    RunResult& result = *static_cast<Collected*>(context)->result;
    keep(result.errors, data, length, result);
}

// Ends the child and everything in its group (the child too, should it have
// left the group), and reaps the child. Its unreaped pid keeps the group's
// id from being reused until then.
void killGroup(pid_t pid, RunResult& result) noexcept
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    if (waitRetrying(pid, &status, 0) == pid)
        result.status = status;
    result.failed = RunStep::timedOut;
    result.error = ETIMEDOUT;
}

// Whether pid exits before until, leaving it unreaped. A kernel without
// pidfds has the exit looked for every tenth of a second instead.
bool exitsBefore(pid_t pid, std::chrono::steady_clock::time_point until) noexcept
{
    const FdHolder pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        if (exitSeen(pid) != ExitSeen::running)
            return true; // exited, or not ours to wait for: the caller's wait says which
        const long long left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd exit{pidfd.get(), POLLIN, 0};
        const int timeout = static_cast<int>(pidfd.isOpen() ? left : std::min(left, 100LL));
        ::poll(&exit, pidfd.isOpen() ? 1 : 0, timeout);
    }
}

// Feeds and reads the pipes until all of them are done, one fails, the
// grace after the child's exit has passed or the deadline comes; true only
// for the deadline, when the child is still to be killed.
bool exchangeUntilDone(pid_t pid, Stream (&streams)[3], std::string_view input,
                       std::optional<std::chrono::steady_clock::time_point> until, RunResult& result) noexcept
{
    for (Stream& stream : streams)
        if (stream.parentEnd.isOpen() && ::fcntl(stream.parentEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
            result.failed = RunStep::io;
            result.error = errno;
            return false;
        }
    Collected collected{input, &result};
    const ExchangeOutcome outcome =
        exchangeWithChild(pid, streams[0].parentEnd, streams[1].parentEnd, streams[2].parentEnd,
                          {input.empty() ? nullptr : takeInput, keepOutput, keepErrors, &collected}, until);
    if (outcome.failed != ExchangeOutcome::Step::none && result.failed == RunStep::none) {
        result.failed = RunStep::io;
        result.error = outcome.error;
    }
    if (!input.empty() && !outcome.inputDone) {
        result.inputWritten = false;
        result.inputError = outcome.inputError != 0 ? outcome.inputError
                            : outcome.timedOut      ? ETIMEDOUT
                                                    : result.error;
    }
    return outcome.timedOut;
}

} // namespace

RunResult runProgram(const ProgramRun& run) noexcept
{
    RunResult result;
    const auto fail = [&result](RunStep step, int error) {
        result.failed = step;
        result.error = error;
        return std::move(result);
    };

    Stream streams[3];
    const int codes[3] = {run.stdinCode, run.stdoutCode, run.stderrCode};
    ChildPlan plan{};
    FdHolder devNull;
    for (int i = 0; i < 3; ++i) {
        plan.sources[i] = codes[i];
        if (codes[i] == FdInherit) {
            plan.sources[i] = -1;
        } else if (codes[i] == FdDevNull) {
            if (!devNull.isOpen() && !(devNull = FdHolder(::open("/dev/null", O_RDWR | O_CLOEXEC))).isOpen())
                return fail(RunStep::devNull, errno);
            plan.sources[i] = devNull.get();
        } else if (codes[i] == FdCallback) {
            const bool made = i == 0 ? makePipe(streams[i].childEnd, streams[i].parentEnd)
                                     : makePipe(streams[i].parentEnd, streams[i].childEnd);
            if (!made)
                return fail(RunStep::pipe, errno);
            plan.sources[i] = streams[i].childEnd.get();
        } else if (codes[i] < 0) {
            return fail(RunStep::streams, EBADF);
        }
    }
    FdHolder controlRead, controlWrite;
    if (!makePipe(controlRead, controlWrite))
        return fail(RunStep::pipe, errno);
    // A caller with a standard descriptor closed may get it back as the
    // control pipe, which the child's redirect would then overwrite.
    if (controlWrite.get() < 3 && !(controlWrite = FdHolder(::fcntl(controlWrite.get(), F_DUPFD_CLOEXEC, 3))).isOpen())
        return fail(RunStep::pipe, errno);
    plan.control = controlWrite.get();
    plan.path = run.path;
    plan.argv = run.argv;
    plan.environment = run.environment ? run.environment : environ;
    plan.drop = run.drop;
    plan.ownGroup = run.deadline.count() > 0;
    plan.endWithCaller = run.endWithCaller;
    plan.caller = ::getpid();

    const pid_t pid = vforkChild(plan.callerMask, runChild, &plan);
    if (pid < 0)
        return fail(RunStep::fork, errno);
    result.pid = pid;
    controlWrite.closeQuietly();
    devNull.closeQuietly();
    for (Stream& stream : streams)
        stream.childEnd.closeQuietly();

    ChildReport report{};
    const ssize_t got = read_all(controlRead.get(), &report, sizeof report);
    controlRead.closeQuietly();
    if (got == static_cast<ssize_t>(sizeof report)) {
        int status = 0;
        waitRetrying(pid, &status, 0);
        return fail(static_cast<RunStep>(report.step), report.error);
    }

    std::optional<std::chrono::steady_clock::time_point> until;
    if (run.deadline.count() > 0)
        until = std::chrono::steady_clock::now() + run.deadline;
    const std::string_view input = run.stdinCode == FdCallback ? run.input : std::string_view();
    if (exchangeUntilDone(pid, streams, input, until, result) || (until && !exitsBefore(pid, *until))) {
        // Streams still open at the deadline were closed by the exchange.
        killGroup(pid, result);
        return result;
    }
    int status = 0;
    if (waitRetrying(pid, &status, run.reportStopped ? WUNTRACED : 0) < 0) {
        if (result.failed == RunStep::none)
            return fail(RunStep::wait, errno);
        return result;
    }
    result.status = status;
    return result;
}

} // namespace vantor::process
