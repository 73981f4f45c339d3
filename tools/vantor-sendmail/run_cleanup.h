// What a terminating signal leaves behind when it ends a submission: the
// wrapper catches SIGTERM, SIGINT and SIGHUP, removes the spool file and its
// handler output, stops the worker or the sender process it is waiting for,
// and exits 75 (temporary failure: the caller may submit again).
#pragma once

#include <signal.h>
#include <sys/types.h>

inline constexpr int kInterruptedStatus = 75;
// The exit status of a message that cannot be handled now and may be
// submitted again (EX_TEMPFAIL), as after an interruption.
inline constexpr int kTemporaryFailure = 75;

// Installs the handlers in the wrapper.
void cleanup_install();
// The spool file to remove, with its ".tmp" output beside it. A path that
// does not fit the fixed buffers is refused: -1.
int cleanup_spool(const char* path);
// The child the wrapper waits for now (0: none). A worker is killed outright;
// the sender process gets SIGTERM, which it passes to the real sendmail.
void cleanup_worker(pid_t pid);
void cleanup_sender(pid_t pid);
// Waits for the recorded child and forgets it in one step, so that the
// handler never signals a pid that has been reaped (and may be reused).
// waitpid's result; EINTR is retried.
pid_t cleanup_wait(pid_t pid, int* status);
// In a forked child: nothing of the wrapper's to clean up; the three
// signals get action (SIG_DFL for the default) and are unblocked.
void cleanup_forget(void (*action)(int));

// Holds the three signals back while a child is forked and recorded, so
// that none arrives between the fork and the record.
class CleanupSignalsHeld {
public:
    CleanupSignalsHeld();
    ~CleanupSignalsHeld();
    CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
    CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

private:
    sigset_t saved_;
};
