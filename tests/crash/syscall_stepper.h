// Kills a program with SIGKILL on entry of its Nth system call, so a test
// can stop a writer between any two of its steps and look at what it left.
// The program runs under ptrace in a process group of its own; on a kill the
// whole group goes (a postmap the program started dies with it), and the
// stepper waits until no member is left before it returns.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace crash {

struct Command {
    std::vector<std::string> argv; // argv[0] is a path
    std::string input;             // standard input
    std::vector<std::string> env;  // NAME=value added to the test's own
};

struct Outcome {
    bool killed = false;
    int status = -1;   // exit status when the program ended by itself
    long syscalls = 0; // system calls entered after the exec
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kill(-group, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("processes of a killed program do not go away");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace detail

// Runs the command; with killAt > 0 kills it on entry of that system call
// (counted from 1 after its exec). A program that ends before reaching
// killAt is not killed. Never kill at 0: use run().
inline Outcome runKilledAt(const Command& command, long killAt)
{
    int input = detail::scratchFile(command.input);
    int output = detail::scratchFile("");
    std::vector<char*> argv;
    for (const std::string& arg : command.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        dup2(input, 0);
        dup2(output, 1);
        dup2(output, 2);
        for (const std::string& setting : command.env)
            putenv(const_cast<char*>(setting.c_str()));
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        raise(SIGSTOP);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(input);

    Outcome outcome;
    int status = 0;
    detail::waitFor(pid, &status);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    bool execDone = false;
    for (;;) {
        if (detail::waitFor(pid, &status) < 0)
            throw std::runtime_error("lost the traced program");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int signal = WSTOPSIG(status);
        int inject = 0;
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (execDone && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0
                && info.op == PTRACE_SYSCALL_INFO_ENTRY && ++outcome.syscalls == killAt) {
                outcome.killed = true;
                kill(pid, SIGKILL);
                detail::waitFor(pid, &status);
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
        detail::endGroup(pid);
    outcome.output = detail::readAll(output);
    close(output);
    return outcome;
}

inline Outcome run(const Command& command) { return runKilledAt(command, 0); }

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
