// The runner for threaded callers: output, input and status; every failure
// to start as a result, never an exit; calls from several threads at once;
// the caller's signal dispositions and mask left as they were; descriptors
// and privileges of the child.
#include "process/run_program.h"

#include "support/forked_run.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using vantor::process::FdCallback;
using vantor::process::FdDevNull;
using vantor::process::FdInherit;
using vantor::process::ProgramRun;
using vantor::process::runProgram;
using vantor::process::RunResult;
using vantor::process::RunStep;

namespace {

// "/bin/sh -c script" with every collected stream a pipe.
RunResult shell(const char* script, std::string_view input = {}, const vantor::PrivilegeDrop* drop = nullptr)
{
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    ProgramRun run;
    run.path = "/bin/sh";
    run.argv = const_cast<char* const*>(argv);
    run.stdinCode = FdCallback;
    run.stdoutCode = FdCallback;
    run.stderrCode = FdCallback;
    run.input = input;
    run.drop = drop;
    return runProgram(run);
}

TEST(RunProgram, FeedsInputAndCollectsOutputErrorsAndStatus)
{
    const std::string big(1 << 20, 'x'); // more than a pipe holds, both ways
    const RunResult result = shell("cat; echo 'to errors' >&2; exit 3", big);
    EXPECT_EQ(result.failed, RunStep::none);
    EXPECT_TRUE(result.started());
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 3);
    EXPECT_EQ(result.output, big);
    EXPECT_EQ(result.errors, "to errors\n");
    EXPECT_TRUE(result.inputWritten);

    const RunResult killed = shell("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    EXPECT_EQ(WTERMSIG(killed.status), SIGTERM);
}

// A process the program leaves running with its streams open (a daemon it
// started) holds the run up only for the grace after the program's exit,
// by the rule ExecCmd follows; all the program wrote is there, and the
// process is left running.
TEST(RunProgram, AProcessLeftRunningHoldsTheRunForTheGraceOnly)
{
    // The process left sleeps far longer than a run takes on a loaded
    // machine: found still running after the run, it held the run up only
    // for the grace.
    const RunResult result = shell("sleep 120 & echo $!; echo done >&2; exit 4");
    EXPECT_EQ(result.failed, RunStep::none);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 4);
    EXPECT_EQ(result.errors, "done\n");
    const pid_t left = std::atoi(result.output.c_str());
    ASSERT_GT(left, 0) << result.output;
    EXPECT_EQ(kill(left, 0), 0) << "the process left running was ended";
    kill(left, SIGKILL);

    // Input that process holds unread was not written, for the reason a
    // program that stops reading gives.
    const RunResult unread = shell("exec 3<&0; sleep 30 0<&3 & echo $!; exit 0", std::string(1 << 20, 'x'));
    EXPECT_EQ(unread.failed, RunStep::none);
    EXPECT_FALSE(unread.inputWritten);
    EXPECT_EQ(unread.inputError, EPIPE) << std::strerror(unread.inputError);
    const pid_t holder = std::atoi(unread.output.c_str());
    ASSERT_GT(holder, 0) << unread.output;
    kill(holder, SIGKILL);
}

// Out of memory for what the program writes is an io failure, not an end of
// the caller: the program is still read to its end (it never blocks on a
// full pipe) and waited for.
TEST(RunProgram, RunningOutOfMemoryForTheOutputIsAResult)
{
    if (!testsupport::kAddressSpaceLimitable)
        GTEST_SKIP() << "the address sanitizer reserves more than the limit allows";
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        testsupport::limit_address_space(32u << 20);
        const RunResult result = shell("head -c 268435456 /dev/zero; exit 5");
        std::printf("%d %s %d\n", result.failed == RunStep::io ? 1 : 0, std::strerror(result.error),
                    WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "1 Cannot allocate memory 5\n");
}

// A start that fails is a result: the caller goes on, whichever step it was.
TEST(RunProgram, AFailedStartIsAResultNotAnExit)
{
    {
        const char* argv[] = {"missing", nullptr};
        ProgramRun run;
        run.path = "/nonexistent/program";
        run.argv = const_cast<char* const*>(argv);
        const RunResult result = runProgram(run);
        EXPECT_EQ(result.failed, RunStep::exec);
        EXPECT_EQ(result.error, ENOENT);
        EXPECT_FALSE(result.started());
        EXPECT_EQ(result.status, -1);
    }
    {
        const char* argv[] = {"true", nullptr};
        ProgramRun run;
        run.path = "/bin/true";
        run.argv = const_cast<char* const*>(argv);
        run.stdoutCode = 1000; // no such descriptor
        const RunResult result = runProgram(run);
        EXPECT_EQ(result.failed, RunStep::streams);
        EXPECT_EQ(result.error, EBADF);
    }
    // No process may be started, and the caller may not change its ids.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const testsupport::ForkedRun limited = testsupport::run_forked([nobody] {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            std::_Exit(2);
        const vantor::PrivilegeDrop toRoot{.gid = 0, .uid = 0};
        const RunResult refused = shell("exit 0", {}, &toRoot);
        std::printf("drop %d %d\n", static_cast<int>(refused.failed), refused.error);
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
        const RunResult noFork = shell("exit 0");
        std::printf("fork %d %d\n", static_cast<int>(noFork.failed), noFork.error);
    });
    EXPECT_EQ(limited.exit_code, 0) << limited.err;
    EXPECT_EQ(limited.out, "drop " + std::to_string(static_cast<int>(RunStep::drop)) + " " + std::to_string(EPERM) +
                               "\nfork " + std::to_string(static_cast<int>(RunStep::fork)) + " " +
                               std::to_string(EAGAIN) + "\n");
}

// The milter calls it from its connection threads at once: each call gets
// its own child's output. Another thread meanwhile starts long-lived
// programs the plain way, fork and exec without closing anything: were the
// runner's pipes inherited across an exec, those programs would hold them
// open and the quick runs would wait for them to end.
TEST(RunProgram, CallsFromSeveralThreadsAtOnce)
{
    constexpr int kThreads = 8, kRuns = 15;
    std::vector<std::string> failures(kThreads);
    std::vector<pid_t> sleepers;
    std::atomic<bool> done{false};
    std::thread forker([&] {
        while (!done && sleepers.size() < 50) {
            const pid_t pid = fork();
            if (pid == 0) {
                execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid > 0)
                sleepers.push_back(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                const RunResult result = shell(("read x; echo \"$x\"; echo " + word + " >&2").c_str(), word + "\n");
                if (result.output != word + "\n" || result.errors != word + "\n" || result.status != 0)
                    failures[t] += word + ": " + result.output + "/" + result.errors + "\n";
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    forker.join();
    // Every sleeper still runs when the runs are over: none of them was
    // waited for (their five minutes are far beyond the runs, however
    // loaded the machine).
    int ended = 0;
    for (const pid_t pid : sleepers)
        ended += waitpid(pid, nullptr, WNOHANG) == pid;
    for (const pid_t pid : sleepers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_FALSE(sleepers.empty());
    EXPECT_EQ(ended, 0) << "a run waited for a program that held its pipes";
}

// The child holds its three streams and nothing else of ours.
TEST(RunProgram, TheChildGetsOnlyItsStandardStreams)
{
    const RunResult result = shell("ls /proc/$$/fd");
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

std::string dispositions()
{
    std::string text;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0)
            text += std::to_string(sig) + ":" + std::to_string(reinterpret_cast<long>(action.sa_handler)) + " ";
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1)
            text += "blocked:" + std::to_string(sig) + " ";
    return text;
}

void caught(int)
{
}

// A program that stops reading its input raises SIGPIPE in the writer: the
// runner sees EPIPE and leaves the process's signal handling as it found it,
// while the program itself starts with SIGPIPE at its default.
TEST(RunProgram, LeavesTheCallersSignalHandlingAsItWas)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        signal(SIGUSR1, caught);
        signal(SIGPIPE, SIG_DFL);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        const std::string before = dispositions();
        const RunResult unread = shell("exec 0<&-; sleep 0.2", std::string(1 << 20, 'x'));
        std::printf("written %d %s\n", unread.inputWritten ? 1 : 0, std::strerror(unread.inputError));
        std::printf("same %d\n", dispositions() == before ? 1 : 0);
        signal(SIGPIPE, SIG_IGN);
        // SigIgn is a hexadecimal mask, SIGPIPE its bit 13.
        const RunResult ignored = shell("grep SigIgn /proc/$$/status");
        const unsigned long long mask = std::strtoull(ignored.output.c_str() + std::strlen("SigIgn:"), nullptr, 16);
        std::printf("child ignores SIGPIPE %d\n", (mask >> (SIGPIPE - 1)) & 1 ? 1 : 0);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "written 0 Broken pipe\nsame 1\nchild ignores SIGPIPE 0\n");
}

TEST(RunProgram, DropsToTheGivenGroupsAndUserBeforeTheExec)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const gid_t groups[] = {nobody->pw_gid};
    const vantor::PrivilegeDrop drop{.groups = groups, .groupCount = 1, .gid = nobody->pw_gid, .uid = nobody->pw_uid};
    const RunResult result = shell("echo $(id -u) $(id -g) $(id -G)", {}, &drop);
    const std::string gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(result.output, std::to_string(nobody->pw_uid) + " " + gid + " " + gid + "\n") << result.errors;
    EXPECT_EQ(getuid(), 0u) << "the caller keeps its ids";
}

} // namespace
