// Runs one program to completion for a caller that may be threaded (the
// milter's connection threads) or must outlive every failure (a daemon short
// of processes): no step ends the process, no signal disposition of the
// process changes, and every failure, a failed exec included, comes back in
// the result. The child is started with vfork; every descriptor made for it
// is close-on-exec, so a child another thread starts meanwhile holds none.
#pragma once

#include "process/child_process.h"
#include "runtime/privilege_drop.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vantor::process {

// A standard stream is given as a descriptor of the caller (0 or more) or as
// FdInherit, FdDevNull or FdCallback (child_process.h); FdCallback is a pipe:
// standard input is fed `input`, standard output and error are collected.
struct ProgramRun {
    const char* path = nullptr; // run as given, never searched in PATH
    char* const* argv = nullptr;
    char* const* environment = nullptr; // null keeps the caller's
    int stdinCode = FdDevNull;
    int stdoutCode = FdDevNull;
    int stderrCode = FdInherit;
    std::string_view input;
    // Applied in the child before its exec, when given.
    const vantor::PrivilegeDrop* drop = nullptr;
    // A child that stops ends the wait, as in wait_process: its status then
    // says it stopped, and the stopped child is left to the caller. Without
    // it the wait lasts until the child ends.
    bool reportStopped = false;
    // How long the program may take, counted from its start; zero for as
    // long as it takes. With a deadline the child leads a process group of
    // its own, and past the deadline that group is killed (SIGKILL), the
    // child reaped and the result says timedOut: a program that hangs on a
    // lock someone else holds, or leaves a process holding its pipes, ends
    // there. A stopped child is no end of the wait then.
    std::chrono::milliseconds deadline{0};
    // The child is killed (SIGKILL) should the calling thread end first: the
    // caller killed, say, by kill -9. For a look-up whose answer nobody would
    // wait for any more, never for a program that must not stop half-way
    // (a map's writer).
    bool endWithCaller = false;
};

// Where a run failed. Up to exec the program never ran.
enum class RunStep {
    none,
    devNull, // opening /dev/null
    pipe,    // a pipe for a stream or for the child's report
    fork,
    streams, // putting the streams in place in the child
    drop,    // the privilege drop in the child
    exec,
    io,   // feeding or reading the pipes (the program ran)
    wait, // waitpid (the program ran)
    timedOut, // the program ran past the deadline and was killed (error ETIMEDOUT)
};

struct RunResult {
    RunStep failed = RunStep::none;
    int error = 0;   // errno of the failed step
    int status = -1; // the raw wait status, -1 when there is none (SIGKILL's once timed out)
    pid_t pid = -1;  // the child's, once there was one
    std::string output;
    std::string errors;
    // Whether all of input was written; inputError is why not (EPIPE when
    // the program stopped reading).
    bool inputWritten = true;
    int inputError = 0;

    // The program ran (its exec succeeded).
    bool started() const noexcept
    {
        return failed == RunStep::none || failed == RunStep::io || failed == RunStep::wait ||
               failed == RunStep::timedOut;
    }
    bool timedOut() const noexcept { return failed == RunStep::timedOut; }
};

// How long a look-up through a Postfix tool (postmap -q, postconf) may take
// where mail waits on it: well within the time Postfix gives a milter, and
// far beyond what a look-up takes on a loaded host.
inline constexpr std::chrono::seconds lookupDeadline{5};

// Runs the program and waits for it, reading its collected streams to their
// end or until the grace after its exit (pipe_exchange.h) has passed. Throws
// nothing: running out of memory for the collected output is an io failure
// (ENOMEM) after which the program is still waited for.
RunResult runProgram(const ProgramRun& run) noexcept;

} // namespace vantor::process
