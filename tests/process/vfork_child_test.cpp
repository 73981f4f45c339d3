// The vfork start: what the child finds (every signal blocked, the caller's
// mask saved for it) and what the caller gets back (its own mask and errno);
// and which signal actions a child resets before its exec.
#include "process/vfork_child.h"

#include "support/forked_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

using namespace vantor::process;

namespace {

struct Probe {
    sigset_t callerMask;
};

// Exits 10 plus one bit per thing found wrong, after a failed exec that
// leaves ENOENT in the errno it shares with the caller.
[[noreturn]] void probeChild(void* context)
{
    const Probe& probe = *static_cast<const Probe*>(context);
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    int wrong = 0;
    if (sigismember(&now, SIGTERM) != 1 || sigismember(&now, SIGCHLD) != 1)
        wrong |= 1;
    if (sigismember(&probe.callerMask, SIGUSR1) != 1 || sigismember(&probe.callerMask, SIGTERM) != 0)
        wrong |= 2;
    char* const argv[] = {nullptr};
    ::execv("/nonexistent/program", argv);
    ::_exit(10 + wrong);
}

TEST(VforkChild, ChildRunsWithEverySignalBlockedAndTheCallerGetsItsStateBack)
{
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &usr1, &before), 0);

    Probe probe;
    errno = EDOM;
    const pid_t pid = vforkChild(probe.callerMask, probeChild, &probe);
    const int errnoAfter = errno;
    sigset_t after;
    ::sigprocmask(SIG_BLOCK, nullptr, &after);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);

    ASSERT_GT(pid, 0);
    EXPECT_EQ(errnoAfter, EDOM) << "the child's failed exec must not show in the caller's errno";
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10) << "1: signals not all blocked in the child, 2: caller's mask not saved";
}

void onSignal(int)
{
}
void onSignalWithInfo(int, siginfo_t*, void*)
{
}

TEST(ResetChildSignalActions, CaughtSignalsAndAnIgnoredSigpipeBackToDefault)
{
    // In a child of its own: the test process keeps its handlers.
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        struct sigaction caught {
        }, withInfo{}, ignored{};
        caught.sa_handler = onSignal;
        caught.sa_flags = SA_RESTART;
        withInfo.sa_sigaction = onSignalWithInfo;
        withInfo.sa_flags = SA_SIGINFO;
        ignored.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR1, &caught, nullptr);
        ::sigaction(SIGTERM, &withInfo, nullptr);
        ::sigaction(SIGPIPE, &ignored, nullptr);
        ::sigaction(SIGUSR2, &ignored, nullptr);

        resetChildSignalActions();

        const struct {
            int sig;
            void (*expected)(int);
        } cases[] = {{SIGUSR1, SIG_DFL}, {SIGTERM, SIG_DFL}, {SIGPIPE, SIG_DFL}, {SIGUSR2, SIG_IGN}};
        for (const auto& c : cases) {
            struct sigaction now;
            ::sigaction(c.sig, nullptr, &now);
            if (now.sa_handler != c.expected || (now.sa_flags & SA_SIGINFO) != 0)
                ::_exit(c.sig);
        }
    });
    EXPECT_EQ(run.exit_code, 0) << "the action of this signal is wrong";
}

} // namespace
