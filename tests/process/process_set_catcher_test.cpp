// The SIGCHLD catcher with real children made by fork: statuses recorded for
// registered children, one announcement byte per final exit, strangers reaped
// silently, one catcher at a time, and the previous SIGCHLD action restored.
#include "process/process_set_catcher.h"

#include "process/pipe_messages.h"
#include "process_test_util.h"
#include "runtime/exceptions.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

using namespace vantor::process;

namespace {

void noteSigchld(int)
{
}

// Installs a recognisable SIGCHLD action for the test and puts back the old one.
class SigchldAction {
public:
    SigchldAction()
    {
        struct sigaction mine {};
        mine.sa_handler = &noteSigchld;
        ::sigaction(SIGCHLD, &mine, &saved_);
    }
    ~SigchldAction() { ::sigaction(SIGCHLD, &saved_, nullptr); }
    static bool inForce()
    {
        struct sigaction now;
        ::sigaction(SIGCHLD, nullptr, &now);
        return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == &noteSigchld;
    }

private:
    struct sigaction saved_;
};

class BlockedSigchld {
public:
    BlockedSigchld()
    {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &chld, &saved_);
    }
    ~BlockedSigchld() { unblock(); }
    void unblock()
    {
        if (!blocked_)
            return;
        blocked_ = false;
        ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }

private:
    sigset_t saved_;
    bool blocked_ = true;
};

// A child that runs body and ends with its status.
template <class Body>
pid_t forkChild(Body body)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

// Waits until the catcher has seen `count` final exits (giving up after a
// minute, so that a broken catcher fails instead of hanging).
void awaitFinished(ProcessSetCatcher& catcher, std::size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (catcher.finished() < count && std::chrono::steady_clock::now() < deadline) {
        struct pollfd control = {catcher.controlFd(), POLLIN, 0};
        ::poll(&control, 1, 100);
    }
    ASSERT_EQ(catcher.finished(), count);
}

TEST(ProcessSetCatcher, RecordsRegisteredChildrenAndAnnouncesEachExit)
{
    SigchldAction previous;
    ProcessSetCatcher catcher;
    BlockedSigchld blocked;
    catcher.install();
    pid_t exits3 = forkChild([] { return 3; });
    pid_t killed = forkChild([] {
        ::kill(::getpid(), SIGKILL);
        return 0;
    });
    catcher.add(exits3);
    catcher.add(killed);
    EXPECT_FALSE(catcher.find(exits3).done);
    EXPECT_EQ(catcher.find(exits3).status, -1);
    blocked.unblock();

    awaitFinished(catcher, 2);
    EXPECT_EQ(catcher.drain(), 2u);
    ProcessSetCatcher::Exit exit = catcher.find(exits3);
    EXPECT_TRUE(exit.done);
    EXPECT_TRUE(WIFEXITED(exit.status));
    EXPECT_EQ(WEXITSTATUS(exit.status), 3);
    exit = catcher.find(killed);
    EXPECT_TRUE(exit.done);
    EXPECT_EQ(exit.status & 0x7f, SIGKILL);
    EXPECT_TRUE(processtest::noChildrenLeft());

    catcher.uninstall(false);
    EXPECT_TRUE(SigchldAction::inForce());
    EXPECT_EQ(catcher.size(), 0u);
    EXPECT_EQ(catcher.finished(), 0u);
}

TEST(ProcessSetCatcher, FinalStatuses)
{
    EXPECT_TRUE(ProcessSetCatcher::isFinal(0));                      // exit 0
    EXPECT_TRUE(ProcessSetCatcher::isFinal(3 << 8));                 // exit 3
    EXPECT_TRUE(ProcessSetCatcher::isFinal(SIGKILL));                // killed
    EXPECT_TRUE(ProcessSetCatcher::isFinal(SIGSEGV | 0x80));         // killed, core dumped
    EXPECT_FALSE(ProcessSetCatcher::isFinal((SIGSTOP << 8) | 0x7f)); // stopped
    EXPECT_FALSE(ProcessSetCatcher::isFinal(-1));                    // not yet known
}

TEST(ProcessSetCatcher, ReapsAStrangerWithoutAnnouncingIt)
{
    ProcessSetCatcher catcher;
    catcher.install();
    pid_t stranger = forkChild([] { return 0; });
    // Reaped by the handler: no longer a zombie of ours, so kill finds nothing.
    EXPECT_TRUE(testsupport::eventually([&] { return ::kill(stranger, 0) == -1; }));
    EXPECT_EQ(catcher.drain(), 0u);
    EXPECT_EQ(catcher.finished(), 0u);
    EXPECT_EQ(processtest::thrownText<std::out_of_range>([&] { catcher.find(stranger); }), msg::noSuchPid);
    catcher.uninstall(false);
}

TEST(ProcessSetCatcher, OneAtATime)
{
    SigchldAction previous;
    {
        ProcessSetCatcher first, second;
        first.install();
        EXPECT_EQ(processtest::thrownText<std::logic_error>([&] { second.install(); }), msg::catcherInstalled);
        second.uninstall(false); // not the installed one: changes nothing
        EXPECT_EQ(processtest::thrownText<std::logic_error>([&] { first.install(); }), msg::catcherInstalled);

        // The first one still works.
        BlockedSigchld blocked;
        pid_t child = forkChild([] { return 7; });
        first.add(child);
        blocked.unblock();
        awaitFinished(first, 1);
        EXPECT_EQ(WEXITSTATUS(first.find(child).status), 7);
    }
    // Destroyed while installed: uninstalled all the same.
    EXPECT_TRUE(SigchldAction::inForce());
    ProcessSetCatcher later;
    EXPECT_NO_THROW(later.install());
}

TEST(ProcessSetCatcher, UninstallWithChildrenRunning)
{
    SigchldAction previous;
    ProcessSetCatcher catcher;
    BlockedSigchld blocked;
    catcher.install();
    pid_t sleeper = forkChild([] {
        ::pause();
        return 0;
    });
    catcher.add(sleeper);
    blocked.unblock();

    EXPECT_EQ(processtest::thrownText<std::logic_error>([&] { catcher.uninstall(false); }), msg::childrenRunning);
    ProcessSetCatcher other;
    EXPECT_THROW(other.install(), std::logic_error) << "still recorded as installed";

    catcher.uninstall(true);
    EXPECT_TRUE(SigchldAction::inForce());
    ::kill(sleeper, SIGKILL);
    int status;
    EXPECT_EQ(::waitpid(sleeper, &status, 0), sleeper);
}

TEST(ProcessSetCatcher, InstallFailureLeavesTheActionAlone)
{
    SigchldAction previous;
    ProcessSetCatcher catcher;
    std::string text;
    {
        processtest::NoFreeDescriptors full;
        text = processtest::thrownText<vantor::SystemError>([&] { catcher.install(); });
    }
    EXPECT_EQ(text, processtest::systemText(msg::catcherPipe, EMFILE));
    EXPECT_TRUE(SigchldAction::inForce());
    ProcessSetCatcher other;
    EXPECT_NO_THROW(other.install()) << "the failed one is not recorded as installed";
}

TEST(ProcessSetCatcher, ReapAllWaitsThenKills)
{
    ProcessSetCatcher catcher;
    BlockedSigchld blocked;
    catcher.install();
    pid_t quick = forkChild([] {
        ::usleep(50000);
        return 4;
    });
    pid_t stubborn = forkChild([] {
        ::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
        return 0;
    });
    catcher.add(quick);
    catcher.add(stubborn);
    blocked.unblock();

    // The grace is sixty times what the quick child needs, so that even a
    // loaded machine lets it end in time; the stubborn one never ends, so a
    // return at all means it was killed.
    auto start = std::chrono::steady_clock::now();
    catcher.reapAll(std::chrono::seconds(3));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    EXPECT_EQ(WEXITSTATUS(catcher.find(quick).status), 4) << "ended within the grace, not killed";
    EXPECT_EQ(catcher.find(stubborn).status & 0x7f, SIGKILL);
    EXPECT_EQ(catcher.finished(), 2u);
    EXPECT_TRUE(processtest::noChildrenLeft());
    catcher.uninstall(false);
}

} // namespace
