// Keeps SIGPIPE from ending the program while it writes to a child that may
// have stopped reading: the writes then fail with EPIPE instead.
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

#include "runtime/errno_keeper.h"

namespace vantor::process {

// Blocks SIGPIPE in this thread for the object's life; a SIGPIPE that the
// writes raised is taken off the pending set before the caller's mask comes
// back, so it is never delivered late.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&sigpipe_);
        sigaddset(&sigpipe_, SIGPIPE);
        sigset_t pending;
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &sigpipe_, &saved_);
    }

    ~SigpipeBlock()
    {
        const vantor::ErrnoKeeper keep;
        sigset_t pending;
        if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            while (sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t sigpipe_;
    sigset_t saved_;
    bool wasPending_;
};

} // namespace vantor::process
