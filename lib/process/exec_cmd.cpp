// External command runner: a vfork'd child on three pipes, fed and drained by
// the exchange of pipe_exchange.h until its pipes are closed, or a short
// grace after its exit has passed, then reaped. Start failures throw;
// a child failing before its exec writes print_error's report itself and
// exits 1. The failure report names the signal that killed a child, says
// when reading stopped with its output still open and, when only the end of
// its output was kept, how much came before.
#include "process/exec_cmd.h"

#include "process/child_side.h"
#include "process/fd_holder.h"
#include "process/vfork_child.h"
#include "runtime/errno_keeper.h"
#include "runtime/log.h"
#include "runtime/privilege_drop.h"
#include "runtime/shell_quote.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

extern char** environ;

using vantor::process::ChildMessage;
using vantor::process::FdHolder;

namespace {

// The texts of the user switch, as the runtime's switch_to_user words them;
// the child cannot call it, since it looks the user up and allocates.
constexpr char kUnknownUser[] = "Unable to getpwnam for user %s";
constexpr char kUserNotFound[] = "User '%s' not found";
constexpr char kChdirFailed[] = "Cannot chdir to '%s' homedir '%s'";
constexpr char kGroupsFailed[] = "Unable to init new groups for user '%s': ";
constexpr char kSetgidFailed[] = "Failed to setgid: %d\n";
constexpr char kSetuidFailed[] = "Failed to setuid: %d\n";

constexpr std::size_t kBufferSize = 4096;

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// Everything the child needs, prepared before the fork so that the child
// neither allocates nor looks anything up.
struct LaunchPlan {
    int fds[3];
    char* const* argv;
    char* const* envp = environ;
    std::vector<std::string> envEntries;
    std::vector<char*> envPointers;
    bool badEnvName = false;
    // Where the program is tried, in order, as execvp would search PATH.
    std::vector<std::string> candidates;
    // "/bin/sh", the candidate, argv[1]...: a file the kernel cannot run is
    // given to the shell, as execvp does.
    std::vector<char*> shellArgv;

    enum class User { Keep, Missing, Switch } user = User::Keep;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool chdirHome = false;
    std::string home;
    int lookupErrno = 0;
    // Reports of the user switch, formatted here.
    std::string unknownUserText, userNotFoundText, chdirText, groupsText, setgidText, setuidText;

    sigset_t callerMask; // restored in the child before the exec
};

void plan_environment(LaunchPlan& plan, const std::map<std::string, std::string>& environment)
{
    if (environment.empty())
        return;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (!environment.count(std::string(text.substr(0, text.find('=')))))
            plan.envEntries.emplace_back(text);
    }
    for (const auto& [name, value] : environment) {
        // setenv refuses these; the child reports it as setenv's failure.
        if (name.empty() || name.find('=') != std::string::npos)
            plan.badEnvName = true;
        plan.envEntries.push_back(name + "=" + value);
    }
    for (std::string& entry : plan.envEntries)
        plan.envPointers.push_back(entry.data());
    plan.envPointers.push_back(nullptr);
    plan.envp = plan.envPointers.data();
}

// PATH is taken from the child's environment, as execvp after setenv would.
void plan_candidates(LaunchPlan& plan, const char* program, const std::map<std::string, std::string>& environment)
{
    if (!*program || std::strchr(program, '/')) {
        plan.candidates.emplace_back(program);
    } else {
        const auto entry = environment.find("PATH");
        const char* inherited = std::getenv("PATH");
        const std::string path = entry != environment.end() ? entry->second : inherited ? inherited : "/bin:/usr/bin";
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            const std::string dir = path.substr(start, end - start);
            plan.candidates.push_back(dir.empty() ? std::string(program) : dir + "/" + program);
            if (end == path.size())
                break;
            start = end + 1;
        }
    }
    plan.shellArgv = {const_cast<char*>("/bin/sh"), nullptr};
    if (plan.argv[0])
        for (char* const* arg = plan.argv + 1; *arg; ++arg)
            plan.shellArgv.push_back(*arg);
    plan.shellArgv.push_back(nullptr);
}

// A user with uid 0 means no switch. A user that does not exist is never
// taken for root: the child reports it and the program does not run.
void plan_user(LaunchPlan& plan, const std::string& user, unsigned char flags)
{
    if (user.empty())
        return;
    passwd record{};
    passwd* found = nullptr;
    std::vector<char> strings(1024);
    int rc;
    while ((rc = getpwnam_r(user.c_str(), &record, strings.data(), strings.size(), &found)) == ERANGE || rc == EINTR)
        if (rc == ERANGE)
            strings.resize(strings.size() * 2);
    if (!found) {
        plan.user = LaunchPlan::User::Missing;
        plan.lookupErrno = rc;
        plan.unknownUserText = formatted(kUnknownUser, user.c_str());
        plan.userNotFoundText = formatted(kUserNotFound, user.c_str());
        return;
    }
    if (record.pw_uid == 0)
        return;
    plan.user = LaunchPlan::User::Switch;
    plan.uid = record.pw_uid;
    plan.gid = record.pw_gid;
    plan.home = record.pw_dir ? record.pw_dir : "";
    plan.chdirHome = flags != 0;
    // The supplementary groups initgroups would set.
    for (int size = 32;;) {
        plan.groups.resize(size);
        int count = size;
        if (getgrouplist(user.c_str(), plan.gid, plan.groups.data(), &count) >= 0) {
            plan.groups.resize(count);
            break;
        }
        size = std::max(count, size * 2);
    }
    plan.chdirText = formatted(kChdirFailed, user.c_str(), plan.home.c_str());
    plan.groupsText = formatted(kGroupsFailed, user.c_str());
    plan.setgidText = formatted(kSetgidFailed, static_cast<int>(plan.gid));
    plan.setuidText = formatted(kSetuidFailed, static_cast<int>(plan.uid));
}

// ---- the child, between vfork and exec: async-signal-safe calls only ----

// What print_error writes: the message, "\nSystem error N: text" when err is
// set and a final newline, to standard error and then standard output.
void child_print_error(ChildMessage message, int err)
{
    if (err != 0)
        (message << "\nSystem error " << static_cast<long long>(err) << ": ").describe(err);
    if (!message.endsWithNewline())
        message << "\n";
    message.writeTo(2);
    message.writeTo(1);
}

[[noreturn]] void child_fail(const ChildMessage& message, int err)
{
    child_print_error(message, err);
    _exit(1);
}

// A failed system call reported as the what() of its SystemError.
[[noreturn]] void child_fail_call(const char* what, int err)
{
    child_fail((ChildMessage() << what << ": ").describe(err), err);
}

// A stream given as -1 is /dev/null.
void child_redirect(const int (&given)[3])
{
    int fds[3] = {given[0], given[1], given[2]};
    if (vantor::process::redirectStandardStreamsOrNull(fds) >= 0)
        child_fail_call(vantor::execmsg::dup2Failed, errno);
}

void child_switch_user(const LaunchPlan& plan)
{
    switch (plan.user) {
    case LaunchPlan::User::Keep:
        return;
    case LaunchPlan::User::Missing:
        child_print_error(ChildMessage() << plan.unknownUserText, plan.lookupErrno);
        child_fail(ChildMessage() << plan.userNotFoundText, 0);
    case LaunchPlan::User::Switch:
        break;
    }
    if (plan.chdirHome && chdir(plan.home.c_str()) != 0)
        child_fail(ChildMessage() << plan.chdirText, errno);
    const vantor::PrivilegeDrop drop{
        .groups = plan.groups.data(), .groupCount = plan.groups.size(), .gid = plan.gid, .uid = plan.uid};
    switch (vantor::dropPrivileges(drop, vantor::DropScope::child)) {
    case vantor::DropStep::none:
        return;
    case vantor::DropStep::groups: {
        const int err = errno;
        child_fail((ChildMessage() << plan.groupsText).describe(err), err);
    }
    case vantor::DropStep::gid:
        child_fail(ChildMessage() << plan.setgidText, errno);
    case vantor::DropStep::uid:
        child_fail(ChildMessage() << plan.setuidText, errno);
    }
}

// execvp over the prepared candidates: a missing or inaccessible file moves
// on to the next one, any other failure ends the search.
[[noreturn]] void child_exec(LaunchPlan& plan)
{
    bool sawEacces = false;
    int err = ENOENT;
    for (const std::string& candidate : plan.candidates) {
        execve(candidate.c_str(), plan.argv, plan.envp);
        err = errno;
        if (err == ENOEXEC) {
            plan.shellArgv[1] = const_cast<char*>(candidate.c_str());
            execve(plan.shellArgv[0], plan.shellArgv.data(), plan.envp);
            err = errno;
        }
        switch (err) {
        case EACCES:
            sawEacces = true;
            break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            child_fail((ChildMessage() << vantor::execmsg::execFailed).describe(err) << "\n", err);
        }
    }
    if (sawEacces)
        err = EACCES;
    child_fail((ChildMessage() << vantor::execmsg::execFailed).describe(err) << "\n", err);
}

[[noreturn]] __attribute__((noinline)) void run_child(LaunchPlan& plan) noexcept
{
    vantor::process::resetChildSignalActions();
    child_redirect(plan.fds);
    close_fds_from(3);
    child_switch_user(plan);
    if (plan.badEnvName)
        child_fail_call(vantor::execmsg::setenvFailed, EINVAL);
    sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
    child_exec(plan);
}

// ---- the parent ----

struct PipeEnds {
    FdHolder read;
    FdHolder write;
};

// Close-on-exec, so that children started elsewhere do not keep the pipes
// open; the child of this run gets its ends through dup2. A failure here
// ends the program through print_error, not an exception: the runner's
// contract fixes that for these two steps, unlike every later failure.
PipeEnds make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        print_error(1, "%s", vantor::execmsg::pipeFailed);
    return {FdHolder(fds[0]), FdHolder(fds[1])};
}

void set_nonblocking(const FdHolder& end)
{
    if (fcntl(end.get(), F_SETFL, O_NONBLOCK) != 0)
        print_error(1, "%s", vantor::execmsg::nonblockFailed);
}

std::size_t copy_input(char* buffer, std::size_t size, void* context)
{
    auto* io = static_cast<vantor::ExecOutputs*>(context);
    const std::size_t count = std::min(size, io->input->size() - io->offset);
    std::memcpy(buffer, io->input->data() + io->offset, count);
    io->offset += count;
    return count;
}

void append_output(const char* data, std::size_t length, void* context)
{
    static_cast<vantor::ExecOutputs*>(context)->output->append(data, length);
}

void append_error(const char* data, std::size_t length, void* context)
{
    static_cast<vantor::ExecOutputs*>(context)->error->append(data, length);
}

} // namespace

pid_t forkExecvPipes(int stdinFd, int stdoutFd, int stderrFd, const char* program, char* const* argv,
                     const std::string& user, unsigned char flags,
                     const std::map<std::string, std::string>& environment)
{
    LaunchPlan plan;
    plan.fds[0] = stdinFd;
    plan.fds[1] = stdoutFd;
    plan.fds[2] = stderrFd;
    plan.argv = argv;
    plan_environment(plan, environment);
    plan_candidates(plan, program, environment);
    plan_user(plan, user, flags);

    // The child only reads what was prepared above and makes
    // async-signal-safe calls: it runs in our memory until it execs.
    const pid_t pid = vantor::process::vforkChild(
        plan.callerMask, [](void* context) { run_child(*static_cast<LaunchPlan*>(context)); }, &plan);
    if (pid < 0)
        vantor::throwSystemError(vantor::execmsg::forkFailed, errno);
    return pid;
}

namespace {

// The run behind every forkExecvGetOutErr; *waitStatus (when given) gets the
// raw wait status, or -1 when the child could not be waited for, and
// *outputCut (when given) whether its output or error was still open when
// reading stopped after the grace.
int run_collecting(ExecProducer producer, ExecSink stdoutSink, ExecSink stderrSink, const char* program,
                   char* const* argv, const std::string& user, unsigned char flags,
                   const std::map<std::string, std::string>& environment, void* context, std::size_t inSize,
                   std::size_t outSize, std::size_t errSize, int* waitStatus, bool* outputCut)
{
    PipeEnds in = make_pipe();
    PipeEnds out = make_pipe();
    PipeEnds err = make_pipe();
    set_nonblocking(in.write);
    set_nonblocking(out.read);
    set_nonblocking(err.read);

    const pid_t pid =
        forkExecvPipes(in.read.get(), out.write.get(), err.write.get(), program, argv, user, flags, environment);
    in.read.closeQuietly();
    out.write.closeQuietly();
    err.write.closeQuietly();

    std::exception_ptr failure;
    try {
        const vantor::process::ExchangeOutcome outcome = vantor::process::exchangeWithChild(
            pid, in.write, out.read, err.read, {producer, stdoutSink, stderrSink, context, inSize, outSize, errSize});
        using Step = vantor::process::ExchangeOutcome::Step;
        if (outcome.failed == Step::memory)
            throw std::bad_alloc();
        if (outcome.failed != Step::none)
            vantor::throwSystemError(outcome.failed == Step::poll   ? vantor::execmsg::pollFailed
                                     : outcome.failed == Step::read ? vantor::execmsg::readFailed
                                                                    : vantor::execmsg::writeFailed,
                                     outcome.error);
        if (outputCut)
            *outputCut = outcome.outputCut;
    } catch (...) {
        failure = std::current_exception();
        kill(pid, SIGTERM);
        in.write.closeQuietly();
        out.read.closeQuietly();
        err.read.closeQuietly();
    }

    int status = 0;
    const pid_t waited = vantor::process::waitRetrying(pid, &status, 0);
    if (failure)
        std::rethrow_exception(failure);
    if (waitStatus)
        *waitStatus = waited == pid ? status : -1;
    // The run's errno is that of the wait when it failed, else none.
    if (waited == pid)
        errno = 0;
    return waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ExecCmd's context: the input fed as by the convenience overloads, and of
// each output text only the last `limit` bytes kept, the rest counted.
struct TailOutputs {
    vantor::ExecOutputs io;
    std::size_t limit;
    std::size_t* outputLeftOut;
    std::size_t* errorLeftOut;
};

// Drops all but the last limit bytes of text into the count.
void trim_to_tail(std::string& text, std::size_t& leftOut, std::size_t limit)
{
    if (text.size() <= limit)
        return;
    const std::size_t excess = text.size() - limit;
    text.erase(0, excess);
    leftOut += excess;
}

// The text may grow to twice the limit before it is trimmed, so that a child
// writing without end costs a bounded amount of memory and every byte is
// moved only a few times.
void append_tail(std::string& text, std::size_t& leftOut, std::size_t limit, const char* data, std::size_t length)
{
    text.append(data, length);
    if (text.size() > limit && text.size() - limit > limit)
        trim_to_tail(text, leftOut, limit);
}

void append_output_tail(const char* data, std::size_t length, void* context)
{
    auto* tail = static_cast<TailOutputs*>(context);
    append_tail(*tail->io.output, *tail->outputLeftOut, tail->limit, data, length);
}

void append_error_tail(const char* data, std::size_t length, void* context)
{
    auto* tail = static_cast<TailOutputs*>(context);
    append_tail(*tail->io.error, *tail->errorLeftOut, tail->limit, data, length);
}

std::size_t copy_tail_input(char* buffer, std::size_t size, void* context)
{
    return copy_input(buffer, size, &static_cast<TailOutputs*>(context)->io);
}

} // namespace

int forkExecvGetOutErr(ExecProducer producer, ExecSink stdoutSink, ExecSink stderrSink, const char* program,
                       char* const* argv, const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment, void* context, std::size_t inSize,
                       std::size_t outSize, std::size_t errSize)
{
    return run_collecting(producer, stdoutSink, stderrSink, program, argv, user, flags, environment, context, inSize,
                          outSize, errSize, nullptr, nullptr);
}

int forkExecvGetOutErr(const std::string& input, std::string* output, std::string* error, const char* program,
                       char* const* argv, const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment)
{
    vantor::ExecOutputs io{&input, 0, output, error};
    return forkExecvGetOutErr(copy_input, output ? append_output : nullptr, error ? append_error : nullptr, program,
                              argv, user, flags, environment, &io, kBufferSize, kBufferSize, kBufferSize);
}

int forkExecvGetOutErr(std::string* output, std::string* error, const char* program, char* const* argv,
                       const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment)
{
    return forkExecvGetOutErr(std::string(), output, error, program, argv, user, flags, environment);
}

int forkExecvGetOutErr(std::string* output, std::string* error, const char* program, char* const* argv,
                       const std::string& user, unsigned char flags)
{
    return forkExecvGetOutErr(output, error, program, argv, user, flags, {});
}

int forkExecvGetOutErr(std::string* output, std::string* error, const char* program, char* const* argv)
{
    return forkExecvGetOutErr(output, error, program, argv, std::string(), 1);
}

int forkExecvGetOutErr(std::string* output, const char* program, char* const* argv)
{
    std::string discarded;
    return forkExecvGetOutErr(output, &discarded, program, argv);
}

int forkExecvGetOutErr(std::string* output, std::string* error, const std::vector<std::string>& args,
                       const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment)
{
    const char* program = args.at(0).c_str();
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return forkExecvGetOutErr(std::string(), output, error, program, argv.data(), user, flags, environment);
}

int forkExecvGetOutErr(std::string* output, std::string* error, const std::vector<std::string>& args)
{
    return forkExecvGetOutErr(output, error, args, std::string(), 0, {});
}

bool readToCallback(int fd, ExecSink sink, void* context, char* buffer, std::size_t size)
{
    const vantor::process::PipeStep step = vantor::process::drainPipe(fd, sink, context, buffer, size);
    if (step == vantor::process::PipeStep::failed)
        vantor::throwSystemError(vantor::execmsg::readFailed, errno);
    return step == vantor::process::PipeStep::open;
}

bool writeFromCallback(int fd, char* buffer, std::size_t size, std::size_t* pending, ExecProducer producer,
                       void* context)
{
    const vantor::process::PipeStep step = vantor::process::feedPipe(fd, buffer, size, pending, producer, context);
    if (step == vantor::process::PipeStep::failed && errno != EPIPE)
        vantor::throwSystemError(vantor::execmsg::writeFailed, errno);
    return step == vantor::process::PipeStep::open;
}

int dup2Custom(int fd, int target)
{
    if (fd == target)
        return fd;
    if (fd == -1 && (fd = open("/dev/null", O_RDWR)) < 0)
        vantor::throwSystemError(vantor::execmsg::dup2Failed, errno);
    const int result = dup2(fd, target);
    close(fd);
    return result;
}

void close_fds_from(int first)
{
    vantor::ErrnoKeeper keep;
    if (close_range(static_cast<unsigned>(first), ~0U, 0) != 0 && close_fds_proc(first) != 0)
        close_fds_all(first);
}

// getdents64 rather than readdir, which allocates: this runs in children.
int close_fds_proc(int first)
{
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const int limit = getdtablesize();
    // Too many entries means the descriptors would be faster closed blindly.
    int budget = limit >= 1000 ? limit / 10 : 100;
    bool failed = false;
    bool sawSelf = false;
    alignas(struct dirent64) char entries[2048];
    while (!failed) {
        const ssize_t got = getdents64(dir, entries, sizeof entries);
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        for (ssize_t offset = 0; offset < got && !failed;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] == '.')
                continue;
            const int fd = parse_fd_name(entry->d_name);
            if (fd < 0 || fd >= limit) {
                failed = true;
                break;
            }
            if (fd == dir)
                sawSelf = true;
            else if (fd >= first)
                close(fd);
            if (budget == 0)
                failed = true;
            else
                --budget;
        }
    }
    close(dir);
    return failed || !sawSelf ? -1 : 0;
}

void close_fds_all(int first)
{
    vantor::ErrnoKeeper keep;
    for (int fd = getdtablesize(); fd >= first; --fd)
        close(fd);
}

int parse_fd_name(const char* name)
{
    if (!name || name[0] < '0' || name[0] > '9' || (name[0] == '0' && name[1] != '\0'))
        return -1;
    const int err = errno;
    errno = 0;
    char* end;
    const long value = std::strtol(name, &end, 10);
    if (errno != 0 || *end != '\0' || value > INT_MAX)
        return -1;
    errno = err;
    return static_cast<int>(value);
}

namespace vantor {

const char* ExecCmd::Failed()
{
    return execmsg::failedTag;
}

ExecCmd::ExecCmd(const std::string& path) : program_(path)
{
    argv_.push_back(nullptr);
    addArg(path);
}

ExecCmd::~ExecCmd()
{
    for (char* arg : argv_)
        std::free(arg);
}

ExecCmd& ExecCmd::addArg(const std::string& arg)
{
    argv_.reserve(argv_.size() + 1);
    char* copy = strdup(arg.c_str());
    if (!copy)
        throw std::bad_alloc();
    argv_.back() = copy;
    argv_.push_back(nullptr);
    return *this;
}

void ExecCmd::setEnv(const std::string& name, const std::string& value)
{
    environment_[name] = value;
}

int ExecCmd::execute()
{
    started_ = true;
    errno = 0;
    TailOutputs tail{{&input_, 0, &output_, &error_}, keepLimit_, &outputLeftOut_, &errorLeftOut_};
    int status = -1;
    bool cut = false;
    int result;
    try {
        result =
            run_collecting(copy_tail_input, append_output_tail, append_error_tail, program_.c_str(), argv_.data(),
                           user_, flags_, environment_, &tail, kBufferSize, kBufferSize, kBufferSize, &status, &cut);
    } catch (...) {
        trim_to_tail(output_, outputLeftOut_, keepLimit_);
        trim_to_tail(error_, errorLeftOut_, keepLimit_);
        throw;
    }
    savedErrno_ = errno;
    trim_to_tail(output_, outputLeftOut_, keepLimit_);
    trim_to_tail(error_, errorLeftOut_, keepLimit_);
    lastError_ = savedErrno_ != 0 ? std::strerror(savedErrno_) : "";
    returnCode_ = result;
    signal_ = status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outputCut_ = cut;
    finished_ = true;
    return result;
}

void ExecCmd::keepOutputTail(std::size_t limit)
{
    keepLimit_ = limit;
    trim_to_tail(output_, outputLeftOut_, keepLimit_);
    trim_to_tail(error_, errorLeftOut_, keepLimit_);
}

void ExecCmd::run()
{
    if (execute() != 0)
        reportError();
}

int ExecCmd::runNoThrow()
{
    // The callers use this where a command's failure, a failed start
    // included, must not stop what they do next; the stored code tells them
    // what happened, and -1 says that no run ever stored one.
    try {
        execute();
    } catch (...) {
    }
    return returnCode_;
}

std::string ExecCmd::commandLine() const
{
    std::string line;
    for (auto arg = argv_.begin(); *arg; ++arg) {
        if (arg != argv_.begin())
            line += ' ';
        line += **arg ? shellEscape(*arg) : "''";
    }
    return line;
}

std::string ExecCmd::formatOutputSection(const std::string& name, const std::string& text, std::size_t leftOut)
{
    if (text.empty() && leftOut == 0)
        return std::string();
    const std::string omission = leftOut != 0 ? (boost::format(execmsg::leftOut) % leftOut).str() : "";
    return (boost::format("%1% is\n%2%%3%%4%") % name % omission % text %
            (text.empty() || text.back() == '\n' ? "" : "\n"))
        .str();
}

std::string ExecCmd::describeSignal(int number)
{
    if (number == 0)
        return std::string();
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation ? (boost::format(execmsg::killedNamed) % number % abbreviation).str()
                        : (boost::format(execmsg::killed) % number).str();
}

void ExecCmd::reportError() const
{
    throw ExFailed(execmsg::failedTag, execmsg::failedMessage, execmsg::failedCode, execmsg::failedFunction,
                   execmsg::failedFile, execmsg::failedLine) %
        commandLine() % returnCode_ % describeSignal(signal_) % describeCut() % formatOutputSection("Stdin", input_) %
        formatOutputSection("Stdout", output_, outputLeftOut_) % formatOutputSection("Stderr", error_, errorLeftOut_) %
        formatOutputSection("Last error", lastError_);
}

std::string ExecCmd::describeCut() const
{
    return outputCut_ ? (boost::format(execmsg::outputCut) % process::outputGrace.count()).str() : std::string();
}

std::string ExecCmd::describeResult() const
{
    std::string text = "The return code was " + std::to_string(returnCode_);
    text += output_.empty() ? " \nNo output on STDOUT were performed by the utility"
                            : " \nThe output on STDOUT was: \n" + output_;
    text += error_.empty() ? " \nNo output on STDERR were performed by the utility"
                           : " \nThe output on STDERR was: \n" + error_;
    if (outputCut_) {
        const std::string cut = describeCut();
        text += " \n" + cut.substr(0, cut.size() - 1);
    }
    if (!lastError_.empty())
        text += " \nThe last error was: \n" + lastError_;
    return text;
}

std::string generateUuid()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string uuid = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
    for (char& c : uuid)
        if (c == 'x')
            c = digits[std::rand() & 15];
    return uuid;
}

} // namespace vantor
