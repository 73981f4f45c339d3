// Pipelines of child processes, standard output to standard input: the first
// child fed from a source callback, the last child's output and every child's
// standard error handed to sink callbacks, the run ending when every child
// has ended. Failures throw (std::logic_error for misuse, SystemError for
// system calls, and whatever a child or a callback raised); children left
// when a run fails are ended and reaped before the exception leaves run.
// The run reaps through a process-wide SIGCHLD handler (ProcessSetCatcher):
// it is for a process with one thread, or one whose other threads block
// SIGCHLD and start no children while a run lasts. Where another thread
// takes the signal, a child can be reaped before the run knows its pid, and
// the run then waits for it for ever.
#pragma once

#include "process/child_process.h"

#include <boost/function.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class ProcessSetCatcher;

namespace vantor::process {

// One chunk of output, never empty.
using Sink = boost::function<void(const std::vector<char>&)>;
// Fills the empty vector it is given with the next chunk of input; false
// when that chunk is the last.
using Source = boost::function<bool(std::vector<char>&)>;
// Called in the parent with the process's index once it has ended.
using ExitCallback = boost::function<void(std::size_t)>;

// The settings of one child; in a Pipe the defaults of all of them.
struct CommonFlags {
    std::string workingDirectory;       // empty: the parent's
    char* const* environment = nullptr; // NAME=value, null-terminated, not copied; null: the parent's
    bool closeOtherDescriptors = false; // close every descriptor from 3 up before exec
    ChildSetup childSetup;              // runs in the child just before exec
    int stderrCode = FdUnset;
    Sink stderrSink; // for FdCallback; empty: read and dropped
    ExitCallback exitCallback;
};

struct PipeFlags : CommonFlags {
    int stdinCode = FdUnset;
    Source stdinSource; // for FdCallback; empty: end of file at once
    int stdoutCode = FdUnset;
    Sink stdoutSink; // the last child's output, for FdCallback
};

struct Process : CommonFlags {
    // The arguments end at the first empty one; the program is always taken.
    explicit Process(const std::string& program, const std::string& arg1 = {}, const std::string& arg2 = {},
                     const std::string& arg3 = {}, const std::string& arg4 = {}, const std::string& arg5 = {},
                     const std::string& arg6 = {}, const std::string& arg7 = {}, const std::string& arg8 = {},
                     const std::string& arg9 = {});

    std::string path;              // empty: args[0]; searched in PATH unless it starts with '/' or '.'
    std::vector<std::string> args; // argv[0] first
};

struct ProcessStatus {
    bool done;
    int status; // raw wait status
};

class Pipe : public PipeFlags {
public:
    explicit Pipe(const Process& first);
    virtual ~Pipe();

    // Runs the pipeline once; returns the raw wait status of the last process.
    int run();

    std::vector<Process> processes;      // pipeline order; callers append directly
    std::vector<ProcessStatus> statuses; // one per launched child; non-empty once launched

private:
    using Children = std::vector<std::unique_ptr<ChildProcess>>;

    void applyDefaults();
    void launch(Children& children, ProcessSetCatcher& catcher, int stdinCode, int stdoutCode);
    int supervise(Children& children, ProcessSetCatcher& catcher, int stdinCode, int stdoutCode);
};

void appendChunk(std::string& text, const std::vector<char>& chunk);
// A sink appending every chunk to text, which must outlive the run.
Sink collectOutput(std::string& text);

} // namespace vantor::process
