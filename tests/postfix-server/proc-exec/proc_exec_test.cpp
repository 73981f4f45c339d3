// fork_execv, setup_child_fds, the waiting functions and the collecting forms
// against real children: shell scripts, kill -9 $$, a background process that
// holds the pipes, descriptors above select's limit, several threads at once.
#include "postfix-server/proc-exec/proc_exec.h"

#include "postfix-server/proc-exec/proc_messages.h"
#include "proc_test_util.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace msg = vantor::proc_msg;
using proctest::Text;
using testsupport::formatText;
using testsupport::LoggedMessage;

// Reads until read returns 0 (end of file) or fails with anything but EINTR. A pipe only reaches
// end of file once every copy of its write end is closed, so callers close their own write ends
// before calling this.
std::string readAll(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

// An input file for a child, open for reading.
class InputFile {
public:
    // The file is written and closed before it is reopened read-only, so the descriptor starts at
    // offset 0 with the whole text already on disk.
    explicit InputFile(const std::string& text)
    {
        const std::string path = dir_.file("input");
        FILE* file = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), file);
        std::fclose(file);
        fd_ = open(path.c_str(), O_RDONLY);
    }
    ~InputFile() { close(fd_); }
    int fd() const { return fd_; }

private:
    testsupport::ScratchDir dir_;
    int fd_;
};

// With 0, 1 and 2 the child writes straight to the forked run's streams. With -1 for all three,
// nothing from the second script shows up. Its cat also sees end of input at once, which lets it
// reach exit 4.
TEST(ForkExecv, KeepsInheritedStreamsOrGivesDevNull)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        const int shown =
            wait_child(fork_execl(0, 1, 2, "/bin/sh", "sh", "-c", "echo out; echo err >&2", nullptr), "a");
        // The expected output holds neither the second "out" nor the second "err", so every -1
        // stream was replaced and none was inherited.
        const int hidden = wait_child(
            fork_execl(-1, -1, -1, "/bin/sh", "sh", "-c", "echo out; echo err >&2; cat; exit 4", nullptr), "b");
        std::printf("%d %d\n", shown, hidden);
    });
    EXPECT_EQ(run.out, "out\n0 4\n");
    EXPECT_EQ(run.err, "err\n");
}

TEST(ForkExecv, MovesGivenDescriptorsAndClosesTheRest)
{
    InputFile input("in\n");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // An extra write end in the parent. The script exits 9 if its number is open in the shell,
    // which checks that descriptors other than the three given are closed in the child.
    const int stray = dup(ends[1]);
    // One pipe for both output streams, as a caller asking for 2>&1 passes it.
    const std::string script =
        "cat; echo err >&2; ! [ -e /proc/$$/fd/" + std::to_string(stray) + " ] || exit 9; exit 5";
    const pid_t pid = fork_execl(input.fd(), ends[1], ends[1], "/bin/sh", "sh", "-c", script.c_str(), nullptr);
    // Both parent copies of the write end must close, or readAll below would never see end of file
    // after the child exits.
    close(ends[1]);
    close(stray);
    // Input first, then stderr's line through the same pipe, in the order the script runs them.
    EXPECT_EQ(readAll(ends[0]), "in\nerr\n");
    close(ends[0]);
    // Exit 5 is reached only if the stray descriptor was absent in the child.
    EXPECT_EQ(wait_process(pid, "sh", nullptr), 5);
}

// The test expects the child to report on its standard error and exit 255 when exec fails. It
// expects the same when a given descriptor cannot be moved; descriptor 1000 is expected to be
// unopened.
TEST(ForkExecv, ChildThatCannotStartReportsAndExits255)
{
    struct Case {
        int fdOut;
        const char* path;
        std::string report;
    };
    const Case cases[] = {
        {1, "/nonexistent/prog", formatText(msg::childExecFailed, "/nonexistent/prog") + "No such file or directory\n"},
        {1000, "/bin/true", std::string(msg::childDupFailed) + "Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            std::printf("%d\n", wait_process(fork_execl(0, c.fdOut, 2, c.path, "prog", nullptr), "prog", nullptr));
        });
        EXPECT_EQ(run.out, "255\n") << c.path;
        EXPECT_EQ(run.err, c.report) << c.path;
    }
}

// The pipe is first put on a standard descriptor that another target also names, so the order of
// the moves matters. In case two, the pipe sits on 0 and target 1 takes 0. Placing the input file
// on 0 first would send cat's output into the input file, not the pipe.
TEST(SetupChildFds, SavesATargetThatALaterSourceNames)
{
    // Placeholders resolved in the child: the input file, the pipe, /dev/null.
    constexpr int kIn = -10, kPipe = -11, kNull = -12;
    struct Case {
        int pipeAt; // the standard descriptor the pipe is put on first, or -1
        int fds[3];
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {0, {kIn, 0, 2}, "cat", "hello\n"},
        {1, {kIn, kNull, 1}, "cat >&2", "hello\n"},
        {-1, {kIn, kPipe, kPipe}, "cat; echo e >&2", "hello\ne\n"},
    };
    for (const Case& c : cases) {
        InputFile input("hello\n");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The script ends with the check, so its exit status is 0 only if the input file's own
        // descriptor was closed in the shell.
        const std::string script = std::string(c.script) + "; ! [ -e /proc/$$/fd/" + std::to_string(input.fd()) + " ]";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ends[0]);
            // Case three, as a trace: the pipe is on 1 and target 2 takes 1. Putting /dev/null on
            // 1 first would also send stderr to /dev/null, and "hello" would never reach the pipe.
            if (c.pipeAt >= 0)
                dup2(ends[1], c.pipeAt);
            int fds[3];
            for (int i = 0; i < 3; ++i)
                fds[i] = c.fds[i] == kIn     ? input.fd()
                         : c.fds[i] == kPipe ? ends[1]
                         : c.fds[i] == kNull ? open("/dev/null", O_RDWR)
                                             : c.fds[i];
            setup_child_fds(fds[0], fds[1], fds[2]);
            execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
            // Reached only if execl fails. _exit keeps the forked copy of the test from running
            // exit handlers.
            _exit(127);
        }
        // The parent drops its write end so readAll ends when the shell exits.
        close(ends[1]);
        EXPECT_EQ(readAll(ends[0]), c.expected) << c.script;
        close(ends[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0) << c.script << ": the input file was left open, or the script failed";
    }
}

TEST(WaitProcess, ReturnsTheExitCodeOrLogsHowTheChildEnded)
{
    struct Case {
        const char* script;
        int result;
        const char* format; // the expected warning, null for none
        int signal;
    };
    const Case cases[] = {
        {"exit 0", 0, nullptr, 0},
        {"exit 3", 3, nullptr, 0},
        {"exit 255", 255, nullptr, 0},
        {"kill -9 $$", -1, msg::waitKilled, 9},
        {"kill -TERM $$", -1, msg::waitKilled, 15},
    };
    for (const Case& c : cases) {
        const pid_t pid = fork_execl(0, 1, 2, "/bin/sh", "sh", "-c", c.script, nullptr);
        // Capture starts after the child is started, so only what the wait logs is compared.
        testsupport::LogCapture log;
        int status = -1;
        EXPECT_EQ(wait_process(pid, "job", &status), c.result) << c.script;
        std::vector<LoggedMessage> expected;
        if (c.format)
            expected.push_back(
                {LOG_WARNING, formatText(c.format, static_cast<long>(pid), static_cast<long>(pid), "job", c.signal)});
        EXPECT_EQ(log.messages(), expected) << c.script;
        // Normal exits are checked by their exit code; killed ones by the signal. For example,
        // "kill -TERM $$" must give WTERMSIG 15 along with the result -1.
        EXPECT_EQ(c.result >= 0 ? WEXITSTATUS(status) : WTERMSIG(status), c.result >= 0 ? c.result : c.signal);
    }
}

// A stopped child gives -1 and a warning, and a null name is reported as "<unknown>".
TEST(WaitProcess, StoppedChildIsReportedAndLeftToTheCaller)
{
    const pid_t pid = fork_execl(0, 1, 2, "/bin/sh", "sh", "-c", "kill -STOP $$", nullptr);
    testsupport::LogCapture log;
    EXPECT_EQ(wait_process(pid, nullptr, nullptr), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<LoggedMessage>{{LOG_WARNING, formatText(msg::waitStopped, static_cast<long>(pid),
                                                                   static_cast<long>(pid), "<unknown>", SIGSTOP)}}));
    // The stopped child is still there, so the test kills and reaps it itself.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// wait_child(-1) returns -1 without logging, while wait_process(-1) logs waitNoChild.
TEST(WaitProcess, NoChildToWaitFor)
{
    testsupport::LogCapture log;
    EXPECT_EQ(wait_child(-1, "x"), -1);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(wait_process(-1, nullptr, nullptr), -1);
    // The parent is not this process's child, so waitpid fails with ECHILD. The expected error
    // carries its text and number.
    const pid_t notOurs = getppid();
    EXPECT_EQ(wait_process(notOurs, "x", nullptr), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<LoggedMessage>{{LOG_ERR, formatText(msg::waitNoChild, "<unknown>")},
                                          {LOG_ERR, formatText(msg::waitFailed, static_cast<long>(notOurs), "x",
                                                               std::strerror(ECHILD), ECHILD)}}));
}

// The table shows the rule. From 0 the buffer gets 4096. It doubles once 2048 or fewer bytes are
// free, and otherwise stays. For example, 4096/2047 leaves 2049 free and stays at 4096, while
// 4096/2048 doubles to 8192. The read then fills all but the last byte, so 8192 gives used 8191.
TEST(ReadPipeChunk, GrowsByPagesThenDoublesAndKeepsRoomForTheNul)
{
    struct Case {
        int capacity, used, grown;
    };
    const Case cases[] = {
        {0, 0, 4096},       {4096, 2047, 4096},  {4096, 2048, 8192},
        {8192, 6143, 8192}, {8192, 6144, 16384}, {16384, 14336, 32768},
    };
    for (const Case& c : cases) {
        int ends[2];
        // Non-blocking, so a pipe too small for 40000 bytes fails the assert below rather than
        // hanging. 40000 also exceeds every grown capacity, so each read fills the buffer.
        ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
        const std::string data(40000, 'x');
        ASSERT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        char* buffer = c.capacity ? static_cast<char*>(std::malloc(c.capacity)) : nullptr;
        int fd = ends[0], capacity = c.capacity, used = c.used;
        read_pipe_chunk(&fd, &buffer, &capacity, &used);
        EXPECT_EQ(capacity, c.grown) << c.capacity << "/" << c.used;
        EXPECT_EQ(used, c.grown - 1) << c.capacity << "/" << c.used;
        // Only bytes after the old used count are checked; the ones before were never written.
        EXPECT_EQ(std::string(buffer + c.used, used - c.used), std::string(used - c.used, 'x'));
        EXPECT_EQ(fd, ends[0]);
        std::free(buffer);
        close(ends[0]);
        close(ends[1]);
    }
}

// An empty pipe whose writer is still open leaves the descriptor and count as they were, but the
// buffer is allocated. Once the writer closes, the end-of-file read sets fd to -1 and closes it.
TEST(ReadPipeChunk, EmptyPipeWaitsAndEndOfFileCloses)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    int fd = ends[0], capacity = 0, used = 0;
    char* buffer = nullptr;
    read_pipe_chunk(&fd, &buffer, &capacity, &used);
    EXPECT_EQ(fd, ends[0]);
    EXPECT_EQ(used, 0);
    EXPECT_NE(buffer, nullptr) << "the buffer exists once the pipe was read";
    close(ends[1]);
    read_pipe_chunk(&fd, &buffer, &capacity, &used);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fcntl(ends[0], F_GETFD), -1) << "the read end was closed";
    std::free(buffer);
}

// Run forked so the report on standard error can be captured. The test expects fd -1, errno reset
// to 0 and the descriptor closed.
TEST(ReadPipeChunk, ReadErrorClosesReportsAndClearsErrno)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        int ends[2];
        pipe(ends);
        int fd = ends[1]; // write-only: read fails with EBADF
        int capacity = 0, used = 0;
        char* buffer = nullptr;
        read_pipe_chunk(&fd, &buffer, &capacity, &used);
        const int err = errno;
        std::printf("%d %d %d\n", fd, err, fcntl(ends[1], F_GETFD));
        std::free(buffer);
    });
    EXPECT_EQ(run.out, "-1 0 -1\n");
    EXPECT_EQ(run.err, "fork_exec*: read(pipe) failed: Bad file descriptor\n");
}

TEST(ForkExecvGetOutErr, CollectsEachStreamCompletely)
{
    struct Case {
        const char* script;
        std::string out, err;
        int result;
    };
    const Case cases[] = {
        {"head -c 10000 /dev/zero | tr '\\0' o; exit 4", std::string(10000, 'o'), "", 4},
        {"exit 2", "", "", 2},
        {"printf o; printf e >&2", "o", "e", 0},
        // Both pipes full at once: neither may wait for the other.
        {"head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o", std::string(300000, 'o'),
         std::string(200000, 'e'), 0},
        {"printf partial; kill -9 $$", "partial", "", -1},
    };
    for (const Case& c : cases) {
        // Catches the warning logged for the killed child in the last case, which is not checked
        // here.
        testsupport::LogCapture log;
        const proctest::Collected got = proctest::shOutErr(c.script);
        EXPECT_EQ(got.result, c.result) << c.script;
        EXPECT_EQ(proctest::str(got.out), c.out) << c.script;
        EXPECT_EQ(proctest::str(got.err), c.err) << c.script;
    }
}

// "$0" is "name" and the arguments are "" and "z". Printing each followed by "|" gives "name||z|",
// which shows the empty argument survives.
TEST(ForkExecvGetOut, PassesTheVectorAndLeavesStandardErrorInherited)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        char* out = nullptr;
        const int result = fork_execl_getout(&out, "/bin/sh", "sh", "-c", "printf '%s|' \"$0\" \"$@\"; echo err >&2",
                                             "name", "", "z", nullptr);
        std::printf("%d [%s]\n", result, out);
        std::free(out);
    });
    EXPECT_EQ(run.out, "0 [name||z|]\n");
    EXPECT_EQ(run.err, "err\n");
}

// The output stream is an empty string, not null, and the error text is the child's own exec
// report.
TEST(ForkExecvGetOutErr, ProgramThatCannotStartGivesItsReportAsErrorText)
{
    char* out = nullptr;
    char* err = nullptr;
    EXPECT_EQ(fork_execl_getouterr(&out, &err, "/nonexistent/prog", "prog", nullptr), 255);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(std::string(err), formatText(msg::childExecFailed, "/nonexistent/prog") + "No such file or directory\n");
    std::free(out);
    std::free(err);
}

TEST(ForkExecvGetOutErr, ChildWhoseDaemonHoldsThePipesEndsAfterASilence)
{
    // The daemon sleeps far longer than a run takes on a loaded machine:
    // still running after the call, it did not hold the call to its end.
    const proctest::Collected got = proctest::shOutErr("printf ready; sleep 120 & printf %s $! >&2; exit 7");
    // The background sleep inherits both pipes. $! on stderr gives its pid, and kill with signal 0
    // succeeds only while it still runs.
    const pid_t daemon = std::stoi(proctest::str(got.err));
    EXPECT_EQ(kill(daemon, 0), 0) << "the call waited for the daemon";
    kill(daemon, SIGKILL);
    EXPECT_EQ(got.result, 7);
    EXPECT_EQ(proctest::str(got.out), "ready");
}

// After the child's exit, a process it left holding the pipes is still read
// until it has been silent for a second: what it says in shorter pauses is
// kept. A stream that gave neither data nor its end stays NULL.
TEST(ForkExecvGetOutErr, ProcessLeftHoldingThePipesIsReadUntilASecondOfSilence)
{
    struct Case {
        // Case one: perl prints four digits 0.2 seconds apart after the child exits, and all of
        // "1234" is expected. "exec sleep 30" then holds the pipes without writing, so the call
        // sees silence. Case two writes nothing to standard output.
        const char* script; // writes the pid of the process it leaves to standard error
        const char* out;
        int result;
    };
    const Case cases[] = {
        // One process writes the digits, so that no start of a program
        // falls into a pause on a loaded machine.
        {"(perl -e '$|=1; for (1..4) { select undef, undef, undef, 0.2; print }'; exec sleep 30) & "
         "printf %s $! >&2; exit 3",
         "1234", 3},
        {"sleep 30 & printf %s $! >&2; exit 0", "<null>", 0},
    };
    for (const Case& c : cases) {
        const proctest::Collected got = proctest::shOutErr(c.script);
        // Killing the process left behind keeps it from outliving the test.
        kill(std::stoi(proctest::str(got.err)), SIGKILL);
        EXPECT_EQ(got.result, c.result) << c.script;
        EXPECT_EQ(proctest::str(got.out), c.out) << c.script;
    }
}

// An empty handler, not SIG_IGN. Installed with sigaction and no SA_RESTART, each SIGALRM is
// delivered and makes blocking calls return EINTR.
void ignoreAlarm(int)
{
}

// Whether pid still runs: one that ended stays a zombie until whoever
// inherited it (in the sandbox, maybe this process) reaps it.
bool stillRunning(pid_t pid)
{
    // The state letter follows the last ") ", since the name may itself hold ')'. Z is a zombie
    // and X is dead. Text without ") " counts as not running.
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// Neither a process left holding the pipes that never falls silent (writing
// without pause, or a little every half second) nor a caller that ignores
// SIGCHLD or takes a signal far more often than the exchange's timeout keeps
// the call from its end: it returns while the process left runs on, with
// what the child wrote and no more output than a bounded amount.
TEST(ForkExecvGetOutErr, ProcessLeftHoldingThePipesCannotHoldTheCallForever)
{
    struct Case {
        const char* name;
        const char* script; // writes the pid of the process it leaves to standard error
        void (*setUp)();
        int result;
        bool leftRunning = true; // yes ends at the closed pipe
    };
    // Each case holds a name, a script writing its left pid to stderr, a setup run before the
    // call, and the expected result.
    const Case cases[] = {
        {"writing without pause", "printf ready; yes & printf %s $! >&2; exit 3", [] {}, 3, false},
        {"writing every half second",
         "printf ready; (for i in $(seq 40); do sleep 0.5; printf x; done) & printf %s $! >&2; exit 3", [] {}, 3},
        {"SIGCHLD ignored", "printf ready; sleep 30 & printf %s $! >&2; exit 3", [] { signal(SIGCHLD, SIG_IGN); },
         -1}, // its children are reaped for it: no exit code to give
        {"a signal every 200 microseconds", "printf ready; sleep 30 & printf %s $! >&2; exit 3",
         [] {
             struct sigaction action {};
             action.sa_handler = ignoreAlarm;
             sigaction(SIGALRM, &action, nullptr);
             // Fires every 200 microseconds, first after 200 and then repeatedly.
             const itimerval often{{0, 200}, {0, 200}};
             setitimer(ITIMER_REAL, &often, nullptr);
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forked, so the SIGCHLD disposition and the timer stay out of the test process.
        const testsupport::ForkedRun run = testsupport::run_forked([&c] {
            c.setUp();
            const proctest::Collected got = proctest::shOutErr(c.script);
            const std::string out = proctest::str(got.out);
            std::printf("%d %s %zu %s\n", got.result, out.substr(0, 5).c_str(), out.size(),
                        proctest::str(got.err).c_str());
        });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        int result = 0;
        char start[6] = {};
        std::size_t size = 0;
        int left = 0;
        // The last line: a wait that failed may have logged before it.
        const std::size_t lastLine = run.out.rfind('\n', run.out.size() >= 2 ? run.out.size() - 2 : 0);
        const std::string line = lastLine == std::string::npos ? run.out : run.out.substr(lastLine + 1);
        // All four fields are needed: result, the first five output bytes, output size and the
        // left pid.
        if (std::sscanf(line.c_str(), "%d %5s %zu %d", &result, start, &size, &left) != 4) {
            ADD_FAILURE() << run.out;
            continue;
        }
        if (c.leftRunning) {
            EXPECT_TRUE(stillRunning(left)) << "the call waited for the process left running";
        }
        kill(left, SIGKILL);
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(start, "ready");
        // Bounds what yes could pour in, at 16 MiB.
        EXPECT_LT(size, std::size_t{16} << 20);
    }
}

TEST(ForkExecvGetOutErr, WorksWithDescriptorsAboveTheSelectLimit)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < 1200) {
            std::printf("skip\n");
            return;
        }
        // Raising the soft limit to the hard limit allows more than 1100 descriptors.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // dup returns the lowest free number, so this stops once one reaches 1100. The pipes the
        // call makes then get numbers above select's usual 1024.
        while (dup(0) < 1100) {
        }
        const proctest::Collected got = proctest::shOutErr("printf ok; printf e >&2");
        std::printf("%d %s %s\n", got.result, proctest::str(got.out).c_str(), proctest::str(got.err).c_str());
    });
    // The forked process signals a low hard limit through its output, and the test skips here.
    if (run.out == "skip\n")
        GTEST_SKIP() << "descriptor limit too low";
    EXPECT_EQ(run.out, "0 ok e\n");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(ForkExecvGetOut, ThreadsEachGetTheirOwnChildsOutput)
{
    // Atomic because eight threads increment it at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 10; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                char* out = nullptr;
                // Each child prints its unique name through $0, so any output reaching the wrong
                // thread shows as a mismatch.
                const int result =
                    fork_execl_getout(&out, "/bin/sh", "sh", "-c", "printf %s \"$0\"", name.c_str(), nullptr);
                if (result != 0 || !out || name != out)
                    ++wrong;
                std::free(out);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
