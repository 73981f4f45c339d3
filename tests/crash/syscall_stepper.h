// Kills a program with SIGKILL on entry of its Nth system call, so a test
// can stop a writer between any two of its steps and look at what it left.
// The program runs under ptrace in a process group of its own; on a kill the
// whole group goes (a postmap the program started dies with it), and the
// stepper waits until no member is left before it returns.
// With Scope::Tree the programs it starts are traced and counted too, so a
// kill point can also fall between two steps of a postmap or a postconf
// instead of only where the program waits for them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/eventually.h"

namespace crash {

struct Command {
    std::vector<std::string> argv; // argv[0] is a path
    std::string input;             // standard input
    std::vector<std::string> env;  // NAME=value added to the test's own
};

// Program: only the program's own system calls are counted and can be a
// kill point. Tree: those of every process it starts as well.
enum class Scope { Program, Tree };

struct Outcome {
    bool killed = false;
    int status = -1;   // exit status when the program ended by itself
    long syscalls = 0; // system calls entered after the exec
    // With Scope::Tree: the numbers of the calls that can change a file
    // (writes and syncs to a named file, renames, removals, creations,
    // truncations, mode and owner changes), in order. Killed on entry of each of them, a run
    // leaves every state the file system passes through.
    std::vector<long> changes;
    std::string output; // standard output and error
};

namespace detail {

inline int scratchFile(const std::string& content)
{
    char name[] = "/tmp/vnt-crash-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name);
    if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write the program's input");
    lseek(fd, 0, SEEK_SET);
    return fd;
}

inline std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

inline pid_t waitFor(pid_t pid, int* status)
{
    pid_t got;
    while ((got = waitpid(pid, status, __WALL)) < 0 && errno == EINTR) {
    }
    return got;
}

// Processes a killed program left behind (a postmap it started, say) may
// still be writing; a kill of the group ends them, and the files are looked
// at only once none is left.
inline void endGroup(pid_t group)
{
    kill(-group, SIGKILL);
    // A short step: this runs once for every kill point of a crash test.
    if (!testsupport::eventually([group] { return kill(-group, 0) != 0; }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(2)))
        throw std::runtime_error("processes of a killed program do not go away");
}

// The child side of a fork: the program in a process group of its own,
// stopped for the tracer before its exec.
[[noreturn]] inline void becomeProgram(std::vector<char*>& argv, const Command& command, int input, int output)
{
    setpgid(0, 0);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    // Under the sanitizers the leak check at a program's exit needs ptrace
    // itself, which the stepper holds: it would fail every traced run.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    for (const std::string& setting : command.env)
        putenv(const_cast<char*>(setting.c_str()));
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(126);
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
}

// Starts the command stopped at its first instruction and traced with the
// given options, in a process group of its own; -1 when it cannot fork.
inline pid_t startTraced(const Command& command, int input, int output, long options)
{
    std::vector<char*> argv;
    for (const std::string& arg : command.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid <= 0) {
        if (pid == 0)
            becomeProgram(argv, command, input, output);
        return -1;
    }
    setpgid(pid, pid);
    int status = 0;
    waitFor(pid, &status);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | options);
    ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    return pid;
}

inline std::string readPipe(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

struct TreeReport {
    int killed;
    int status;
    long syscalls;
    long changes; // how many numbers follow the report
};

// What a descriptor of the traced process is open on, as /proc shows it;
// empty when it cannot be read.
inline std::string openedFile(pid_t pid, unsigned long long fd)
{
    char link[64];
    char target[512];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid), fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A descriptor that names a file of the file system: not a pipe, socket,
// terminal or anonymous file, nor the stepper's own scratch files.
inline bool namesFile(pid_t pid, unsigned long long fd)
{
    const std::string name = openedFile(pid, fd);
    return name.starts_with("/") && !name.starts_with("/dev/") && !name.starts_with("/proc/") &&
           !name.ends_with(" (deleted)");
}

inline bool changesFiles(pid_t pid, const __ptrace_syscall_info& info)
{
    switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_fchmod:
    case SYS_fchown:
        return namesFile(pid, info.entry.args[0]);
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_truncate:
    case SYS_msync:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_rmdir:
    case SYS_symlink:
    case SYS_symlinkat:
    case SYS_link:
    case SYS_linkat:
    case SYS_chmod:
    case SYS_fchmodat:
    case SYS_chown:
    case SYS_lchown:
    case SYS_fchownat:
    case SYS_creat:
    case SYS_copy_file_range:
    case SYS_sendfile:
        return true;
    case SYS_open:
        return (info.entry.args[1] & (O_CREAT | O_TRUNC)) != 0;
    case SYS_openat:
        return (info.entry.args[2] & (O_CREAT | O_TRUNC)) != 0;
    default:
        return false;
    }
}

// The tracer of a whole tree waits for any process (waitpid(-1)), so it runs
// in a process of its own whose only children are the traced ones: the
// test's other children (a database server, say) are never reaped by it.
inline Outcome runTree(const Command& command, long killAt, bool atChange, int input, int output)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t tracer = fork();
    if (tracer < 0)
        throw std::runtime_error("fork failed");
    if (tracer == 0) {
        close(report[0]);
        // Orphans of the tree come to the tracer, which reaps them at once;
        // left to init they could linger as zombies of the process group.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t pid =
            startTraced(command, input, output, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE);
        if (pid < 0)
            _exit(125);
        TreeReport result{0, -1, 0, 0};
        int status = 0;
        std::set<pid_t> known{pid};
        std::vector<long> changes;
        bool execDone = false;
        for (;;) {
            pid_t got;
            while ((got = waitpid(-1, &status, __WALL)) < 0 && errno == EINTR) {
            }
            if (got < 0)
                break; // no traced process is left
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                known.erase(got);
                if (got == pid && result.killed == 0)
                    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                continue;
            }
            if (result.killed != 0) {
                kill(got, SIGKILL);
                continue;
            }
            int signal = WSTOPSIG(status);
            int inject = 0;
            if (known.insert(got).second && signal == SIGSTOP) {
                // A new process's first stop: not a signal of the program's.
            } else if (signal == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (execDone && ptrace(PTRACE_GET_SYSCALL_INFO, got, sizeof info, &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    ++result.syscalls;
                    bool change = changesFiles(got, info);
                    if (change)
                        changes.push_back(result.syscalls);
                    if (killAt > 0 && (atChange ? change && static_cast<long>(changes.size()) == killAt
                                                : result.syscalls == killAt)) {
                        result.killed = 1;
                        kill(-pid, SIGKILL);
                        for (pid_t member : known)
                            kill(member, SIGKILL);
                        continue;
                    }
                }
            } else if (status >> 16 != 0) {
                if (got == pid && status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)))
                    execDone = true;
            } else if (signal != SIGTRAP) {
                inject = signal;
            }
            ptrace(PTRACE_SYSCALL, got, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
        }
        if (result.killed != 0)
            endGroup(pid);
        result.changes = static_cast<long>(changes.size());
        std::string text(reinterpret_cast<const char*>(&result), sizeof result);
        text.append(reinterpret_cast<const char*>(changes.data()), changes.size() * sizeof(long));
        std::size_t done = 0;
        for (ssize_t n; done < text.size(); done += static_cast<std::size_t>(n))
            if ((n = write(report[1], text.data() + done, text.size() - done)) <= 0)
                break;
        _exit(done == text.size() ? 0 : 124);
    }
    close(report[1]);
    std::string text = readPipe(report[0]);
    close(report[0]);
    int status = 0;
    waitFor(tracer, &status);
    TreeReport result{};
    if (text.size() < sizeof result)
        throw std::runtime_error("the tracer of a program tree failed");
    std::memcpy(&result, text.data(), sizeof result);
    if (text.size() != sizeof result + static_cast<std::size_t>(result.changes) * sizeof(long))
        throw std::runtime_error("the tracer of a program tree failed");
    Outcome outcome;
    outcome.killed = result.killed != 0;
    outcome.status = result.status;
    outcome.syscalls = result.syscalls;
    outcome.changes.resize(static_cast<std::size_t>(result.changes));
    if (!outcome.changes.empty())
        std::memcpy(outcome.changes.data(), text.data() + sizeof result, outcome.changes.size() * sizeof(long));
    return outcome;
}

// runTree with the command's input and output in scratch files.
inline Outcome runTree(const Command& command, long killAt, bool atChange)
{
    int input = scratchFile(command.input);
    int output = scratchFile("");
    Outcome outcome = runTree(command, killAt, atChange, input, output);
    close(input);
    outcome.output = readAll(output);
    close(output);
    return outcome;
}

// What becomes of the program stopped on entry of a system call.
enum class Entry { go, kill };

// Runs the command traced, its own system calls only, and asks onEntry
// (the program's pid, the call's number counted from 1 after the exec, the
// call) what to do on entry of each; the program waits while it is asked.
template <class OnEntry>
Outcome runProgramTraced(const Command& command, OnEntry onEntry)
{
    int input = scratchFile(command.input);
    int output = scratchFile("");
    const pid_t pid = startTraced(command, input, output, 0);
    close(input);
    if (pid < 0) {
        close(output);
        throw std::runtime_error("fork failed");
    }

    Outcome outcome;
    int status = 0;
    bool execDone = false;
    for (;;) {
        if (waitFor(pid, &status) < 0)
            throw std::runtime_error("lost the traced program");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int signal = WSTOPSIG(status);
        int inject = 0;
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (execDone && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                onEntry(pid, ++outcome.syscalls, static_cast<const __ptrace_syscall_info&>(info)) == Entry::kill) {
                outcome.killed = true;
                kill(pid, SIGKILL);
                waitFor(pid, &status);
                break;
            }
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            execDone = true;
        } else if (signal != SIGTRAP) {
            inject = signal; // the program's own signals go through
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
    }
    if (!outcome.killed) {
        if (WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        else
            outcome.status = 128 + WTERMSIG(status);
    }
    if (outcome.killed)
        endGroup(pid);
    outcome.output = readAll(output);
    close(output);
    return outcome;
}

} // namespace detail

// Runs the command; with killAt > 0 kills it on entry of that system call
// (counted from 1 after its exec; with Scope::Tree over all its processes).
// A program that ends before reaching killAt is not killed. Never kill at 0:
// use run().
inline Outcome runKilledAt(const Command& command, long killAt, Scope scope = Scope::Program)
{
    if (scope == Scope::Tree)
        return detail::runTree(command, killAt, false);
    return detail::runProgramTraced(command, [killAt](pid_t, long call, const __ptrace_syscall_info&) {
        return call == killAt ? detail::Entry::kill : detail::Entry::go;
    });
}

// Runs the command and holds it on entry of the first of its own system
// calls that `at` (the program's pid, the call) picks, while `meanwhile`
// runs: a test can put another program's whole run between two steps of
// this one, in the order a slow machine might.
template <class At, class Meanwhile>
Outcome runHeldAt(const Command& command, At at, Meanwhile meanwhile)
{
    bool held = false;
    return detail::runProgramTraced(command, [&](pid_t pid, long, const __ptrace_syscall_info& call) {
        if (!held && at(pid, call)) {
            held = true;
            meanwhile();
        }
        return detail::Entry::go;
    });
}

// Runs the command and kills it on entry of the first of its own system
// calls that `at` (the program's pid, the call) picks: a step named by what
// it does, not by where it falls in the run.
template <class At>
Outcome runKilledWhen(const Command& command, At at)
{
    return detail::runProgramTraced(command, [&](pid_t pid, long, const __ptrace_syscall_info& call) {
        return at(pid, call) ? detail::Entry::kill : detail::Entry::go;
    });
}

// Whether the call is a flock of the lock file at lockFile.
inline bool locks(pid_t pid, const __ptrace_syscall_info& call, const std::string& lockFile)
{
    return call.entry.nr == SYS_flock && detail::openedFile(pid, call.entry.args[0]) == lockFile;
}

// Whether the call closes a descriptor of the lock file at lockFile, which
// lets the lock go.
inline bool releases(pid_t pid, const __ptrace_syscall_info& call, const std::string& lockFile)
{
    return call.entry.nr == SYS_close && detail::openedFile(pid, call.entry.args[0]) == lockFile;
}

inline Outcome run(const Command& command, Scope scope = Scope::Program)
{
    return runKilledAt(command, 0, scope);
}

// Runs the command's whole tree and kills it on entry of its Nth call that
// changes a file (counted from 1, as in Outcome::changes). Counted this way
// a kill point stays put when the processes' other calls interleave
// differently from one run to the next.
inline Outcome runKilledAtChange(const Command& command, long change)
{
    return detail::runTree(command, change, true);
}

// About `count` kill points spread evenly over the program's `total` system
// calls, always including the first and the last.
inline std::vector<long> killPoints(long total, long count)
{
    std::vector<long> points;
    if (total <= 0)
        return points;
    count = std::clamp(count, 1L, total);
    for (long i = 0; i < count; ++i)
        points.push_back(1 + (count == 1 ? 0 : i * (total - 1) / (count - 1)));
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

} // namespace crash
