// One started child of a pipeline: its standard streams set up from
// descriptor codes, and any failure between fork and exec carried back over a
// close-on-exec control pipe and raised again in the parent by waitExec.
// Set-up failures throw SystemError or std::invalid_argument.
#pragma once

#include "process/fd_holder.h"

#include <boost/function.hpp>

#include <signal.h>

namespace vantor::process {

// How a child's standard stream is set up; a value of 0 or more is a
// descriptor of the caller that becomes the stream.
inline constexpr int FdUnset = -1;        // refused by spawn
inline constexpr int FdInherit = -2;      // the child keeps the parent's stream
inline constexpr int FdDevNull = -3;      // "/dev/null"
inline constexpr int FdCallback = -4;     // a new pipe whose other end the record keeps
inline constexpr int FdSameAsStdout = -5; // standard error only

using ChildSetup = boost::function<void()>;

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes what is still held; neither waits for nor signals the child.
    // Never throws: a failed close is ignored, as the record may go while another error unwinds.
    ~ChildProcess() = default;

    // Starts the child and returns in the parent only. environment null keeps
    // the parent's; searchPath selects execvp when there is no environment.
    // A setup runs in a forked child with memory of its own; without one the
    // child is started with vfork.
    // signalMask, when given, is the mask the child execs with (the caller's
    // own mask before it blocked SIGCHLD around the launch).
    void spawn(char* const* argv, const char* program, const char* workingDirectory, char* const* environment,
               bool closeOtherDescriptors, bool searchPath, const ChildSetup& setup, int stdinCode, int stdoutCode,
               int stderrCode, const sigset_t* signalMask = nullptr);

    // Waits until the child has exec'd or failed; a failure is raised again
    // here as SystemError, std::runtime_error, std::exception or
    // std::bad_exception.
    void waitExec();

    // waitpid for this child; SystemError "unable to wait for child process exit".
    int wait();

    // Closes every descriptor still held, reporting the first failure.
    void close();

    int pid() const noexcept { return pid_; }
    // The parent's ends of the pipes made for FdCallback streams.
    FdHolder& stdinWriteEnd() noexcept { return stdin_; }
    FdHolder& stdoutReadEnd() noexcept { return stdout_; }
    FdHolder& stderrReadEnd() noexcept { return stderr_; }

private:
    int pid_ = -1;
    FdHolder stdin_;
    FdHolder stdout_;
    FdHolder stderr_;
    FdHolder controlRead_;
    FdHolder controlWrite_;
};

} // namespace vantor::process
