// fork_execv and its output-collecting forms, setup_child_fds and the waiting
// functions. Pipe, fcntl, fork and memory failures end the program through
// print_error; a child that cannot start writes why on its standard error and
// exits with 255; how a child ended is logged and returned as -1.
#include "postfix-server/proc-exec/proc_exec.h"

#include "postfix-server/proc-exec/proc_argv.h"
#include "postfix-server/proc-exec/proc_messages.h"
#include "process/child_side.h"
#include "process/exec_cmd.h"
#include "process/fd_holder.h"
#include "process/pipe_exchange.h"
#include "process/vfork_child.h"
#include "runtime/errno_keeper.h"
#include "runtime/log.h"
#include "runtime/printf_alloc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace msg = vantor::proc_msg;
using vantor::process::FdHolder;

namespace {

constexpr int kChildFailureStatus = 255;
// A child that has exited while something it started holds its pipes keeps
// the caller until this long has passed without output.
constexpr vantor::process::AfterExit kAfterExit{std::chrono::milliseconds{0}, std::chrono::seconds{1}};
constexpr int kFirstCapacity = 4096;
// Below this much free room a pipe buffer grows before the next read.
constexpr int kLeastFreeRoom = 2048;

// ---- the child, between fork and exec: async-signal-safe calls only ----

[[noreturn]] void child_fail(const char* prefix, int err)
{
    vantor::process::ChildMessage message;
    (message << prefix).describe(err) << "\n";
    message.writeTo(2);
    _exit(kChildFailureStatus);
}

// A stream given as -1 is /dev/null.
void child_redirect(int fdIn, int fdOut, int fdErr)
{
    int fds[3] = {fdIn, fdOut, fdErr};
    if (vantor::process::redirectStandardStreamsOrNull(fds) >= 0)
        child_fail(msg::childDupFailed, errno);
}

// Everything the child needs, prepared before the vfork: the child shares
// the caller's memory until its exec, so it only reads this.
struct ChildPlan {
    int fdIn;
    int fdOut;
    int fdErr;
    const char* path;
    char* const* argv;
    const char* execFailed;
    sigset_t callerMask;
};

[[noreturn]] void run_child(void* context)
{
    const ChildPlan& plan = *static_cast<const ChildPlan*>(context);
    vantor::process::resetChildSignalActions();
    sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
    child_redirect(plan.fdIn, plan.fdOut, plan.fdErr);
    close_fds_from(3);
    execv(plan.path, plan.argv);
    child_fail(plan.execFailed, errno);
}

// ---- the parent ----

// Grows *buffer, as the pipe buffers grow (by pages up to 8 KiB, then
// doubling), until more than kLeastFreeRoom bytes are free and need bytes
// fit with a final NUL. Running out of memory ends the program.
void make_room(char** buffer, int* capacity, int used, std::size_t need)
{
    while (*capacity - used <= kLeastFreeRoom || static_cast<std::size_t>(*capacity - used - 1) < need) {
        const long grown = *capacity <= kFirstCapacity ? *capacity + kFirstCapacity : 2L * *capacity;
        char* bigger =
            grown <= INT_MAX ? static_cast<char*>(std::realloc(*buffer, static_cast<std::size_t>(grown))) : nullptr;
        if (!bigger) {
            errno = ENOMEM;
            print_error(1, "%s", msg::noMemory);
        }
        *buffer = bigger;
        *capacity = static_cast<int>(grown);
    }
}

// One collected stream: the text read so far, NULL until its pipe first
// gave data or its end.
struct Collected {
    char* text = nullptr;
    int capacity = 0;
    int used = 0;

    Collected() = default;
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;
    ~Collected() { std::free(text); }

    void append(const char* data, std::size_t length)
    {
        make_room(&text, &capacity, used, length);
        std::memcpy(text + used, data, length);
        used += static_cast<int>(length);
    }

    // The NUL-terminated text for the caller, or NULL when nothing came.
    char* release(bool ended)
    {
        if (ended)
            make_room(&text, &capacity, used, 0);
        if (text)
            text[used] = '\0';
        return std::exchange(text, nullptr);
    }
};

void collect_out(const char* data, std::size_t length, void* context)
{
    static_cast<Collected*>(context)[0].append(data, length);
}

void collect_err(const char* data, std::size_t length, void* context)
{
    static_cast<Collected*>(context)[1].append(data, length);
}

// fork_execv_getouterr, or fork_execv_getout when err is NULL. The pipes
// are read through the shared exchange with its one rule for a child that
// leaves a process holding them, here with the second of silence after the
// exit that this library's callers (a service script starting a daemon)
// rely on, in place of the grace.
int collect_output(char** out, char** err, const char* path, char* const argv[])
{
    *out = nullptr;
    if (err)
        *err = nullptr;
    const int count = err ? 2 : 1;
    FdHolder readEnds[2];
    FdHolder writeEnds[2];
    for (int i = 0; i < count; ++i) {
        int ends[2];
        // Close-on-exec: a child that another thread starts meanwhile must
        // not hold these pipes open and delay their end of file.
        if (pipe2(ends, O_CLOEXEC) != 0)
            print_error(1, "%s", msg::pipeFailed);
        readEnds[i] = FdHolder(ends[0]);
        writeEnds[i] = FdHolder(ends[1]);
        const int flags = fcntl(ends[0], F_GETFL);
        if (flags < 0 || fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0)
            print_error(1, "%s", msg::nonblockFailed);
    }
    const pid_t pid = fork_execv(0, writeEnds[0].get(), err ? writeEnds[1].get() : 2, path, argv);
    for (FdHolder& end : writeEnds)
        end.closeQuietly();

    Collected streams[2];
    FdHolder noInput; // the child's standard input is inherited
    vantor::process::PipeExchange io{nullptr, collect_out, collect_err, streams};
    io.afterExit = kAfterExit;
    const vantor::process::ExchangeOutcome outcome =
        vantor::process::exchangeWithChild(pid, noInput, readEnds[0], readEnds[1], io);
    using Step = vantor::process::ExchangeOutcome::Step;
    if (outcome.failed == Step::memory) {
        errno = ENOMEM;
        print_error(1, "%s", msg::noMemory);
    }
    if (outcome.failed == Step::read) {
        std::fprintf(stderr, msg::pipeReadFailed, std::strerror(outcome.error));
        errno = 0;
    }

    int result;
    if (outcome.outputCut) {
        // The child has exited; a process it started holds the pipes.
        int status = 0;
        errno = 0; // a wait that succeeds leaves errno 0 for the reports after it
        const pid_t reaped = vantor::process::waitRetrying(pid, &status, 0);
        result = reaped < 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
    } else {
        result = wait_process(pid, path, nullptr);
    }
    *out = streams[0].release(outcome.outputEnded);
    if (err)
        *err = streams[1].release(outcome.errorEnded);
    return result;
}

} // namespace

pid_t fork_execv(int fdIn, int fdOut, int fdErr, const char* path, char* const argv[])
{
    // Formatted before the fork: the child of a threaded caller must not
    // allocate.
    ChildPlan plan{fdIn, fdOut, fdErr, path, argv, printf_alloc(msg::childExecFailed, path), {}};
    // vfork: a configuring program may hold a large model in memory (all of
    // master.cf), and a fork would copy its page tables for a child that
    // only execs.
    const pid_t pid = vantor::process::vforkChild(plan.callerMask, run_child, &plan);
    {
        const vantor::ErrnoKeeper keep;
        std::free(const_cast<char*>(plan.execFailed));
    }
    if (pid < 0) {
        print_error(1, "%s", msg::forkFailed);
    }
    return pid;
}

pid_t fork_execl(int fdIn, int fdOut, int fdErr, const char* path, ...)
{
    va_list args;
    va_start(args, path);
    const vantor::proc_argv::MallocArgv argv = vantor::proc_argv::from_list(args);
    va_end(args);
    return fork_execv(fdIn, fdOut, fdErr, path, argv.get());
}

void setup_child_fds(int fdIn, int fdOut, int fdErr)
{
    if (fdIn != 0) {
        if (fdOut == 0)
            fdOut = dup(0);
        else if (fdErr == 0)
            fdErr = dup(0);
        dup2(fdIn, 0);
    }
    if (fdOut != 1) {
        if (fdErr == 1)
            fdErr = dup(1);
        dup2(fdOut, 1);
    }
    if (fdErr != 2)
        dup2(fdErr, 2);
    close_fds_from(3);
}

int wait_process(pid_t pid, const char* name, int* status)
{
    if (!name)
        name = msg::unknownName;
    if (pid < 0) {
        log_hooks.log(LOG_ERR, msg::waitNoChild, name);
        return -1;
    }
    int local = 0;
    int& raw = status ? *status : local;
    // EINTR is retried: a signal for the caller must not cost it the child's exit code.
    errno = 0;
    const pid_t reaped = vantor::process::waitRetrying(pid, &raw, WUNTRACED);
    const long child = static_cast<long>(pid);
    if (reaped < 0) {
        const int err = errno;
        log_hooks.log(LOG_ERR, msg::waitFailed, child, name, std::strerror(err), err);
        return -1;
    }
    if (reaped == 0) {
        log_hooks.log(LOG_ERR, msg::waitZero, child, name);
        return -1;
    }
    return judge_wait_status(reaped, name, raw);
}

int judge_wait_status(pid_t pid, const char* name, int raw)
{
    if (!name)
        name = msg::unknownName;
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    const long child = static_cast<long>(pid);
    const int signal = raw & 0x7f;
    if (signal >= 1 && signal <= 126)
        log_hooks.log(LOG_WARNING, msg::waitKilled, child, child, name, signal);
    else if ((raw & 0xff) == 0x7f)
        log_hooks.log(LOG_WARNING, msg::waitStopped, child, child, name, (raw >> 8) & 0xff);
    else if (raw == 0xffff)
        log_hooks.log(LOG_WARNING, msg::waitContinued, child, child, name);
    return -1;
}

int wait_child(pid_t pid, const char* name)
{
    return pid == -1 ? -1 : wait_process(pid, name, nullptr);
}

void read_pipe_chunk(int* fd, char** buffer, int* capacity, int* used)
{
    make_room(buffer, capacity, *used, 0);
    // EINTR is retried rather than taken as the end of the stream.
    ssize_t got;
    do
        got = read(*fd, *buffer + *used, static_cast<std::size_t>(*capacity - *used - 1));
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        *used += static_cast<int>(got);
        return;
    }
    if (got < 0 && errno == EAGAIN)
        return;
    const int err = got < 0 ? errno : 0;
    vantor::process::closeDescriptor(*fd);
    *fd = -1;
    if (got < 0) {
        std::fprintf(stderr, msg::pipeReadFailed, std::strerror(err));
        errno = 0;
    }
}

int fork_execv_getout(char** out, const char* path, char* const argv[])
{
    return collect_output(out, nullptr, path, argv);
}

int fork_execl_getout(char** out, const char* path, ...)
{
    va_list args;
    va_start(args, path);
    const vantor::proc_argv::MallocArgv argv = vantor::proc_argv::from_list(args);
    va_end(args);
    return collect_output(out, nullptr, path, argv.get());
}

int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[])
{
    return collect_output(out, err, path, argv);
}

int fork_execl_getouterr(char** out, char** err, const char* path, ...)
{
    va_list args;
    va_start(args, path);
    const vantor::proc_argv::MallocArgv argv = vantor::proc_argv::from_list(args);
    va_end(args);
    return collect_output(out, err, path, argv.get());
}
