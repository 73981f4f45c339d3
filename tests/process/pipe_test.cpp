// Pipelines of real children: statuses, feeding standard input, collecting
// output and error streams, defaults passed down from the pipe, misuse, and
// how a run that fails leaves no child behind.
#include "process/pipe.h"

#include "process/pipe_messages.h"
#include "process_test_util.h"
#include "runtime/exceptions.h"
#include "support/fs_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vantor::process;
using processtest::childSystemText;

namespace {

// Runs the script through /bin/sh -c, so redirections, pipelines and $$ inside it are the shell's.
Process shell(const std::string& script)
{
    return Process("/bin/sh", "-c", script);
}

// Holds what runCollecting gathers: status stays -1 until run returns, and each string receives
// everything the child wrote on that stream.
struct Collected {
    int status = -1;
    std::string out;
    std::string err;
};

// One process with stdin from /dev/null (or the source), stdout and stderr
// collected.
Collected runCollecting(const Process& process, const Source& source = {})
{
    Collected result;
    Pipe pipe(process);
    // An empty source means no callback at all: /dev/null gives the child end of file at once.
    pipe.stdinCode = source.empty() ? FdDevNull : FdCallback;
    pipe.stdinSource = source;
    pipe.stdoutCode = FdCallback;
    pipe.stdoutSink = collectOutput(result.out);
    pipe.stderrCode = FdCallback;
    pipe.stderrSink = collectOutput(result.err);
    // run returns the last process's raw wait status; with one process that must equal
    // statuses[0], which the checks below confirm.
    result.status = pipe.run();
    EXPECT_EQ(pipe.statuses.size(), 1u);
    EXPECT_TRUE(pipe.statuses[0].done);
    EXPECT_EQ(pipe.statuses[0].status, result.status);
    return result;
}

// Hands out text in chunks of `size`, the last one with false.
Source chunksOf(const std::string& text, std::size_t size, int* calls = nullptr)
{
    // The lambda is not mutable, so its captures are const inside the call; keeping the offset
    // behind a shared_ptr lets each call advance it, and any copy of the Source shares the same
    // position.
    auto offset = std::make_shared<std::size_t>(0);
    return [text, size, offset, calls](std::vector<char>& chunk) {
        if (calls != nullptr)
            ++*calls;
        // For text "abc" and size 100: n = min(100, 3) = 3, offset becomes 3, and 3 < 3 is false,
        // so one call delivers everything and signals the end. Empty text gives n = 0 and false on
        // the first call.
        std::size_t n = std::min(size, text.size() - *offset);
        chunk.assign(text.begin() + *offset, text.begin() + *offset + n);
        *offset += n;
        return *offset < text.size();
    };
}

// size bytes of numbered lines, so that a block lost or repeated shows.
std::string numberedLines(std::size_t size)
{
    std::string text;
    text.reserve(size);
    // For size 5 the loop builds "0\n1\n2\n" (6 bytes), and resize cuts it to "0\n1\n2".
    for (std::size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + '\n';
    text.resize(size);
    return text;
}

TEST(Process, ArgumentsEndAtTheFirstEmptyOne)
{
    // The empty fifth argument ends the list, so "ignored" never reaches args.
    Process postmap("/usr/sbin/postmap", "-d", "-", "hash:/etc/postfix/virtual", "", "ignored");
    EXPECT_EQ(postmap.args, (std::vector<std::string>{"/usr/sbin/postmap", "-d", "-", "hash:/etc/postfix/virtual"}));
    EXPECT_TRUE(postmap.path.empty());
    EXPECT_EQ(postmap.stderrCode, FdUnset);
    EXPECT_EQ(postmap.environment, nullptr);
    EXPECT_FALSE(postmap.closeOtherDescriptors);
    // An empty first argument is still kept as args[0].
    EXPECT_EQ(Process("").args, std::vector<std::string>{""});
}

TEST(Pipe, ReturnsTheRawStatusWithBothStreamsComplete)
{
    struct {
        const char* script;
        bool exited;
        int code; // exit code, or the killing signal
    } const cases[] = {
        {"printf out; printf err >&2", true, 0},
        {"printf out; printf err >&2; exit 3", true, 3},
        {"printf out; printf err >&2; kill -9 $$", false, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Collected result = runCollecting(shell(c.script));
        EXPECT_EQ(result.out, "out");
        EXPECT_EQ(result.err, "err");
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(result.status));
            EXPECT_EQ(WEXITSTATUS(result.status), c.code);
        } else {
            // The low seven bits of a raw wait status hold the signal that killed the child.
            EXPECT_EQ(result.status & 0x7f, c.code);
        }
    }
    EXPECT_TRUE(processtest::noChildrenLeft());
}

TEST(Pipe, OutputWrittenJustBeforeExitArrivesWhole)
{
    // 300000 bytes is more than a pipe holds, so output still arrives while the child writes; the
    // run must read both streams to end of file after the exit rather than stop at it.
    Collected result = runCollecting(shell("head -c 300000 /dev/zero | tr '\\0' o; echo last >&2"));
    EXPECT_EQ(result.out, std::string(300000, 'o'));
    EXPECT_EQ(result.err, "last\n");
}

TEST(Pipe, ProgramLookup)
{
    // A name without '/' or '.' in front is searched in PATH; path, when
    // set, is what runs while args[0] is what the program sees.
    EXPECT_EQ(runCollecting(Process("sh", "-c", "echo $0")).out, "sh\n");
    // args[0] is what $0 prints, while path chooses the binary that actually runs.
    Process named("shown-name", "-c", "echo $0");
    named.path = "/bin/sh";
    EXPECT_EQ(runCollecting(named).out, "shown-name\n");

    struct {
        const char* program;
        const char* label;
    } const missing[] = {
        {"/nonexistent/program", msg::execv},
        {"no-such-program-anywhere", msg::execvp},
        {"./sh", msg::execv}, // not searched, although sh is in PATH
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.program);
        Pipe pipe{Process(c.program)};
        EXPECT_EQ(processtest::thrownText<vantor::SystemError>([&] { pipe.run(); }), childSystemText(c.label, ENOENT));
        // A launch that fails records no status.
        EXPECT_TRUE(pipe.statuses.empty());
        EXPECT_TRUE(processtest::noChildrenLeft());
    }
}

TEST(Pipe, FeedsStandardInput)
{
    // 2 << 20 is 2 MiB, far more than a pipe buffer, so feeding stdin and reading cat's output
    // have to interleave.
    const std::string large = numberedLines(2 << 20);
    struct {
        const char* name;
        Source source;
        const char* script;
        std::string expected;
    } const cases[] = {
        {"no source: end of file at once", {}, "wc -c", "0\n"},
        {"last chunk comes with false", chunksOf("abc", 100), "cat", "abc"},
        {"large input in odd chunks, in order", chunksOf(large, 10007), "cat", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        Pipe pipe(shell(c.script));
        pipe.stdinCode = FdCallback;
        pipe.stdinSource = c.source;
        pipe.stdoutCode = FdCallback;
        pipe.stdoutSink = collectOutput(out);
        EXPECT_EQ(pipe.run(), 0);
        EXPECT_EQ(out.size(), c.expected.size());
        // Plain == keeps a mismatch from printing megabytes of both strings.
        EXPECT_TRUE(out == c.expected);
    }
}

TEST(Pipe, ReaderThatGoesAwayEndsTheFeedingNotTheRun)
{
    // The SIGPIPE disposition is saved so the end of the test can check that run puts it back.
    struct sigaction before;
    ::sigaction(SIGPIPE, nullptr, &before);

    int calls = 0;
    bool exited = false;
    bool calledAfterExit = false;
    // The source never reports an end, so only the reader going away can stop the feeding.
    Source endless = [&](std::vector<char>& chunk) {
        ++calls;
        // Turns true, and stays true, if the source is asked for data after exitCallback has
        // fired.
        calledAfterExit = calledAfterExit || exited;
        chunk.assign(65536, 'x');
        return true;
    };
    Collected result;
    // head takes one byte and passes it on; the shell then exits with 4, closing the read end
    // while the source still has data.
    Pipe pipe(shell("head -c1; echo gone >&2; exit 4"));
    pipe.stdinCode = FdCallback;
    pipe.stdinSource = endless;
    pipe.stdoutCode = FdCallback;
    pipe.stdoutSink = collectOutput(result.out);
    pipe.stderrCode = FdCallback;
    pipe.stderrSink = collectOutput(result.err);
    pipe.exitCallback = [&](std::size_t) { exited = true; };
    int status = pipe.run();

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    // Only the single byte head copied reaches stdout.
    EXPECT_EQ(result.out, "x");
    EXPECT_EQ(result.err, "gone\n");
    EXPECT_TRUE(exited);
    EXPECT_FALSE(calledAfterExit) << "the source is not asked again once the reader has ended";
    EXPECT_GE(calls, 1);

    struct sigaction after;
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "SIGPIPE disposition restored";
}

TEST(Pipe, EmptySinksDrainAndDiscard)
{
    // Far more than a pipe holds on each stream: an undrained one would block the child.
    Pipe pipe(shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 2"));
    pipe.stdinCode = FdDevNull;
    // FdCallback with no sink set: the output is read and dropped, which keeps the child from
    // blocking on a full pipe.
    pipe.stdoutCode = FdCallback;
    pipe.stderrCode = FdCallback;
    int status = pipe.run();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(Pipe, TwoProcessesWithTheirOwnErrorStreams)
{
    std::string out, pipeErr, ownErr;
    std::vector<std::size_t> exits;
    // The first process's stdout becomes the second one's stdin.
    Pipe pipe(shell("cat; echo first >&2"));
    Process second = shell("sort; echo second >&2; exit 1");
    // The second process's own stderr setting replaces the pipe's default.
    second.stderrCode = FdCallback;
    second.stderrSink = collectOutput(ownErr);
    pipe.processes.push_back(second);
    pipe.stdinCode = FdCallback;
    // With 2-byte chunks the calls deliver "3\n", "1\n", then "2\n" together with false.
    pipe.stdinSource = chunksOf("3\n1\n2\n", 2);
    pipe.stdoutCode = FdCallback;
    pipe.stdoutSink = collectOutput(out);
    pipe.stderrCode = FdCallback; // the default for the first process only
    pipe.stderrSink = collectOutput(pipeErr);
    pipe.exitCallback = [&](std::size_t index) { exits.push_back(index); };

    int status = pipe.run();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the last process's status";
    EXPECT_EQ(out, "1\n2\n3\n");
    EXPECT_EQ(pipeErr, "first\n");
    EXPECT_EQ(ownErr, "second\n");
    ASSERT_EQ(pipe.statuses.size(), 2u);
    EXPECT_TRUE(pipe.statuses[0].done);
    // A raw status of 0 is exit code 0.
    EXPECT_EQ(pipe.statuses[0].status, 0);
    // Sorted because the two exits can be reported in either order.
    std::sort(exits.begin(), exits.end());
    EXPECT_EQ(exits, (std::vector<std::size_t>{0, 1})) << "each exit callback once";
}

TEST(Pipe, EnvironmentAndWorkingDirectoryDefaults)
{
    std::string pipeVariable = "FROM=pipe", ownVariable = "FROM=process";
    char* pipeEnvironment[] = {pipeVariable.data(), nullptr};
    char* ownEnvironment[] = {ownVariable.data(), nullptr};
    // When own is false, env.environment stays nullptr and the pipe's environment applies.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own environment" : "pipe's environment");
        Process env("/usr/bin/env");
        if (own)
            env.environment = ownEnvironment;
        std::string out;
        Pipe pipe(env);
        pipe.environment = pipeEnvironment;
        pipe.stdoutCode = FdCallback;
        pipe.stdoutSink = collectOutput(out);
        EXPECT_EQ(pipe.run(), 0);
        EXPECT_EQ(out, own ? "FROM=process\n" : "FROM=pipe\n");
    }

    std::string out;
    Pipe pipe(Process("pwd"));
    pipe.workingDirectory = "/tmp";
    pipe.stdoutCode = FdCallback;
    pipe.stdoutSink = collectOutput(out);
    pipe.run();
    EXPECT_EQ(out, "/tmp\n");
}

TEST(Pipe, RunsOnlyOnce)
{
    Pipe pipe(Process("/bin/true"));
    EXPECT_EQ(pipe.run(), 0);
    EXPECT_EQ(processtest::thrownText<std::logic_error>([&] { pipe.run(); }), msg::alreadyLaunched);
    // Emptying processes after a run does not reset the pipe: alreadyLaunched is still what it
    // reports.
    pipe.processes.clear();
    EXPECT_EQ(processtest::thrownText<std::logic_error>([&] { pipe.run(); }), msg::alreadyLaunched);

    Pipe empty(Process("/bin/true"));
    empty.processes.clear();
    // noProcesses is reported only by a pipe that has never run.
    EXPECT_EQ(processtest::thrownText<std::logic_error>([&] { empty.run(); }), msg::noProcesses);
}

TEST(Pipe, OutputOfADescendantAfterTheChildrenEndedIsLost)
{
    // The descendant writes only once the test lets it, after the run has
    // returned; a run that waited for it would end with "late" as well (its
    // wait is bounded only to keep a broken run from hanging).
    const testsupport::ScratchDir dir;
    const std::string go = dir.file("go");
    const Collected result =
        runCollecting(shell("(n=0; while [ ! -e " + go +
                            " ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n + 1)); done; echo late) & "
                            "echo early"));
    // The file appears only after runCollecting has returned, so "late" can only be written after
    // the run is over.
    testsupport::writeFile(go, "");
    EXPECT_EQ(result.out, "early\n");
}

TEST(Pipe, ChildrenStartWithTheCallersSignalState)
{
    struct sigaction ignore {
    }, before;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    // grep reads its own /proc/self/status, and the Sig lines there give its signal masks in hex.
    Collected result = runCollecting(Process("/usr/bin/grep", "^Sig", "/proc/self/status"));
    ::sigaction(SIGPIPE, &before, nullptr);

    const unsigned long long blocked = processtest::statusMask(result.out, "SigBlk");
    const unsigned long long ignored = processtest::statusMask(result.out, "SigIgn");
    // In these masks, signal n is bit n - 1.
    EXPECT_EQ(blocked & (1ULL << (SIGCHLD - 1)), 0u) << "SIGCHLD blocked only around the launch";
    // The caller ignored SIGPIPE, yet the program must start with it at its default.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE at its default in the program";
}

TEST(Pipe, SigchldActionRestoredAfterEveryRun)
{
    struct sigaction before;
    ::sigaction(SIGCHLD, nullptr, &before);
    Pipe good(Process("/bin/true"));
    good.run();
    Pipe bad(Process("/nonexistent/program"));
    // A failed launch must also restore the previous SIGCHLD action.
    EXPECT_THROW(bad.run(), vantor::SystemError);
    struct sigaction after;
    ::sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // The SA_SIGINFO flag is compared as well, since it decides whether the handler field is the
    // one in use.
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
}

TEST(Pipe, NestedRunFailsWithoutDisturbingTheOuterOne)
{
    std::string nested;
    Pipe outer(shell("exit 6"));
    // The callback runs during the outer run while its catcher is installed, so the inner run must
    // fail with catcherInstalled.
    outer.exitCallback = [&](std::size_t) {
        Pipe inner(Process("/bin/true"));
        nested = processtest::thrownText<std::logic_error>([&] { inner.run(); });
    };
    int status = outer.run();
    EXPECT_EQ(nested, msg::catcherInstalled);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

// ---- a run that fails leaves no child behind ----

TEST(PipeFailure, ChildThatOutlivesTheGraceIsKilled)
{
    pid_t pid = 0;
    // $$ is the shell's pid, and exec sleep keeps that pid, so the number printed names the
    // sleeping child.
    Pipe pipe(shell("echo $$; exec sleep 60"));
    pipe.stdinCode = FdDevNull;
    pipe.stdoutCode = FdCallback;
    pipe.stdoutSink = [&](const std::vector<char>& chunk) {
        // The first chunk holds the pid and a newline; atoi stops at the newline.
        pid = std::atoi(std::string(chunk.begin(), chunk.end()).c_str());
        throw std::runtime_error("sink failed");
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(processtest::thrownText<std::runtime_error>([&] { pipe.run(); }), "sink failed");
    // Well under sleep's 60 s: the child was killed after the grace rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_GT(pid, 0);
    // kill(pid, 0) still succeeds on a zombie, so -1 means the child was also reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped, not even a zombie";
    EXPECT_TRUE(processtest::noChildrenLeft());
}

TEST(PipeFailure, ChildrenEndOnceTheirPipesAreClosed)
{
    struct {
        const char* name;
        bool twoProcesses;
        std::string expected;
    } const cases[] = {
        {"source raises while cat reads", false, "source failed"},
        {"second process cannot start while the first reads", true, childSystemText(msg::execv, ENOENT)},
    };
    const testsupport::ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written only when cat ends by end of file, not when the kill after
        // the grace ends the reader.
        const std::string ended = dir.file("ended");
        // Removes what the previous case wrote, so each case is judged on its own.
        std::filesystem::remove(ended);
        int calls = 0;
        // The ": >" runs only after cat has returned.
        Pipe pipe(shell("cat; : >" + ended));
        if (c.twoProcesses)
            pipe.processes.push_back(Process("/nonexistent/program"));
        pipe.stdinCode = FdCallback;
        pipe.stdinSource = [&](std::vector<char>& chunk) {
            // The first call supplies 10 bytes; the second throws.
            if (++calls == 2)
                throw std::runtime_error("source failed");
            chunk.assign(10, 'x');
            return true;
        };
        pipe.stdoutCode = FdCallback;
        std::string text;
        try {
            pipe.run();
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(std::filesystem::exists(ended)) << "ended by the kill after the grace, not by end of file";
        EXPECT_TRUE(processtest::noChildrenLeft());
    }
}

TEST(Pipe, DescriptorsAbove1024)
{
    struct rlimit saved;
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // The soft limit cannot be raised above the hard one.
    if (saved.rlim_max < 2048)
        GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = saved;
    raised.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    int devNull = ::open("/dev/null", O_RDONLY);
    std::vector<int> filler;
    // Keeps duplicating until the lowest free descriptor is at least 1100, so the run's own pipes
    // must land above 1024.
    for (int fd = processtest::lowestFreeFd(); fd < 1100; fd = processtest::lowestFreeFd())
        filler.push_back(::dup(devNull));

    const std::string input = numberedLines(200000);
    Collected result;
    Pipe pipe(shell("cat; echo err >&2"));
    pipe.stdinCode = FdCallback;
    pipe.stdinSource = chunksOf(input, 4096);
    pipe.stdoutCode = FdCallback;
    pipe.stdoutSink = collectOutput(result.out);
    pipe.stderrCode = FdCallback;
    pipe.stderrSink = collectOutput(result.err);
    result.status = pipe.run();

    // Descriptors and the limit are restored before the checks.
    for (int fd : filler)
        ::close(fd);
    ::close(devNull);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result.status, 0);
    // Plain == keeps a failure from printing 200000 bytes twice.
    EXPECT_TRUE(result.out == input);
    EXPECT_EQ(result.err, "err\n");
}

} // namespace
