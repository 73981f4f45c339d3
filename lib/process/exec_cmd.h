// Runs one external program to completion, feeding its standard input and
// capturing its output and error (whole, or only their ends) and exit code.
// Reading stops a short grace after the program has exited, even when a
// process it left running still holds its output open.
// Failures to start it throw SystemError; a child failing before exec
// reports on its own streams, exit 1.
#pragma once

#include "process/cmd_line.h"
#include "process/pipe_exchange.h"
#include "runtime/exceptions.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantor {

// The texts of this module's failures, shared by the code and its tests.
namespace execmsg {
inline constexpr char pipeFailed[] = "forkExecvGetOutErr: pipe() failed";
inline constexpr char nonblockFailed[] = "forkExecvGetOutErr: fcntl(O_NONBLOCK) failed";
inline constexpr char pollFailed[] = "forkExecvGetOutErr: select() failed";
inline constexpr char forkFailed[] = "forkExecvPipes: fork() failed";
inline constexpr char readFailed[] = "readToCallback failed";
inline constexpr char writeFailed[] = "writeFromCallback failed";
inline constexpr char dup2Failed[] = "dup2Custom failed";
// Reported by the child itself, followed by the error text and a newline.
inline constexpr char execFailed[] = "forkExecvPipes: execv() failed: ";
inline constexpr char setenvFailed[] = "forkExecvPipes: setenv() falied";

// The failure exception of ExecCmd. Its location is fixed rather than taken
// from the build, so that a report reads the same in every build.
inline constexpr char failedTag[] = "ExecCmd::ExFailed";
inline constexpr int failedCode = 30;
inline constexpr char failedFunction[] = "void vantor::ExecCmd::reportError() const";
inline constexpr char failedFile[] = "lib/process/lib/ExecCmd";
inline constexpr int failedLine = 76;
// The arguments: the command line, the return code, the signal line (empty
// unless the child was killed), the cut line (empty unless reading stopped
// with output still open), then the Stdin, Stdout, Stderr and Last error
// sections.
inline constexpr char failedMessage[] = "Execution of %1% failed with return code %2%.\n%3%%4%%5%%6%%7%%8%";
// The signal line: its number, and its name without "SIG" where it has one.
inline constexpr char killedNamed[] = "Killed by signal %1% (SIG%2%).\n";
inline constexpr char killed[] = "Killed by signal %1%.\n";
// The cut line: reading stopped this many milliseconds after the child
// exited, with its output or error still held open by something it left
// running.
inline constexpr char outputCut[] =
    "Reading stopped %1% ms after the command exited: a process it left running kept its output open.\n";
// Opens an output section whose earlier bytes were not kept.
inline constexpr char leftOut[] = "[%1% earlier bytes left out]\n";
} // namespace execmsg

// The context of the callbacks that copy an input text into the child and
// append its output and error to texts (a null text drops what it would get).
struct ExecOutputs {
    const std::string* input;
    std::size_t offset;
    std::string* output;
    std::string* error;
};

class ExecCmd : public CmdLine {
public:
    // The tag function of the failure exception (tag "ExecCmd::ExFailed").
    static const char* Failed();
    using ExFailed = Exc<&ExecCmd::Failed, ExDefault>;

    explicit ExecCmd(const std::string& path);
    ~ExecCmd() override;
    ExecCmd(const ExecCmd&) = delete;
    ExecCmd& operator=(const ExecCmd&) = delete;

    ExecCmd& addArg(const std::string& arg) override;
    // A null arg raises std::logic_error, as building a std::string from it does.
    ExecCmd& addArg(const char* arg) { return addArg(std::string(arg)); }
    void setEnv(const std::string& name, const std::string& value) override;
    void setInput(const std::string& input) { input_ = input; }
    // An empty user runs the program as the caller.
    void setUser(const std::string& user) { user_ = user; }
    // Non-zero: change to the user's home directory when switching user.
    void setRunAsUserFlags(unsigned char flags) { flags_ = flags; }

    // What a caller that keeps the output only for the failure report keeps:
    // the end of it, where a failing tool says why.
    static constexpr std::size_t reportTail = 64 * 1024;
    // Keeps only the last limit bytes of standard output and of standard
    // error (by default everything); the bytes dropped are counted and the
    // failure report says how many.
    void keepOutputTail(std::size_t limit);

    // Raises ExFailed when the result is not 0 (-1 included).
    void run() override;
    // The stored result (-1 when no run ever stored one); swallows every exception.
    int runNoThrow() override;
    // Appends to output and error, then stores and returns the result: the
    // exit code, or -1 when the child was killed.
    int execute() override;

    // Every argument shell-escaped, empty ones as '', joined by blanks.
    std::string commandLine() const;
    [[noreturn]] void reportError() const;
    std::string describeResult() const;
    // "<name> is\n<text>" with a final newline, or empty for an empty text;
    // with leftOut, the text is the end of a longer one and a line saying how
    // many bytes came before it opens the section.
    static std::string formatOutputSection(const std::string& name, const std::string& text, std::size_t leftOut = 0);
    // "Killed by signal 9 (SIGKILL).\n", or empty for 0.
    static std::string describeSignal(int number);
    // The cut line when the last run's output was cut, or empty.
    std::string describeCut() const;

    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }
    int returnCode() const { return returnCode_; }
    // The signal that ended the last run's child, 0 when it exited.
    int termSignal() const { return signal_; }
    // Whether the last run stopped reading while its output or error was
    // still open: the child had exited, a process it left running had not.
    bool outputCut() const { return outputCut_; }
    // Bytes of output and error dropped to keep within the tail limit.
    std::size_t outputLeftOut() const { return outputLeftOut_; }
    std::size_t errorLeftOut() const { return errorLeftOut_; }
    // The errno of a system call of the last run that failed without ending
    // it in an exception (the wait for the child), 0 when none did.
    int savedErrno() const { return savedErrno_; }
    const std::string& lastError() const { return lastError_; }
    bool started() const { return started_; }
    bool finished() const { return finished_; }

private:
    std::vector<char*> argv_; // malloc'd copies, null-terminated
    std::string program_;
    std::string input_;
    std::string user_;
    unsigned char flags_ = 1;
    std::map<std::string, std::string> environment_;
    std::string output_;
    std::string error_;
    bool started_ = false;
    bool finished_ = false;
    int savedErrno_ = 0;
    int returnCode_ = -1;
    std::string lastError_;
    int signal_ = 0;
    bool outputCut_ = false;
    std::size_t keepLimit_ = SIZE_MAX;
    std::size_t outputLeftOut_ = 0;
    std::size_t errorLeftOut_ = 0;
};

// 36 characters of the form xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx from rand(),
// which is not seeded here.
std::string generateUuid();

} // namespace vantor

// Runs program (searched in PATH when it holds no '/') with argv, feeding its
// standard input from producer and passing its standard output and error to
// the sinks (a null sink drops the bytes) until they close or a short grace
// after the child has exited has passed. Returns the exit code, or -1 when
// the child was killed or could not be waited for; errno is 0 afterwards
// unless the wait failed. A failure to start the child, of the pipes or of a
// callback is thrown after the child has been sent SIGTERM and reaped; a
// failing pipe() ends the program.
int forkExecvGetOutErr(ExecProducer producer, ExecSink stdoutSink, ExecSink stderrSink, const char* program,
                       char* const* argv, const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment, void* context, std::size_t inSize,
                       std::size_t outSize, std::size_t errSize);

// The same with 4096-byte buffers, input from a text and output appended to texts.
int forkExecvGetOutErr(const std::string& input, std::string* output, std::string* error, const char* program,
                       char* const* argv, const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment);
int forkExecvGetOutErr(std::string* output, std::string* error, const char* program, char* const* argv,
                       const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment);
int forkExecvGetOutErr(std::string* output, std::string* error, const char* program, char* const* argv,
                       const std::string& user, unsigned char flags);
int forkExecvGetOutErr(std::string* output, std::string* error, const char* program, char* const* argv);
int forkExecvGetOutErr(std::string* output, const char* program, char* const* argv);
// program = args.at(0) (std::out_of_range for an empty vector).
int forkExecvGetOutErr(std::string* output, std::string* error, const std::vector<std::string>& args,
                       const std::string& user, unsigned char flags,
                       const std::map<std::string, std::string>& environment);
int forkExecvGetOutErr(std::string* output, std::string* error, const std::vector<std::string>& args);

// Starts program with the three descriptors as its standard streams (-1 means
// /dev/null) and every other descriptor closed; returns the child's pid.
// Throws SystemError "forkExecvPipes: fork() failed".
pid_t forkExecvPipes(int stdinFd, int stdoutFd, int stderrFd, const char* program, char* const* argv,
                     const std::string& user, unsigned char flags,
                     const std::map<std::string, std::string>& environment);

// vantor::process::drainPipe and feedPipe with their failures thrown.
// Reads fd to its current end into the sink. true while the pipe stays open,
// false at end of file; other failures throw SystemError "readToCallback failed".
bool readToCallback(int fd, ExecSink sink, void* context, char* buffer, std::size_t size);
// Writes what the producer gives until the pipe is full (true) or the input
// is finished or the reader gone (false); other failures throw SystemError
// "writeFromCallback failed". *pending bytes at the start of buffer are
// still unwritten.
bool writeFromCallback(int fd, char* buffer, std::size_t size, std::size_t* pending, ExecProducer producer,
                       void* context);
// dup2(fd, target) and close fd; fd -1 means /dev/null (an open failure
// throws SystemError "dup2Custom failed"); fd equal to target is left alone.
int dup2Custom(int fd, int target);

// Closing every descriptor from first up. These are safe between fork and
// exec: no allocation and no locks.
void close_fds_from(int first);
// Through the /proc/self/fd listing: 0, or -1 when the listing cannot be read
// or holds more entries than a bounded scan allows.
int close_fds_proc(int first);
// Every descriptor from the table size down to first.
void close_fds_all(int first);
// The descriptor number a /proc/self/fd entry names, or -1.
int parse_fd_name(const char* name);
