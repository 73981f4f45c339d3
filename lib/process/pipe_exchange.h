// Feeding a child's standard input and draining its standard output and
// error through non-blocking pipes, for ExecCmd, runProgram and the plain
// functions of proc_exec.h: one pair of steps, and one loop with one rule
// for a child that leaves a process holding its pipes (AfterExit below).
// Nothing here throws; what a producer or sink throws passes through.
#pragma once

#include "process/fd_holder.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

// Fills buffer with up to size bytes of input and returns the count; 0 ends
// the input.
using ExecProducer = std::size_t (*)(char* buffer, std::size_t size, void* context);
// Receives length bytes of the child's output.
using ExecSink = void (*)(const char* data, std::size_t length, void* context);

namespace vantor::process {

enum class PipeStep {
    open,   // more may come (or go) later
    done,   // end of file, or every byte of the input written
    failed, // a read or write failed: errno says why (EPIPE: the reader is gone)
};

// Reads fd to its current end, passing what it reads to sink (null: the
// bytes are dropped); open once drainMost bytes are read in one call, so
// that a writer that never pauses cannot keep the caller from its deadline.
PipeStep drainPipe(int fd, ExecSink sink, void* context, char* buffer, std::size_t size);
// More than the most a pipe holds by default: one call takes all a child
// left in its pipe.
inline constexpr std::size_t drainMost = std::size_t{1} << 20;
// Writes what producer gives until the pipe is full, the input is finished
// or a write fails. *pending bytes at the start of buffer are still
// unwritten, before and after.
PipeStep feedPipe(int fd, char* buffer, std::size_t size, std::size_t* pending, ExecProducer producer, void* context);

// How long the pipes are still read once the child has exited: everything
// it wrote is in them by then, and the grace is for a helper just finishing
// its last lines. A process that still holds them afterwards (a daemon
// started without closing its streams) is left running, only no longer read.
inline constexpr std::chrono::milliseconds outputGrace{200};

// The rule for a child that has exited while a process it started still
// holds its pipes, and the only one: they are read until grace after the
// exit and silence after the last output have both passed, then what is in
// them is taken and they are closed. A process that never falls silent
// (a chatty daemon) is read no longer than afterExitLimit after the exit,
// nor for more than afterExitMost bytes: it holds neither the caller's time
// nor its memory. Every caller keeps the default but the plain functions of
// proc_exec.h, whose callers rely on reading going on until a second of
// silence after the exit. (The pipeline runner does not
// read through this exchange: it stops at its children's end.)
struct AfterExit {
    std::chrono::milliseconds grace = outputGrace;
    std::chrono::milliseconds silence{0};
};
inline constexpr std::chrono::seconds afterExitLimit{5};
inline constexpr std::size_t afterExitMost = std::size_t{4} << 20;

// Whether pid has exited, leaving it unreaped so that its status is still
// there for the caller's wait; unknown when it is not ours to wait for (a
// caller that ignores SIGCHLD has its children reaped as they exit).
enum class ExitSeen { running, exited, unknown };
ExitSeen exitSeen(pid_t pid) noexcept;

// The callbacks and buffer sizes of one exchange. A null producer (or an
// input end that is not open) feeds nothing.
struct PipeExchange {
    ExecProducer producer = nullptr;
    ExecSink stdoutSink = nullptr;
    ExecSink stderrSink = nullptr;
    void* context = nullptr;
    std::size_t inSize = 4096;
    std::size_t outSize = 4096;
    std::size_t errSize = 4096;
    AfterExit afterExit{};
};

struct ExchangeOutcome {
    enum class Step { none, memory, poll, read, write };
    Step failed = Step::none; // the step that ended the exchange early
    int error = 0;            // its errno
    bool inputDone = false;   // every byte of the input was written
    int inputError = 0;       // EPIPE when the child stopped reading first (or exited unread)
    bool outputCut = false;   // output or error still open when reading stopped after the exit
    bool outputEnded = false; // end of file was read on output
    bool errorEnded = false;  // and on error
    bool timedOut = false;    // the deadline came first; every end is closed
};

// Feeds input and drains output and error (the parent's pipe ends, already
// non-blocking; an end that is not open takes no part) until every end is
// closed, a step fails, io.afterExit says reading stops, or the deadline
// comes (outcome.timedOut; the child is the caller's to end). Every end is
// closed on return; pid is left for the caller to reap. SIGPIPE is blocked
// in this thread meanwhile, so a child that stops reading gives EPIPE.
ExchangeOutcome exchangeWithChild(pid_t pid, FdHolder& input, FdHolder& output, FdHolder& error,
                                  const PipeExchange& io,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace vantor::process
