// The feed and drain steps over non-blocking pipes and the poll loop that
// runs them until the child's pipes close or the rule for reading after its
// exit says to stop.
// A read that finds the pipe empty and an interrupted call are the normal
// course, not failures: errno is restored after them.
#include "process/pipe_exchange.h"

#include "process/sigpipe_block.h"
#include "runtime/errno_keeper.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace vantor::process {

namespace {

// How often a silent child is checked for having exited; a child that ends
// as most do, closing its pipes, is seen at once.
constexpr int kExitCheckMs = 100;

} // namespace

ExitSeen exitSeen(pid_t pid) noexcept
{
    const ErrnoKeeper keep;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return ExitSeen::unknown;
    return info.si_pid == pid ? ExitSeen::exited : ExitSeen::running;
}

PipeStep drainPipe(int fd, ExecSink sink, void* context, char* buffer, std::size_t size)
{
    const int before = errno;
    for (std::size_t taken = 0;;) {
        if (taken >= drainMost) {
            errno = before;
            return PipeStep::open;
        }
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return PipeStep::failed;
        if (n <= 0) {
            errno = before;
            return n == 0 ? PipeStep::done : PipeStep::open;
        }
        taken += static_cast<std::size_t>(n);
        if (sink)
            sink(buffer, static_cast<std::size_t>(n), context);
    }
}

PipeStep feedPipe(int fd, char* buffer, std::size_t size, std::size_t* pending, ExecProducer producer, void* context)
{
    const int before = errno;
    for (;;) {
        if (*pending == 0 && (*pending = producer(buffer, size, context)) == 0) {
            errno = before;
            return PipeStep::done;
        }
        const ssize_t n = ::write(fd, buffer, *pending);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return PipeStep::failed;
            errno = before;
            return PipeStep::open;
        }
        *pending -= static_cast<std::size_t>(n);
        std::memmove(buffer, buffer + n, *pending);
    }
}

ExchangeOutcome exchangeWithChild(pid_t pid, FdHolder& input, FdHolder& output, FdHolder& error, const PipeExchange& io,
                                  std::optional<std::chrono::steady_clock::time_point> deadline)
{
    ExchangeOutcome outcome;
    const SigpipeBlock sigpipe;
    std::size_t pending = 0;
    if (!io.producer)
        input.closeQuietly();

    const auto closeAll = [&] {
        input.closeQuietly();
        output.closeQuietly();
        error.closeQuietly();
    };
    const auto fail = [&](ExchangeOutcome::Step step) {
        outcome.failed = step;
        outcome.error = errno;
        closeAll();
        return outcome;
    };
    std::optional<std::chrono::steady_clock::time_point> exitedAt;
    std::size_t readAfterExit = 0;
    // Counts what is read once the child has exited, for afterExitMost.
    struct Counted {
        ExecSink sink;
        void* context;
        std::size_t* count;
    };
    const auto counting = [](const char* data, std::size_t length, void* context) {
        const Counted& counted = *static_cast<const Counted*>(context);
        *counted.count += length;
        if (counted.sink)
            counted.sink(data, length, counted.context);
    };
    // False when the read failed.
    const auto drain = [&](FdHolder& end, ExecSink sink, char* buffer, std::size_t size) {
        Counted counted{sink, io.context, &readAfterExit};
        const PipeStep step = exitedAt ? drainPipe(end.get(), counting, &counted, buffer, size)
                                       : drainPipe(end.get(), sink, io.context, buffer, size);
        if (step == PipeStep::done) {
            end.closeQuietly();
            (&end == &output ? outcome.outputEnded : outcome.errorEnded) = true;
        }
        return step != PipeStep::failed;
    };
    // Not thrown: runProgram's callers must get a result even out of memory.
    const std::unique_ptr<char[]> inBuffer(new (std::nothrow) char[io.inSize]);
    const std::unique_ptr<char[]> outBuffer(new (std::nothrow) char[io.outSize]);
    const std::unique_ptr<char[]> errBuffer(new (std::nothrow) char[io.errSize]);
    if (!inBuffer || !outBuffer || !errBuffer) {
        errno = ENOMEM;
        return fail(ExchangeOutcome::Step::memory);
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastOutput = Clock::now();
    while (input.isOpen() || output.isOpen() || error.isOpen()) {
        int timeout = kExitCheckMs;
        std::optional<long long> deadlineLeft;
        if (deadline) {
            deadlineLeft =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (*deadlineLeft <= 0) {
                outcome.timedOut = true;
                closeAll();
                break;
            }
        }
        if (exitedAt) {
            const Clock::time_point readUntil =
                std::min<Clock::time_point>(std::max(*exitedAt + io.afterExit.grace, lastOutput + io.afterExit.silence),
                                            *exitedAt + afterExitLimit);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(readUntil - Clock::now());
            if (left.count() <= 0 || readAfterExit >= afterExitMost) {
                // What is in the pipes now is taken still: a late wake-up
                // may not have read all that the child wrote.
                if (output.isOpen() && !drain(output, io.stdoutSink, outBuffer.get(), io.outSize))
                    return fail(ExchangeOutcome::Step::read);
                if (error.isOpen() && !drain(error, io.stderrSink, errBuffer.get(), io.errSize))
                    return fail(ExchangeOutcome::Step::read);
                outcome.outputCut = output.isOpen() || error.isOpen();
                // Input still open is input the child did not read before it
                // exited: it stopped reading, as when its reader is gone.
                if (input.isOpen())
                    outcome.inputError = EPIPE;
                closeAll();
                break;
            }
            timeout = static_cast<int>(left.count());
        }
        if (deadlineLeft)
            timeout = static_cast<int>(std::min<long long>(timeout, *deadlineLeft));
        pollfd ends[3] = {{input.get(), POLLOUT, 0}, {output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}};
        if (::poll(ends, 3, timeout) < 0) {
            if (errno != EINTR)
                return fail(ExchangeOutcome::Step::poll);
            // Signals that come faster than the timeout must not keep the
            // child's exit from being seen.
            for (pollfd& end : ends)
                end.revents = 0;
        }
        // A gone reader shows as POLLERR and a finished writer as POLLHUP:
        // the steps tell them apart.
        if (ends[0].revents != 0) {
            switch (feedPipe(input.get(), inBuffer.get(), io.inSize, &pending, io.producer, io.context)) {
            case PipeStep::open:
                break;
            case PipeStep::done:
                outcome.inputDone = true;
                input.closeQuietly();
                break;
            case PipeStep::failed:
                if (errno != EPIPE)
                    return fail(ExchangeOutcome::Step::write);
                // The child stopped reading: its output and status still count.
                outcome.inputError = EPIPE;
                input.closeQuietly();
                break;
            }
        }
        if ((ends[1].revents | ends[2].revents) & POLLIN)
            lastOutput = Clock::now();
        if (ends[1].revents != 0 && !drain(output, io.stdoutSink, outBuffer.get(), io.outSize))
            return fail(ExchangeOutcome::Step::read);
        if (ends[2].revents != 0 && !drain(error, io.stderrSink, errBuffer.get(), io.errSize))
            return fail(ExchangeOutcome::Step::read);
        // A child that is not there to wait for has gone already.
        if (!exitedAt && exitSeen(pid) != ExitSeen::running)
            exitedAt = Clock::now();
    }
    return outcome;
}

} // namespace vantor::process
