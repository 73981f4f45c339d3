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
#include <filesystem>
#include <fstream>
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

// "/bin/sh -c script" with every collected stream a pipe, or with the given
// codes, and a deadline when given.
RunResult shell(const char* script, std::string_view input = {}, const vantor::PrivilegeDrop* drop = nullptr,
                std::chrono::milliseconds deadline = {}, int streamCode = FdCallback)
{
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    ProgramRun run;
    run.path = "/bin/sh";
    run.argv = const_cast<char* const*>(argv);
    run.stdinCode = streamCode;
    run.stdoutCode = streamCode;
    run.stderrCode = streamCode;
    run.input = input;
    run.drop = drop;
    run.deadline = deadline;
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

// The descriptors this process has open.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Whether pid has ended (gone, or a zombie its new parent has yet to reap),
// waited for up to a minute: SIGKILL takes effect at once, but a loaded
// machine may be slow to run the dying process.
bool ended(pid_t pid)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Past the deadline the program and every process it started are killed,
// however they treat signals and whoever holds the pipes, and the child is
// reaped: the caller gets a timed-out result and keeps no descriptor.
TEST(RunProgram, PastTheDeadlineTheProgramsGroupIsKilled)
{
    struct Case {
        const char* name;
        const char* script;
        std::string input;
        int streams;
    };
    // Each writes the pid of a process it leaves holding its streams first,
    // which takes a shell far less than the deadline even on a loaded
    // machine.
    const std::chrono::seconds deadline(2);
    const Case cases[] = {
        {"ignores signals, a child of its own holds the pipes", "trap '' TERM HUP INT; sleep 300 & echo $!; wait", "",
         FdCallback},
        {"never reads its input", "trap '' TERM; sleep 300 & echo $!; wait", std::string(1 << 20, 'x'), FdCallback},
        {"no pipes: only the wait", "trap '' TERM; sleep 300", "", FdDevNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = openDescriptors();
        const auto started = std::chrono::steady_clock::now();
        const RunResult result = shell(c.script, c.input, nullptr, deadline, c.streams);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        EXPECT_TRUE(result.timedOut());
        EXPECT_EQ(result.failed, RunStep::timedOut);
        EXPECT_EQ(result.error, ETIMEDOUT);
        EXPECT_TRUE(result.started());
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
        EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
        EXPECT_EQ(waitpid(result.pid, nullptr, WNOHANG), -1) << "the child was left unreaped";
        EXPECT_EQ(openDescriptors(), before);
        if (c.streams == FdCallback) {
            const pid_t left = std::atoi(result.output.c_str());
            ASSERT_GT(left, 0) << result.output;
            EXPECT_TRUE(ended(left)) << "the process holding the pipes lives on";
            kill(left, SIGKILL);
        }
    }
}

// A look-up whose caller is killed (kill -9) ends with it rather than wait
// on, in a process group of its own, for whatever holds it up.
TEST(RunProgram, AProgramMadeToEndWithItsCallerDoesSo)
{
    char folder[] = "/tmp/run-program-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/pid";
    const std::string script = "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 300";
    const pid_t caller = fork();
    if (caller == 0) {
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        ProgramRun run;
        run.path = "/bin/sh";
        run.argv = const_cast<char* const*>(argv);
        run.deadline = std::chrono::minutes(5);
        run.endWithCaller = true;
        runProgram(run);
        _exit(0);
    }
    ASSERT_GT(caller, 0);
    pid_t program = 0;
    for (int i = 0; i < 3000 && program == 0; ++i) {
        std::ifstream(pidFile) >> program;
        if (program == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    ASSERT_GT(program, 0) << "the program never started";
    EXPECT_TRUE(ended(program));
    kill(program, SIGKILL);
    std::filesystem::remove_all(folder);
}

// A program done before its deadline is an ordinary run, and led a process
// group of its own; one that leaves a process holding its pipes still ends
// at the grace after its exit, long before the deadline.
TEST(RunProgram, AProgramDoneBeforeTheDeadlineIsAnOrdinaryRun)
{
    const RunResult result = shell("awk '{print $5}' /proc/$$/stat; exit 2", {}, nullptr, std::chrono::minutes(2));
    EXPECT_EQ(result.failed, RunStep::none);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 2);
    EXPECT_EQ(result.output, std::to_string(result.pid) + "\n") << "the process group";

    const RunResult daemonLike = shell("sleep 300 & echo $!; exit 0", {}, nullptr, std::chrono::minutes(2));
    EXPECT_EQ(daemonLike.failed, RunStep::none);
    EXPECT_EQ(daemonLike.status, 0);
    const pid_t left = std::atoi(daemonLike.output.c_str());
    ASSERT_GT(left, 0) << daemonLike.output;
    kill(left, SIGKILL);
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
