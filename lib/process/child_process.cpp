// Child spawn. Everything the child needs is prepared before fork: between
// fork and exec the child makes only async-signal-safe calls (the caller's
// setup callback aside), reports a failure with write(2) on the control pipe
// and ends with _exit(65, 66 or 67), never returning into the caller's code.
// Without a setup callback the child is started with vfork, as cheaply as
// posix_spawn; the callback is the caller's own code, which may allocate or
// take locks, so it gets a forked child with memory of its own.
#include "process/child_process.h"

#include "process/child_side.h"
#include "process/exec_cmd.h"
#include "process/pipe_messages.h"
#include "process/vfork_child.h"
#include "runtime/exceptions.h"
#include "runtime/stream_io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantor::process {
namespace {

int openDevNull(int flags, const char* what)
{
    int fd;
    do
        fd = ::open("/dev/null", flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw SystemError(what, errno);
    return fd;
}

// Both ends close-on-exec: the child moves its end onto 0, 1 or 2 with dup2,
// which clears the flag, so no other child of a pipeline inherits either end.
void makePipe(FdHolder& readEnd, FdHolder& writeEnd, const char* what)
{
    int fds[2];
    int rc;
    do
        rc = ::pipe2(fds, O_CLOEXEC);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw SystemError(what, errno);
    readEnd = FdHolder(fds[0]);
    writeEnd = FdHolder(fds[1]);
}

// ---- between fork and exec: async-signal-safe only, no allocation ----

// One report field: its parts, then the terminating NUL. Written part by
// part, so that no message is cut to fit a buffer.
void writeField(int fd, std::initializer_list<std::string_view> parts) noexcept
{
    if (fd < 0)
        return;
    for (std::string_view part : parts)
        writeAllTo(fd, part);
    writeAllTo(fd, std::string_view("", 1));
}

// The report of a SystemError whose what() is what, ": " and description
// (what alone when description is empty).
[[noreturn]] void reportSystemError(int control, std::string_view what, std::string_view description, int err) noexcept
{
    writeField(control, {msg::fieldType, msg::typeSystemError});
    writeField(control, {msg::fieldMessage, what, description.empty() ? "" : ": ", description});
    ChildMessage code;
    code << static_cast<long long>(err);
    writeField(control, {msg::fieldCode, code.text()});
    ::_exit(msg::exitSystemError);
}

[[noreturn]] void failChild(int control, const char* what, int err) noexcept
{
    ChildMessage description;
    description.describe(err);
    reportSystemError(control, what, description.text(), err);
}

[[noreturn]] void failChildWith(int control, const char* type, const char* message, int status) noexcept
{
    writeField(control, {msg::fieldType, type});
    writeField(control, {msg::fieldMessage, message});
    ::_exit(status);
}

// One standard stream of the child: source -1 keeps what is inherited.
struct Stream {
    int source;  // put on the descriptor numbered as the stream's index
    bool opened; // opened by this spawn, closed once set up
    const char* failure;
};

// Everything the child uses, filled before fork. A vfork'd child shares it
// with the parent, so the child only reads it.
struct ChildPlan {
    Stream streams[3];
    bool stderrSameAsStdout;
    int parentEnds[3];
    int control;
    const char* workingDirectory;
    bool closeOtherDescriptors;
    const ChildSetup* setup;    // null in a vfork'd child
    const sigset_t* signalMask; // the mask to exec with; null keeps the current one
    sigset_t callerMask;        // saved by vforkChild
    const char* program;
    char* const* argv;
    char* const* environment;
    bool searchPath;
};

[[noreturn]] void runChild(const ChildPlan& plan) noexcept
{
    int control = plan.control;
    for (int fd : plan.parentEnds)
        if (fd >= 0)
            ::close(fd);

    int sources[3] = {plan.streams[0].source, plan.streams[1].source, plan.streams[2].source};
    if (const int failed = redirectStandardStreams(sources); failed >= 0)
        failChild(control, plan.streams[failed].failure, errno);
    int sameAsStdout[3] = {-1, -1, STDOUT_FILENO};
    if (plan.stderrSameAsStdout && sources[1] >= 0 && redirectStandardStreams(sameAsStdout) >= 0)
        failChild(control, msg::stderrDup2, errno);
    for (int i = 0; i < 3; ++i)
        if (plan.streams[i].opened && sources[i] > 2)
            ::close(sources[i]);

    if (plan.workingDirectory != nullptr) {
        int rc;
        do
            rc = ::chdir(plan.workingDirectory);
        while (rc < 0 && errno == EINTR);
        if (rc < 0)
            failChild(control, msg::chdir, errno);
    }
    if (plan.closeOtherDescriptors)
        control = closeAllButControl(control);

    if (plan.setup != nullptr) {
        // The caller's own code: whatever it throws is reported like our failures.
        try {
            (*plan.setup)();
        } catch (const SystemError& e) {
            reportSystemError(control, e.what(), {}, e.errnoValue());
        } catch (const std::runtime_error& e) {
            failChildWith(control, msg::typeRuntimeError, e.what(), msg::exitException);
        } catch (const std::exception& e) {
            failChildWith(control, msg::typeException, e.what(), msg::exitException);
        } catch (...) {
            failChildWith(control, msg::typeRuntimeError, msg::unknownError, msg::exitUnknown);
        }
    }

    // The program starts with the caller's mask, not the one the launch set
    // up (nor the full one of a vfork'd child), and with SIGPIPE at its
    // default even when this process ignores it.
    resetChildSignalActions();
    if (plan.signalMask != nullptr)
        ::sigprocmask(SIG_SETMASK, plan.signalMask, nullptr);

    const char* failure;
    do {
        if (plan.environment != nullptr) {
            failure = msg::execve;
            ::execve(plan.program, plan.argv, plan.environment);
        } else if (plan.searchPath) {
            // glibc searches the PATH on the stack, without allocating
            // (its posix_spawnp runs the same code in a vfork'd child).
            failure = msg::execvp;
            ::execvp(plan.program, plan.argv);
        } else {
            failure = msg::execv;
            ::execv(plan.program, plan.argv);
        }
    } while (errno == EINTR);
    failChild(control, failure, errno);
}

// ---- the report, read back in the parent ----

int parseCode(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return EINVAL;
    return value;
}

} // namespace

void ChildProcess::spawn(char* const* argv, const char* program, const char* workingDirectory, char* const* environment,
                         bool closeOtherDescriptors, bool searchPath, const ChildSetup& setup, int stdinCode,
                         int stdoutCode, int stderrCode, const sigset_t* signalMask)
{
    close();
    pid_ = -1;

    FdHolder childEnds[3]; // what this spawn opens for the child
    ChildPlan plan{};
    plan.streams[0] = {-1, false, msg::stdinDup2};
    plan.streams[1] = {-1, false, msg::stdoutDup2};
    plan.streams[2] = {-1, false, msg::stderrDup2};

    switch (stdinCode) {
    case FdDevNull:
        childEnds[0] = FdHolder(openDevNull(O_RDONLY, msg::stdinDevNull));
        break;
    case FdInherit:
        break;
    case FdCallback:
        makePipe(childEnds[0], stdin_, msg::stdinPipe);
        break;
    default:
        if (stdinCode < 0)
            throw std::invalid_argument(msg::invalidStdin);
        plan.streams[0].source = stdinCode;
    }
    switch (stdoutCode) {
    case FdDevNull:
        childEnds[1] = FdHolder(openDevNull(O_WRONLY, msg::stdoutDevNull));
        break;
    case FdInherit:
        break;
    case FdCallback:
        makePipe(stdout_, childEnds[1], msg::stdoutPipe);
        break;
    default:
        if (stdoutCode < 0)
            throw std::invalid_argument(msg::invalidStdout);
        plan.streams[1].source = stdoutCode;
    }
    switch (stderrCode) {
    case FdDevNull:
        childEnds[2] = FdHolder(openDevNull(O_WRONLY, msg::stderrDevNull));
        break;
    case FdInherit:
        break;
    case FdCallback:
        makePipe(stderr_, childEnds[2], msg::stderrPipe);
        break;
    case FdSameAsStdout:
        plan.stderrSameAsStdout = true;
        break;
    default:
        if (stderrCode < 0)
            throw std::invalid_argument(msg::invalidStderr);
        plan.streams[2].source = stderrCode;
    }
    for (int i = 0; i < 3; ++i)
        if (childEnds[i].isOpen()) {
            plan.streams[i].source = childEnds[i].get();
            plan.streams[i].opened = true;
        }
    makePipe(controlRead_, controlWrite_, msg::controlPipe);

    plan.parentEnds[0] = stdin_.get();
    plan.parentEnds[1] = stdout_.get();
    plan.parentEnds[2] = stderr_.get();
    plan.control = controlWrite_.get();
    plan.workingDirectory = workingDirectory;
    plan.closeOtherDescriptors = closeOtherDescriptors;
    plan.program = program;
    plan.argv = argv;
    plan.environment = environment;
    plan.searchPath = searchPath;

    pid_t pid;
    if (setup.empty()) {
        // vforkChild blocks every signal; without a mask given the program
        // gets back the one in force now.
        plan.signalMask = signalMask != nullptr ? signalMask : &plan.callerMask;
        pid = vforkChild(
            plan.callerMask, [](void* context) { runChild(*static_cast<const ChildPlan*>(context)); }, &plan);
    } else {
        plan.setup = &setup;
        plan.signalMask = signalMask;
        do
            pid = ::fork();
        while (pid < 0 && errno == EINTR);
        if (pid == 0)
            runChild(plan);
    }
    if (pid < 0)
        throw SystemError(msg::fork, errno);
    pid_ = pid;

    controlWrite_.close();
    for (FdHolder& end : childEnds)
        end.close();
}

void ChildProcess::waitExec()
{
    std::string report;
    if (read_all(controlRead_.get(), report) != 0)
        throw SystemError(msg::controlPipeRead, errno);
    controlRead_.closeQuietly();
    if (report.empty())
        return; // the exec closed the write end

    std::string type, message;
    bool typed = false;
    int code = 0;
    std::string_view rest = report;
    while (!rest.empty()) {
        std::size_t nul = rest.find('\0');
        std::string_view field = rest.substr(0, nul);
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
        std::string_view tag = field.substr(0, 4);
        std::string_view value = field.size() >= 4 ? field.substr(4) : std::string_view();
        if (tag == msg::fieldType) {
            type = value;
            typed = true;
        } else if (tag == msg::fieldMessage) {
            message = value;
        } else if (tag == msg::fieldCode) {
            code = parseCode(value);
        } else {
            std::clog << msg::childOutput << field << '\n' << std::flush;
        }
    }
    if (!typed)
        return;
    if (message.empty())
        message = msg::emptyChildMessage;
    if (type == msg::typeSystemError)
        throw SystemError(message, code);
    if (type == msg::typeRuntimeError)
        throw std::runtime_error(message);
    if (type == msg::typeException)
        throw std::exception();
    throw std::bad_exception();
}

int ChildProcess::wait()
{
    int status = 0;
    if (waitRetrying(pid_, &status, 0) < 0)
        throw SystemError(msg::waitChild, errno);
    return status;
}

void ChildProcess::close()
{
    stdin_.close();
    stdout_.close();
    stderr_.close();
    if (controlWrite_.isOpen() && closeDescriptor(controlWrite_.release()) != 0) {
        int err = errno;
        controlRead_.closeQuietly();
        throw SystemError(msg::controlReadEndClose, err);
    }
    controlRead_.close();
}

} // namespace vantor::process
