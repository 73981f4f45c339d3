// Running the panel's utilities and programs to completion: run_utility and
// its reported forms, run_silently, spawn_and_wait and util_exec. Failures
// are reported through print_error (status 0) and returned as -1; fork and
// pipe failures end the program. A path or argument list that does not fit
// its fixed buffer is refused, never cut.
#include "postfix-server/proc-exec/proc_exec.h"

#include "postfix-server/proc-exec/proc_argv.h"
#include "postfix-server/proc-exec/proc_messages.h"
#include "process/child_side.h"
#include "process/fd_holder.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msg = vantor::proc_msg;
using vantor::proc_argv::BoundedArgv;

namespace {

constexpr char kPanelRoot[] = "/opt/vnt";
constexpr char kAdminPathFormat[] = "%s/admin/sbin/%s";
constexpr char kLibRoot[] = "/usr/lib/vantor-9.0";
constexpr char kLibPathFormat[] = "%s/%s";
constexpr int kChildFailureStatus = 255;
constexpr std::size_t kRelayBlock = 4095;

using ProgramPath = char[4096];

// A cut path would name another program, so it is refused.
bool format_path(ProgramPath& path, const char* format, const char* root, const char* name)
{
    const int length = std::snprintf(path, sizeof path, format, root, name);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof path)
        return true;
    errno = 0;
    print_error(0, msg::pathTooLong, name);
    return false;
}

// The utility name comes from the caller: a '/' could lead out of the
// panel's sbin folder.
bool admin_path(ProgramPath& path, const char* name)
{
    if (std::strchr(name, '/')) {
        errno = 0;
        print_error(0, msg::utilityNameInvalid, name);
        return false;
    }
    return format_path(path, kAdminPathFormat, kPanelRoot, name);
}

// Copies what the child writes to the pipe into print_error reports, a block
// at a time, until the child closes it.
void relay_errors(int fd)
{
    char block[kRelayBlock + 1];
    for (;;) {
        const ssize_t got = read(fd, block, kRelayBlock);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        block[got] = '\0';
        errno = 0;
        print_error(0, "%s", block);
        std::fflush(stderr);
    }
}

} // namespace

int run_utility(const char* path, char* const argv[], int quiet)
{
    char* out = nullptr;
    char* err = nullptr;
    const int result = fork_execv_getouterr(&out, &err, path, argv);
    if (result != 0 && !quiet) {
        if (out && *out) {
            std::fputs(out, stderr);
            std::fflush(stderr);
        }
        errno = 0;
        if (err && *err)
            print_error(0, msg::utilityFailed, path, err);
        else
            print_error(0, msg::utilityFailedSilent, path);
    }
    std::free(out);
    std::free(err);
    return result;
}

int run_utility_l(const char* path, ...)
{
    va_list args;
    va_start(args, path);
    const vantor::proc_argv::MallocArgv argv = vantor::proc_argv::from_list(args);
    va_end(args);
    return run_utility(path, argv.get(), 0);
}

int run_command_v(const char* path, va_list args)
{
    BoundedArgv argv;
    if (!vantor::proc_argv::with_path(argv, path, args))
        return -1;
    return run_utility(path, argv, 0);
}

int run_command(const char* path, ...)
{
    va_list args;
    va_start(args, path);
    const int result = run_command_v(path, args);
    va_end(args);
    return result;
}

namespace {

// run_command_v on the program whose path resolve writes; -1 when resolve
// refused the name (it has reported why).
template <class Resolve>
int run_resolved_v(Resolve resolve, va_list args)
{
    ProgramPath path;
    if (!resolve(path))
        return -1;
    return run_command_v(path, args);
}

} // namespace

int run_lib_program(const char* name, ...)
{
    va_list args;
    va_start(args, name);
    const int result =
        run_resolved_v([name](ProgramPath& path) { return format_path(path, kLibPathFormat, kLibRoot, name); }, args);
    va_end(args);
    return result;
}

int run_admin_utility_l(const char* name, ...)
{
    va_list args;
    va_start(args, name);
    const int result = run_resolved_v([name](ProgramPath& path) { return admin_path(path, name); }, args);
    va_end(args);
    return result;
}

int run_admin_utility(const char* name, char* const argv[])
{
    ProgramPath path;
    if (!admin_path(path, name))
        return -1;
    return run_utility(path, argv, 0);
}

int run_silently(const char* path, ...)
{
    BoundedArgv argv;
    va_list args;
    va_start(args, path);
    const bool fits = vantor::proc_argv::with_path(argv, path, args);
    va_end(args);
    if (!fits)
        return -1;

    const pid_t pid = fork();
    if (pid < 0)
        print_error(1, "%s", msg::silentForkFailed);
    if (pid == 0) {
        int null[3] = {-1, -1, -1};
        if (vantor::process::redirectStandardStreamsOrNull(null) >= 0)
            _exit(kChildFailureStatus);
        for (const int fd : null)
            if (fd > 2)
                close(fd);
        execv(path, argv);
        _exit(kChildFailureStatus);
    }
    int status = 0;
    errno = 0; // a wait that succeeds leaves errno 0 for the reports after it
    if (vantor::process::waitRetrying(pid, &status, 0) < 0)
        return -1;
    return WIFSIGNALED(status) ? 1 : WEXITSTATUS(status);
}

int spawn_and_wait(const char* path, char* const argv[])
{
    const pid_t pid = fork();
    if (pid < 0)
        print_error(1, "%s", msg::spawnForkFailed);
    if (pid == 0) {
        execv(path, argv);
        _exit(kChildFailureStatus);
    }
    int status = 0;
    errno = 0;
    return vantor::process::waitRetrying(pid, &status, 0) < 0 ? -1 : status;
}

int util_exec(int fdIn, int fdOut, const char* path, char* const argv[])
{
    // The child's standard input and output must come from the caller;
    // setup_child_fds moves whatever else it is given.
    if (fdIn == STDIN_FILENO || fdOut == STDOUT_FILENO) {
        errno = 0;
        print_error(0, "%s", msg::utilFdsRefused);
        return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        print_error(1, msg::utilPipeFailed, std::strerror(errno));
    vantor::process::FdHolder readEnd(ends[0]);
    vantor::process::FdHolder writeEnd(ends[1]);

    const pid_t pid = fork();
    if (pid < 0)
        print_error(1, msg::utilForkFailed, std::strerror(errno));
    if (pid == 0) {
        setup_child_fds(fdIn, fdOut, writeEnd.get());
        execv(path, argv);
        const int err = errno;
        vantor::process::ChildMessage message;
        (message << msg::utilExecFailed).describe(err) << (err == EFAULT ? msg::utilExecNullHint : msg::utilExecEnd);
        message.writeTo(2);
        _exit(kChildFailureStatus);
    }
    writeEnd.closeQuietly();
    relay_errors(readEnd.get());

    int status = 0;
    errno = 0;
    if (vantor::process::waitRetrying(pid, &status, WUNTRACED) < 0) {
        print_error(0, msg::utilWaitFailed, static_cast<int>(pid), std::strerror(errno));
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    errno = 0;
    const int signal = status & 0x7f;
    if (signal >= 1 && signal <= 126) {
        print_error(0, msg::utilKilled, static_cast<int>(pid), signal);
        return -1;
    }
    if ((status & 0xff) == 0x7f) {
        print_error(0, msg::utilStopped, static_cast<int>(pid), (status >> 8) & 0xff);
        return -1;
    }
    return (status >> 8) & 0xff;
}
