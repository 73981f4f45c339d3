// SIGCHLD catcher. The handler is the only asynchronous code of the pipeline
// runner: it reaps, updates table slots and writes to a non-blocking pipe,
// all async-signal-safe; errno is preserved across it.
#include "process/process_set_catcher.h"

#include "process/pipe_messages.h"
#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

using vantor::SystemError;
namespace msg = vantor::process::msg;

std::atomic<ProcessSetCatcher*> ProcessSetCatcher::installed_{nullptr};

bool ProcessSetCatcher::isFinal(int status) noexcept
{
    int low = status & 0x7f;
    return low != 0x7f;
}

ProcessSetCatcher::~ProcessSetCatcher()
{
    try {
        uninstall(true);
    } catch (...) {
        // Only the restore of the previous action can fail; the catcher is
        // no longer recorded as installed either way.
        // Forced and silent even when no error unwinds: a throwing destructor would end the program.
    }
}

void ProcessSetCatcher::install()
{
    if (installed_ != nullptr)
        throw std::logic_error(msg::catcherInstalled);

    // The pipe comes first so that a failure leaves the SIGCHLD action untouched.
    controlRead_.close();
    controlWrite_.close();
    int fds[2];
    int rc;
    do
        rc = ::pipe2(fds, O_NONBLOCK | O_CLOEXEC);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw SystemError(msg::catcherPipe, errno);
    controlRead_ = vantor::process::FdHolder(fds[0]);
    controlWrite_ = vantor::process::FdHolder(fds[1]);

    // No SA_RESTART: the runner's poll must return EINTR on an exit.
    struct sigaction action {};
    action.sa_sigaction = &ProcessSetCatcher::onSigchld;
    action.sa_flags = SA_NOCLDSTOP | SA_SIGINFO;
    ::sigprocmask(SIG_BLOCK, nullptr, &action.sa_mask);
    do
        rc = ::sigaction(SIGCHLD, &action, &previous_);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        controlRead_.closeQuietly();
        controlWrite_.closeQuietly();
        throw SystemError(msg::sigaction, err);
    }
    installed_ = this;
}

void ProcessSetCatcher::uninstall(bool force)
{
    if (installed_ != this)
        return;
    controlRead_.closeQuietly();
    controlWrite_.closeQuietly();
    if (!force && finished_ < table_.size())
        throw std::logic_error(msg::childrenRunning);

    // The handler must be gone before the table it reads is cleared.
    int rc;
    do
        rc = ::sigaction(SIGCHLD, &previous_, nullptr);
    while (rc < 0 && errno == EINTR);
    int err = errno;
    installed_ = nullptr;
    table_.clear();
    finished_ = 0;
    if (rc < 0)
        throw SystemError(msg::restoreSigaction, err);
}

std::size_t ProcessSetCatcher::drain() noexcept
{
    const vantor::ErrnoKeeper keep;
    std::size_t count = 0;
    char bytes[64];
    for (;;) {
        ssize_t n = ::read(controlRead_.get(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    return count;
}

void ProcessSetCatcher::add(int pid)
{
    table_.try_emplace(pid);
}

ProcessSetCatcher::Exit ProcessSetCatcher::find(int pid) const
{
    auto it = table_.find(pid);
    if (it == table_.end())
        throw std::out_of_range(msg::noSuchPid);
    bool done = it->second.done;
    return {done, it->second.status};
}

void ProcessSetCatcher::note(Slot& slot, int status) noexcept
{
    slot.status = status;
    slot.done = true;
    if (!isFinal(status))
        return;
    ++finished_;
    const char byte = 't';
    while (::write(controlWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

void ProcessSetCatcher::onSigchld(int, siginfo_t*, void*)
{
    ProcessSetCatcher* self = installed_;
    if (self == nullptr)
        return;
    const vantor::ErrnoKeeper keep;
    for (;;) {
        int status;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            break;
        // A child nobody registered is reaped all the same; its status is lost.
        auto it = self->table_.find(pid);
        if (it != self->table_.end())
            self->note(it->second, status);
    }
}

void ProcessSetCatcher::reapAll(std::chrono::milliseconds grace) noexcept
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + grace;
    while (finished_ < table_.size()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd control = {controlRead_.get(), POLLIN, 0};
        ::poll(&control, 1, static_cast<int>(left.count()));
        drain();
    }
    if (finished_ == table_.size())
        return;

    // The handler is kept out while we wait ourselves: a pid still in the
    // table and not done has not been reaped, so it is still our child.
    sigset_t chld, previous;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &previous);
    for (auto& [pid, slot] : table_)
        if (!slot.done)
            ::kill(pid, SIGKILL);
    for (auto& [pid, slot] : table_)
        while (!slot.done) {
            int status;
            if (::waitpid(pid, &status, 0) > 0)
                note(slot, status);
            else if (errno != EINTR)
                break;
        }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    drain();
}
