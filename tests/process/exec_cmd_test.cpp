// The external command runner against real children: shell scripts, kill -9,
// head -c1 as a reader that goes away, cat and tee for large data.
#include "process/exec_cmd.h"
#include "process/pipe_exchange.h"

#include "process_test_util.h"
#include "support/forked_run.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using processtest::statusMask;
using vantor::ExecCmd;

// A shell script run through ExecCmd.
class Sh : public ExecCmd {
public:
    // The script becomes one argument after -c, so each test's shell text runs as written and its
    // exit status becomes the command's return code.
    explicit Sh(const std::string& script) : ExecCmd("/bin/sh")
    {
        addArg("-c");
        addArg(script);
    }
};

// Collects everything a traceable exception tells a visitor.
struct Parts : vantor::ExVisitor {
    // Each field stays at its default (empty, 0, false) unless the exception visits it, which lets
    // a test check that included stays false.
    std::string tag, message, function, file;
    int line = 0, code = 0;
    bool included = false;
    void visitTag(const std::string& t) override { tag = t; }
    void visitMessage(const std::string& m) override { message = m; }
    void visitFunction(const std::string& f) override { function = f; }
    void visitFile(const std::string& f) override { file = f; }
    void visitLine(int l) override { line = l; }
    void enterIncluded() override { included = true; }
    void visitCode(int c) override { code = c; }
};

// The failure exception of cmd.run(); fails the test when none is raised.
Parts runFailure(ExecCmd& cmd)
{
    // The try covers only run(). An exception other than ExFailed escapes and fails the test
    // through gtest. A run that returns normally leaves the default Parts, whose empty message
    // then fails the caller's comparisons.
    Parts parts;
    try {
        cmd.run();
        ADD_FAILURE() << "run() did not throw";
    } catch (const ExecCmd::ExFailed& e) {
        // Comparing what the visitor saw with what() and code() means the later checks of
        // parts.message and parts.code cover those accessors too.
        e.accept(parts);
        EXPECT_EQ(parts.message, e.what());
        EXPECT_EQ(parts.code, e.code());
    }
    return parts;
}

// mkdtemp gives a fresh directory under /tmp, and the destructor removes it with everything
// inside, so marker and pid files never outlive the test that made them.
class TempDir {
public:
    TempDir()
    {
        // The template must be a writable array because mkdtemp replaces the six X's in place.
        char path[] = "/tmp/exec_cmd_test.XXXXXX";
        if (!mkdtemp(path))
            throw std::runtime_error("mkdtemp failed");
        path_ = path;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    // The temporary ofstream is flushed and closed at the end of its statement, before chmod runs.
    // Setting the mode afterwards with chmod gives exactly the mode asked for, unreduced by the
    // umask.
    std::string file(const std::string& name, const std::string& text = "", mode_t mode = 0644) const
    {
        const std::string path = path_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Byte i is i % 251, and the data includes NUL bytes. Since 251 divides no power-of-two chunk
// size, a chunk lost, repeated or reordered at such a boundary misaligns the pattern, and the
// whole-string comparison catches it.
std::string patterned(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(i % 251);
    return text;
}

// sigpending reports signals raised but blocked and not yet delivered. The tests call this after
// runs whose child stopped reading, to check that the runner left no SIGPIPE behind.
bool sigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Skips the calling test unless it runs as root (ctest runs it in the sandbox as root).
#define REQUIRE_ROOT()                                                                                                 \
    if (geteuid() != 0)                                                                                                \
    GTEST_SKIP() << "needs root"

TEST(ExecCmd, FreshCommandAndSuccessfulRun)
{
    ExecCmd cmd("/bin/true");
    EXPECT_EQ(cmd.returnCode(), -1);
    EXPECT_FALSE(cmd.started());
    EXPECT_FALSE(cmd.finished());
    // Before any run the description still reports code -1 and both "No output" lines, each with a
    // space before its newline.
    EXPECT_EQ(cmd.describeResult(),
              "The return code was -1 \nNo output on STDOUT were performed by the utility"
              " \nNo output on STDERR were performed by the utility");

    EXPECT_NO_THROW(cmd.run());
    EXPECT_EQ(cmd.returnCode(), 0);
    EXPECT_TRUE(cmd.started());
    EXPECT_TRUE(cmd.finished());
    EXPECT_EQ(cmd.output(), "");
    EXPECT_EQ(cmd.error(), "");
    EXPECT_EQ(cmd.savedErrno(), 0);
    EXPECT_EQ(cmd.lastError(), "");
}

TEST(ExecCmd, RunsAgainAppendingTextsAndReplacingTheCode)
{
    // The exit code is 5 plus the number read from stdin, so input "1" gives 6 and input "2" gives
    // 7. The output and error texts grow with each run while the return code is replaced.
    Sh cmd("printf out; printf err >&2; exit $((5 + $(cat)))");
    cmd.setInput("1");
    EXPECT_EQ(cmd.execute(), 6);
    cmd.setInput("2");
    EXPECT_EQ(cmd.execute(), 7);
    EXPECT_EQ(cmd.returnCode(), 7);
    EXPECT_EQ(cmd.output(), "outout");
    EXPECT_EQ(cmd.error(), "errerr");
    EXPECT_EQ(cmd.describeResult(),
              "The return code was 7 \nThe output on STDOUT was: \noutout"
              " \nThe output on STDERR was: \nerrerr");
}

TEST(ExecCmd, FailureReportCarriesCommandCodeAndStderrOnly)
{
    Sh cmd("echo oops >&2; exit 3");
    // Every space and shell metacharacter of the script gets a backslash, so the whole script
    // shows as one word after -c.
    EXPECT_EQ(cmd.commandLine(), "/bin/sh -c echo\\ oops\\ \\>\\&2\\;\\ exit\\ 3");

    const Parts parts = runFailure(cmd);
    EXPECT_EQ(parts.message,
              "Execution of /bin/sh -c echo\\ oops\\ \\>\\&2\\;\\ exit\\ 3 failed with return code 3.\n"
              "Stderr is\noops\n");
    EXPECT_EQ(parts.tag, "ExecCmd::ExFailed");
    EXPECT_EQ(parts.code, 30);
    EXPECT_EQ(parts.function, "void vantor::ExecCmd::reportError() const");
    EXPECT_EQ(parts.file, "lib/process/lib/ExecCmd");
    EXPECT_EQ(parts.line, 76);
    EXPECT_FALSE(parts.included);
    // runNoThrow runs the command again and returns the exit code 3 instead of throwing.
    EXPECT_EQ(cmd.runNoThrow(), 3);
}

TEST(ExecCmd, FailureReportSectionsInOrderWithNewlinesCompleted)
{
    Sh cmd("cat; printf 'no newline' >&2; exit 2");
    cmd.setInput("in\n");
    // The sections come in the order Stdin, Stdout, Stderr. The stderr text "no newline" has no
    // newline of its own, and the report adds one.
    const Parts parts = runFailure(cmd);
    EXPECT_EQ(parts.message,
              "Execution of /bin/sh -c cat\\;\\ printf\\ \\'no\\ newline\\'\\ \\>\\&2\\;\\ exit\\ 2"
              " failed with return code 2.\n"
              "Stdin is\nin\nStdout is\nin\nStderr is\nno newline\n");
}

// The report's last error is that of a system call that failed, never what
// the read loop's calls left in errno (the EAGAIN of a pipe read empty,
// which a child writing, pausing and exiting leaves on nearly every run).
TEST(ExecCmd, TheLastErrorIsThatOfAFailedCallOnly)
{
    // Five rounds are run because whether errno holds an EAGAIN from an empty read depends on
    // timing. The sleep between the two writes makes such a read likely, yet savedErrno must stay
    // 0 and the report must carry no system error line.
    for (int round = 0; round < 5; ++round) {
        Sh cmd("echo started; sleep 0.05; echo failed >&2; exit 1");
        const Parts parts = runFailure(cmd);
        EXPECT_EQ(cmd.savedErrno(), 0);
        EXPECT_EQ(parts.message,
                  "Execution of /bin/sh -c echo\\ started\\;\\ sleep\\ 0.05\\;\\ echo\\ failed"
                  "\\ \\>\\&2\\;\\ exit\\ 1 failed with return code 1.\n"
                  "Stdout is\nstarted\nStderr is\nfailed\n");
    }

    // With SIGCHLD ignored the child is reaped by the kernel: the wait
    // fails, and that is the last error.
    const auto run = testsupport::run_forked([] {
        // Running in a forked process keeps the SIG_IGN disposition away from the test runner.
        // With SIGCHLD ignored, waitpid fails with ECHILD, so execute returns -1 and lastError
        // holds that error's text.
        signal(SIGCHLD, SIG_IGN);
        Sh cmd("exit 0");
        const int code = cmd.execute();
        // Printing to stdout lets the parent compare the result through run.out.
        std::printf("%d %s", code, cmd.lastError().c_str());
    });
    EXPECT_EQ(run.out, "-1 No child processes") << run.err;
}

TEST(ExecCmd, KilledChildGivesMinusOneAndTheReportNamesTheSignal)
{
    // Each script kills its own shell through $$, so the child always ends by a signal rather than
    // by exit.
    const struct {
        const char* script;
        int signal;
        std::string report;
    } cases[] = {
        {"kill -9 $$", 9,
         "Execution of /bin/sh -c kill\\ -9\\ \\$\\$ failed with return code -1.\n"
         "Killed by signal 9 (SIGKILL).\n"},
        {"echo half >&2; kill -TERM $$", 15,
         "Execution of /bin/sh -c echo\\ half\\ \\>\\&2\\;\\ kill\\ -TERM\\ \\$\\$ failed with return code -1.\n"
         "Killed by signal 15 (SIGTERM).\n"
         "Stderr is\nhalf\n"},
        // A real-time signal has no name.
        {"kill -40 $$", 40,
         "Execution of /bin/sh -c kill\\ -40\\ \\$\\$ failed with return code -1.\n"
         "Killed by signal 40.\n"},
    };
    // For each case the test expects return code -1, the signal number from termSignal, and a
    // report that names the signal where it has a name. The stderr section appears only when the
    // child wrote something there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Sh cmd(c.script);
        const Parts parts = runFailure(cmd);
        EXPECT_EQ(cmd.returnCode(), -1);
        EXPECT_EQ(cmd.termSignal(), c.signal);
        EXPECT_EQ(parts.message, c.report);
    }

    // A later run that exits forgets the signal.
    Sh cmd("exit 0");
    // A later run that exits normally puts termSignal back to 0. describeSignal(0) gives an empty
    // text, which is why a report for a plain exit has no signal line.
    cmd.execute();
    EXPECT_EQ(cmd.termSignal(), 0);
    EXPECT_EQ(ExecCmd::describeSignal(0), "");
}

// A tool that writes without end and fails: only the last bytes of each
// stream are kept, and the report says how many came before them.
TEST(ExecCmd, KeptTailBoundsTheOutputAndTheReport)
{
    // 3 << 20 is 3145728, so total is 3158073. head writes total - 4 = 3158069 bytes, the number
    // in the escaped command line below, and printf adds "LAST" to reach exactly total bytes. tee
    // copies the same bytes to stderr.
    const std::size_t tail = ExecCmd::reportTail;
    const std::size_t total = (3 << 20) + 12345;
    // The same patterned bytes on both streams, the last ones marked.
    const std::string script =
        "head -c " + std::to_string(total - 4) +
        " /dev/zero | tr '\\0' x | tee /proc/self/fd/2; printf 'LAST' | tee /proc/self/fd/2; exit 5";
    Sh cmd(script);
    // Only the last tail bytes of each stream are kept, and the count of bytes dropped before them
    // goes to outputLeftOut and errorLeftOut.
    cmd.keepOutputTail(tail);
    const Parts parts = runFailure(cmd);
    EXPECT_EQ(cmd.returnCode(), 5);
    EXPECT_EQ(cmd.output().size(), tail);
    EXPECT_EQ(cmd.error().size(), tail);
    EXPECT_EQ(cmd.output().substr(tail - 6), "xxLAST");
    EXPECT_EQ(cmd.outputLeftOut(), total - tail);
    EXPECT_EQ(cmd.errorLeftOut(), total - tail);
    const std::string kept = std::string(tail - 4, 'x') + "LAST";
    // In each report section the left-out note comes first, then the kept tail.
    const std::string leftOut = "[" + std::to_string(total - tail) + " earlier bytes left out]\n";
    EXPECT_EQ(parts.message,
              "Execution of /bin/sh -c head\\ -c\\ 3158069\\ /dev/zero\\ \\|\\ tr\\ \\'\\\\0\\'\\ x"
              "\\ \\|\\ tee\\ /proc/self/fd/2\\;\\ printf\\ \\'LAST\\'\\ \\|\\ tee\\ /proc/self/fd/2"
              "\\;\\ exit\\ 5 failed with return code 5.\n"
              "Stdout is\n" +
                  leftOut + kept + "\nStderr is\n" + leftOut + kept + "\n");
    // The whole report stays under three tails even though each stream carried more than 3 MiB.
    EXPECT_LT(parts.message.size(), 3 * tail);

    // Runs append: what is kept is the end of everything written so far.
    Sh twice("printf 0123456789; exit 1");
    // Each run writes 10 bytes, 20 in all. Keeping 4 leaves "6789" with 16 bytes left out, while
    // the empty error stream has nothing left out.
    twice.keepOutputTail(4);
    twice.execute();
    twice.execute();
    EXPECT_EQ(twice.output(), "6789");
    EXPECT_EQ(twice.outputLeftOut(), 16u);
    EXPECT_EQ(twice.errorLeftOut(), 0u);
    // A limit set later trims what is already there.
    Sh late("printf abcdef");
    late.execute();
    // Of the 6 bytes "abcdef", trimming to 2 keeps "ef" and counts 4 as left out.
    late.keepOutputTail(2);
    EXPECT_EQ(late.output(), "ef");
    EXPECT_EQ(late.outputLeftOut(), 4u);
}

TEST(ExecCmd, CommandLineEscapesArguments)
{
    ExecCmd cmd("/bin/echo");
    // addArg returns the command, so the calls chain. In the expected line an empty argument shows
    // as '', spaces and $ get backslashes, a newline is quoted in single quotes, and "=/ok" stays
    // bare.
    cmd.addArg("").addArg("a b").addArg(std::string("x$y")).addArg("line\nbreak").addArg("=/ok");
    EXPECT_EQ(cmd.commandLine(), "/bin/echo '' a\\ b x\\$y line'\n'break =/ok");
    // A null pointer throws logic_error. The unchanged command line checked next shows that
    // nothing was added before the throw.
    EXPECT_THROW(cmd.addArg(static_cast<const char*>(nullptr)), std::logic_error);
    EXPECT_EQ(cmd.commandLine(), "/bin/echo '' a\\ b x\\$y line'\n'break =/ok");
}

TEST(ExecCmd, ExecFailuresAreReportedByTheChild)
{
    TempDir dir;
    // A file without an execute bit makes execv fail with EACCES, and so does the directory in the
    // last case.
    const std::string plain = dir.file("not-executable", "echo never\n", 0644);
    const std::string notFound =
        "forkExecvPipes: execv() failed: No such file or directory\n\n"
        "System error 2: No such file or directory\n";
    const std::string denied =
        "forkExecvPipes: execv() failed: Permission denied\n\n"
        "System error 13: Permission denied\n";
    const struct {
        std::string program;
        std::string report;
    } cases[] = {
        {"/nonexistent/program", notFound},
        {"no-such-program-in-path", notFound},
        {plain, denied},
        {dir.path(), denied},
    };
    // In each case the child cannot exec. It writes its report to both streams and exits 1, and
    // execute returns that 1 without throwing. A name without a slash that is found nowhere on the
    // PATH gives ENOENT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ExecCmd cmd(c.program);
        EXPECT_EQ(cmd.execute(), 1);
        EXPECT_EQ(cmd.output(), c.report);
        EXPECT_EQ(cmd.error(), c.report);
    }

    // Through run, the same child failure becomes an ExFailed whose report holds both the stdout
    // and stderr sections.
    ExecCmd missing("/nonexistent/program");
    const std::string message = runFailure(missing).message;
    EXPECT_EQ(message, "Execution of /nonexistent/program failed with return code 1.\nStdout is\n" + notFound +
                           "Stderr is\n" + notFound);
}

TEST(ExecCmd, ProgramIsSearchedInTheChildsPath)
{
    TempDir dir;
    // The script prints $0, which is the path the search found. The expected text therefore shows
    // that the /nonexistent entry was passed over and the temporary directory used.
    dir.file("exec-cmd-tool", "#!/bin/sh\necho found \"$0\"\n", 0755);
    // No #! line: the kernel refuses it and the shell runs it, as with execvp.
    const std::string script = dir.file("exec-cmd-plain", "echo plain \"$@\"\n", 0755);

    ExecCmd tool("exec-cmd-tool");
    // The lookup uses the PATH set for the child, not the test process's own PATH.
    tool.setEnv("PATH", "/nonexistent:" + dir.path());
    EXPECT_EQ(tool.execute(), 0);
    EXPECT_EQ(tool.output(), "found " + dir.path() + "/exec-cmd-tool\n");

    ExecCmd plainScript(script);
    plainScript.addArg("a").addArg("b");
    // The arguments reach the fallen-back script as $@.
    EXPECT_EQ(plainScript.execute(), 0);
    EXPECT_EQ(plainScript.output(), "plain a b\n");
}

TEST(ExecCmd, EnvironmentEntriesOverrideAndAddToTheInherited)
{
    // Of these two variables, one should reach the child unchanged and the other only with the
    // value set through setEnv.
    setenv("EXEC_CMD_INHERITED", "kept", 1);
    setenv("EXEC_CMD_REPLACED", "old", 1);
    Sh cmd(
        "printf '%s|%s|%s' \"$EXEC_CMD_INHERITED\" \"$EXEC_CMD_REPLACED\" \"$EXEC_CMD_NEW\"; env | grep -c "
        "'^EXEC_CMD_REPLACED='");
    // The second setEnv for the same name wins, and grep -c counts a single entry for it, so the
    // child gets no duplicate. The trailing "1" in the expected output is that count, because
    // printf adds no newline.
    cmd.setEnv("EXEC_CMD_REPLACED", "first");
    cmd.setEnv("EXEC_CMD_REPLACED", "new");
    cmd.setEnv("EXEC_CMD_NEW", "a b=c");
    EXPECT_EQ(cmd.execute(), 0);
    EXPECT_EQ(cmd.output(), "kept|new|a b=c1\n");
    // The test process still sees "old", so overrides apply to the child only.
    EXPECT_STREQ(getenv("EXEC_CMD_REPLACED"), "old");
    unsetenv("EXEC_CMD_INHERITED");
    unsetenv("EXEC_CMD_REPLACED");
}

TEST(ExecCmd, InvalidEnvironmentNameEndsTheChildBeforeTheProgram)
{
    TempDir dir;
    const std::string marker = dir.path() + "/ran";
    const std::string report = "forkExecvPipes: setenv() falied: Invalid argument\nSystem error 22: Invalid argument\n";
    // setenv rejects both names with EINVAL. The child reports this and exits 1 before the script
    // runs, so the marker is never created. GOOD is set first, showing that a valid entry ahead
    // does not hide the later failure.
    for (const std::string name : {"", "A=B"}) {
        SCOPED_TRACE(name);
        Sh cmd("touch " + marker);
        cmd.setEnv("GOOD", "1");
        cmd.setEnv(name, "x");
        EXPECT_EQ(cmd.execute(), 1);
        EXPECT_EQ(cmd.output(), report);
        EXPECT_EQ(cmd.error(), report);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(ExecCmd, LargeInputAndOutputArriveWholeAndInOrder)
{
    // tee writes the input to stdout and stderr at the same time. The runner must therefore keep
    // draining both pipes while it still feeds input, or the child would block on a full pipe and
    // the run would stall.
    const std::string input = patterned(3 << 20);
    Sh cmd("tee /proc/self/fd/2");
    cmd.setInput(input);
    EXPECT_EQ(cmd.execute(), 0);
    EXPECT_TRUE(cmd.output() == input) << "stdout differs, size " << cmd.output().size();
    EXPECT_TRUE(cmd.error() == input) << "stderr differs, size " << cmd.error().size();
}

TEST(ExecCmd, ChildThatStopsReadingEndsTheFeedingOnly)
{
    // 4 MiB is more than a pipe buffer holds, so feeding is still under way when the child stops
    // reading.
    const std::string input = patterned(4 << 20);
    const struct {
        const char* script;
        int code;
        std::string output;
        const char* error;
    } cases[] = {
        {"head -c1", 0, input.substr(0, 1), ""},
        {"echo gone >&2; exit 4", 4, "", "gone\n"},
        {"exec 0<&-; sleep 0.2; echo late", 0, "late\n", ""},
    };
    // The children here read one byte and exit, exit without reading, or close stdin and keep
    // running. Each run must end with the child's own code and output and leave no SIGPIPE pending
    // in the test process.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Sh cmd(c.script);
        cmd.setInput(input);
        EXPECT_EQ(cmd.execute(), c.code);
        EXPECT_EQ(cmd.output(), c.output);
        EXPECT_EQ(cmd.error(), c.error);
        EXPECT_FALSE(sigpipePending());
    }
}

// A process the child leaves running with its streams open (a daemon it
// started) is neither waited for nor ended: reading stops a short grace
// after the child itself exits, everything the child wrote is kept, and the
// result is the child's own.
TEST(ExecCmd, AProcessLeftRunningIsNotWaitedFor)
{
    TempDir dir;
    const std::string pidFile = dir.path() + "/pid";
    const struct {
        const char* name;
        std::string script;
        std::string input;
        int code;
        std::string output;
        std::string error;
        bool cut;
    } cases[] = {
        {"output and error held",
         "sleep 120 & echo $! >" + pidFile + "; head -c 200000 /dev/zero | tr '\\0' x; echo done >&2; exit 4", "", 4,
         std::string(200000, 'x'), "done\n", true},
        {"only the input held, with more to feed",
         // An asynchronous command gets /dev/null as its input unless told otherwise.
         "exec 3<&0; sleep 120 <&3 3<&- >/dev/null 2>&1 & echo $! >" + pidFile + "; echo bye", patterned(4 << 20), 0,
         "bye\n", "", false},
    };
    // In the first case the background sleep holds stdout and stderr open, so they never reach end
    // of file. The run still returns 4 with all 200000 bytes, and outputCut is true. In the second
    // case only stdin is held, with input left to feed, and outputCut stays false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sh cmd(c.script);
        cmd.setInput(c.input);
        EXPECT_EQ(cmd.execute(), c.code);
        EXPECT_TRUE(cmd.output() == c.output) << "stdout differs, size " << cmd.output().size();
        EXPECT_EQ(cmd.error(), c.error);
        EXPECT_EQ(cmd.outputCut(), c.cut);
        EXPECT_FALSE(sigpipePending());
        // It sleeps far longer than a run takes on a loaded machine: still
        // running, it held the run up only for the grace.
        const pid_t left = std::stoi(testsupport::readFile(pidFile));
        // Signal 0 only checks that the process exists. The SIGKILL that follows keeps it from
        // lingering after the test.
        EXPECT_EQ(kill(left, 0), 0) << "the process left running was ended";
        kill(left, SIGKILL);
    }

    // The report says that reading stopped, right after the status line.
    Sh cmd("sleep 30 & echo $! >" + pidFile + "; echo failing >&2; exit 3");
    const Parts parts = runFailure(cmd);
    kill(std::stoi(testsupport::readFile(pidFile)), SIGKILL);
    // The note starts with "Reading stopped " and ends with a fixed reason. The milliseconds
    // between them vary and are not checked.
    const std::string cut = cmd.describeCut();
    EXPECT_EQ(cut.rfind("Reading stopped ", 0), 0u) << cut;
    EXPECT_TRUE(cut.ends_with(" ms after the command exited: a process it left running kept its output open.\n"))
        << cut;
    // In the failure report the note sits directly after the status line and before the Stderr
    // section.
    EXPECT_NE(parts.message.find("failed with return code 3.\n" + cut + "Stderr is\nfailing\n"), std::string::npos)
        << parts.message;
    // In describeResult the note follows the stderr text after " \n" and appears without its final
    // newline.
    EXPECT_NE(cmd.describeResult().find("failing\n \n" + cut.substr(0, cut.size() - 1)), std::string::npos)
        << cmd.describeResult();

    // A child that closes its streams as it exits leaves nothing to say.
    Sh plain("echo fine");
    EXPECT_EQ(plain.execute(), 0);
    EXPECT_FALSE(plain.outputCut());
    EXPECT_EQ(plain.describeCut(), "");
}

TEST(ExecCmd, UserSwitch)
{
    REQUIRE_ROOT();
    // getpwnam returns storage that a later call may overwrite, so the uid and home directory are
    // copied into strings at once.
    const passwd* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const std::string daemonUid = std::to_string(daemon->pw_uid);
    const std::string daemonHome = daemon->pw_dir;
    const std::string here = std::filesystem::current_path();

    // The test expects flags 1 to move the daemon user into its home directory and flags 0 to keep
    // the current one. "root" and the empty name keep uid 0 and the current directory.
    const struct {
        const char* user;
        unsigned char flags;
        std::string output;
    } cases[] = {
        {"daemon", 1, daemonUid + " " + daemonUid + "\n" + daemonHome + "\n"},
        {"daemon", 0, daemonUid + " " + daemonUid + "\n" + here + "\n"},
        {"root", 1, "0 0\n" + here + "\n"}, // uid 0: no switch at all
        {"", 1, "0 0\n" + here + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Sh cmd("echo $(id -u) $(id -g); pwd");
        cmd.setUser(c.user);
        cmd.setRunAsUserFlags(c.flags);
        EXPECT_EQ(cmd.execute(), 0);
        EXPECT_EQ(cmd.output(), c.output);
        EXPECT_EQ(cmd.error(), "");
    }

    // The supplementary groups are the user's, not the caller's.
    Sh groups("id -G");
    groups.setUser("daemon");
    EXPECT_EQ(groups.execute(), 0);
    // getgrouplist fills at most 64 entries and sets count to the number it found. The child's id
    // -G must list the same gids in the same order.
    int count = 64;
    std::vector<gid_t> expected(count);
    ASSERT_GE(getgrouplist("daemon", daemon->pw_gid, expected.data(), &count), 0);
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? " " : "") + std::to_string(expected[i]);
    EXPECT_EQ(groups.output(), list + "\n");
}

TEST(ExecCmd, UserSwitchFailuresEndTheChildBeforeTheProgram)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string marker = dir.path() + "/ran";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The test depends on that home directory being absent, so that chdir fails with ENOENT.
    ASSERT_FALSE(std::filesystem::exists(nobody->pw_dir)) << "nobody's home exists here";
    const std::string nobodyHome = nobody->pw_dir;

    const struct {
        const char* user;
        std::string report;
    } cases[] = {
        {"no-such-user-exec", "Unable to getpwnam for user no-such-user-exec\nUser 'no-such-user-exec' not found\n"},
        {"nobody",
         "Cannot chdir to 'nobody' homedir '" + nobodyHome + "'\nSystem error 2: No such file or directory\n"},
    };
    // Each user-switch failure ends the child with code 1 and the report on both streams, before
    // the script could create the marker.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Sh cmd("touch " + marker);
        cmd.setUser(c.user);
        EXPECT_EQ(cmd.execute(), 1);
        EXPECT_EQ(cmd.output(), c.report);
        EXPECT_EQ(cmd.error(), c.report);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(ExecCmd, ForkFailureThrowsAndLeavesTheStoredResult)
{
    REQUIRE_ROOT();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    // The work happens in a forked process so that the uid change and the process limit stay out
    // of the test runner. runNoThrow gives -1, run throws the EAGAIN system error, and the stored
    // code stays -1 with finished false.
    const auto run = testsupport::run_forked([uid] {
        // Without root a process limit of 0 makes every fork fail with EAGAIN.
        const rlimit none{0, 0};
        if (setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(3);
        ExecCmd cmd("/bin/true");
        std::printf("%d|", cmd.runNoThrow());
        try {
            cmd.run();
        } catch (const vantor::ExSystemError<EAGAIN>& e) {
            std::printf("%s|%d|%d", e.what(), cmd.returnCode(), cmd.finished());
        }
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "-1|forkExecvPipes: fork() failed: Resource temporarily unavailable|-1|0");
}

TEST(ExecCmd, PipeFailureEndsTheProgram)
{
    const auto run = testsupport::run_forked([] {
        const rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
        // first is static so that the capture-less atexit lambda can read it.
        static int first = -1;
        int last = -1;
        // The loop duplicates stdin until the 64-entry table is full, recording the lowest and
        // highest descriptors it got.
        for (int fd; (fd = dup(0)) >= 0; last = fd)
            if (first < 0)
                first = fd;
        // The sanitizers need descriptors of their own: free some before exit's
        // destructors run, and leave room for their probe during the call.
        std::atexit([] { close_range(first, ~0U, 0); });
        // Freeing two descriptors leaves room for the sanitizers' probe. The expected output shows
        // pipe() then failing with EMFILE, and the process ends with code 1 and the report on both
        // stdout and stderr.
        close(last);
        close(last - 1);
        ExecCmd("/bin/true").execute();
    });
    EXPECT_EQ(run.exit_code, 1);
    const std::string report = "forkExecvGetOutErr: pipe() failed\nSystem error 24: Too many open files\n";
    EXPECT_EQ(run.out, report);
    EXPECT_EQ(run.err, report);
}

// A SIGALRM every millisecond, caught without SA_RESTART, so that poll, read,
// write and waitpid fail with EINTR; gone with the object.
class Ticker {
public:
    // sa_flags is zero, so SA_RESTART is not set. The timer first fires after 1000 microseconds
    // and then every 1000. The old action is kept in previous_ for the destructor.
    Ticker()
    {
        struct sigaction tick {};
        tick.sa_handler = [](int) {};
        sigaction(SIGALRM, &tick, &previous_);
        const itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    // The timer is stopped before the old action comes back, so no SIGALRM arrives under an action
    // that could be the default one, which ends the process.
    ~Ticker()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

TEST(ExecCmd, InterruptedWaitsAreResumed)
{
    // The sleep keeps the child from reading for 0.3 s. During that time the runner's poll, writes
    // and wait are interrupted many times while 1 MiB waits to be fed.
    Sh cmd("sleep 0.3; cat; echo done >&2");
    cmd.setInput(patterned(1 << 20));
    int code;
    {
        // The inner scope stops the ticking before the results are checked.
        Ticker ticker;
        code = cmd.execute();
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(cmd.output() == patterned(1 << 20));
    EXPECT_EQ(cmd.error(), "done\n");
}

TEST(ExecCmd, ChildGetsTheCallersMaskAndDefaultSigpipe)
{
    // The masks in /proc/self/status are hexadecimal with signal n at bit n - 1, so signal 1 is
    // bit 0.
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    sigset_t usr2, saved;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // Before execute the caller blocks SIGUSR2, ignores SIGPIPE and catches SIGUSR1. cat prints
    // its own status, so the masks read afterwards belong to the exec'd program.
    pthread_sigmask(SIG_BLOCK, &usr2, &saved);
    struct sigaction ignore {
    }, caught{}, oldPipe{}, oldUsr1{};
    ignore.sa_handler = SIG_IGN;
    caught.sa_handler = [](int) {};
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGUSR1, &caught, &oldUsr1);

    ExecCmd cmd("/bin/cat");
    cmd.addArg("/proc/self/status");
    const int code = cmd.execute();

    // The setup is undone in reverse order and before any ASSERT, so a failed check leaves no
    // altered signal state behind.
    sigaction(SIGUSR1, &oldUsr1, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_EQ(code, 0);
    const unsigned long long blocked = statusMask(cmd.output(), "SigBlk");
    // The child keeps the caller's blocked SIGUSR2. SIGPIPE, SIGCHLD and SIGTERM must be neither
    // blocked nor, for SIGPIPE, ignored.
    EXPECT_TRUE(blocked & bit(SIGUSR2));
    EXPECT_FALSE(blocked & (bit(SIGPIPE) | bit(SIGCHLD) | bit(SIGTERM)));
    EXPECT_FALSE(statusMask(cmd.output(), "SigIgn") & bit(SIGPIPE));
}

TEST(ExecCmd, ChildSeesOnlyItsStandardDescriptors)
{
    // F_DUPFD returns the lowest free descriptor at or above 900, without FD_CLOEXEC.
    const int high = fcntl(0, F_DUPFD, 900); // inheritable, unlike the runner's own pipes
    ASSERT_GE(high, 900);
    ExecCmd cmd("/bin/ls");
    cmd.addArg("/proc/self/fd");
    EXPECT_EQ(cmd.execute(), 0);
    close(high);
    // 900 and above do not appear, so the inheritable descriptor was closed before the exec.
    EXPECT_EQ(cmd.output(), "0\n1\n2\n3\n"); // 3 is ls's own listing
}

TEST(ExecCmd, WorksWhenTheCallersStandardDescriptorsAreClosed)
{
    // For each set, a forked process closes those descriptors. The runner's own pipes can then
    // land on 0, 1 or 2, and the child must still get its input, output and error right.
    for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}}) {
        const auto run = testsupport::run_forked([&closed] {
            for (int fd : closed)
                close(fd);
            Sh cmd("cat; echo out; echo err >&2");
            cmd.setInput("in\n");
            const bool ok = cmd.execute() == 0 && cmd.output() == "in\nout\n" && cmd.error() == "err\n";
            _exit(ok ? 0 : 1);
        });
        EXPECT_EQ(run.exit_code, 0) << "closed " << closed.size() << " starting at " << closed[0];
    }
}

TEST(ForkExecvPipes, StreamsOnLowDescriptorsAndDevNull)
{
    // The child's output pipe sits on descriptor 0 and its input is /dev/null,
    // which a naive order of dup2 calls would put over that pipe.
    const auto run = testsupport::run_forked([] {
        int out[2];
        // dup2 returns its target, 0, on success. After close(out[1]) the write end exists only at
        // descriptor 0.
        if (pipe(out) != 0 || dup2(out[1], 0) != 0)
            _exit(3);
        close(out[1]);
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>("cat; echo to-stdout; echo to-stderr >&2"), nullptr};
        // The expected output shows both the stdout and the stderr lines arriving through out[0],
        // so descriptor 0 serves as the child's output and error here. cat finds empty input and
        // prints nothing.
        const pid_t pid = forkExecvPipes(-1, 0, 0, "/bin/sh", argv, "", 0, {});
        // Closing the parent's copy at 0 leaves the child as the only writer, so the read loop
        // below ends at end of file.
        close(0);
        char text[128] = {};
        std::size_t got = 0;
        // At most 127 bytes are read, so the zero-filled last byte ends the text for printf.
        for (ssize_t n; (n = read(out[0], text + got, sizeof text - 1 - got)) > 0;)
            got += static_cast<std::size_t>(n);
        int status;
        waitpid(pid, &status, 0);
        std::printf("%s", text);
    });
    EXPECT_EQ(run.out, "to-stdout\nto-stderr\n");
}

// Callbacks that fail part-way through a run.
std::size_t endlessInput(char* buffer, std::size_t size, void*)
{
    // The whole buffer is filled on every call, so this input never ends.
    std::memset(buffer, 'y', size);
    return size;
}

std::size_t failingInput(char*, std::size_t, void*)
{
    throw std::runtime_error("producer failed");
}

void failingSink(const char*, std::size_t, void*)
{
    throw std::runtime_error("sink failed");
}

TEST(ForkExecvGetOutErr, CallbackExceptionKillsReapsAndPropagates)
{
    const struct {
        ExecProducer producer;
        ExecSink sink;
        const char* program;
        const char* message;
    } cases[] = {
        {failingInput, nullptr, "/bin/cat", "producer failed"},
        {endlessInput, failingSink, "/bin/cat", "sink failed"},
        {nullptr, failingSink, "/usr/bin/yes", "sink failed"},
    };
    // In each case the callback's exception must come out of forkExecvGetOutErr only after the
    // child has been killed and reaped. waitpid(-1, WNOHANG) returning -1 shows that no child is
    // left. yes writes without end, so only the sink's throw ends that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        char* const argv[] = {const_cast<char*>(c.program), nullptr};
        try {
            forkExecvGetOutErr(c.producer, c.sink, nullptr, c.program, argv, "", 0, {}, nullptr, 4096, 4096, 4096);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_FALSE(sigpipePending());
    }
}

TEST(ForkExecvGetOutErr, ConvenienceOverloads)
{
    std::string out, err;
    // The first element is the program and the rest become argv, so with sh -c "zero" is $0 and
    // "one" is $1.
    EXPECT_EQ(forkExecvGetOutErr(&out, &err, {"/bin/sh", "-c", "echo $0 $1; echo e >&2; exit 2", "zero", "one"}), 2);
    EXPECT_EQ(out, "zero one\n");
    EXPECT_EQ(err, "e\n");
    // An empty vector names no program and throws out_of_range.
    EXPECT_THROW(forkExecvGetOutErr(&out, &err, std::vector<std::string>{}), std::out_of_range);

    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>("echo out; echo dropped >&2"), nullptr};
    std::string only;
    EXPECT_EQ(forkExecvGetOutErr(&only, "/bin/sh", argv), 0);
    EXPECT_EQ(only, "out\n");
    // A null text drops what it would have received.
    EXPECT_EQ(forkExecvGetOutErr(nullptr, &err, "/bin/sh", argv), 0);
    EXPECT_EQ(err, "e\ndropped\n");
}

// A pipe whose ends are both non-blocking, closed by the destructor.
struct TestPipe {
    // -1 marks a closed end. std::exchange leaves -1 behind, so the destructor's second close only
    // fails with EBADF and never reaches a number reused since.
    int read = -1, write = -1;
    TestPipe()
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~TestPipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead() { close(std::exchange(read, -1)); }
    void closeWrite() { close(std::exchange(write, -1)); }
};

void appendTo(const char* data, std::size_t length, void* context)
{
    static_cast<std::string*>(context)->append(data, length);
}

TEST(PipeCallbacks, ReadDrainsUntilEmptyOrEnd)
{
    TestPipe p;
    ASSERT_EQ(write(p.write, "abc", 3), 3);
    std::string got;
    char buffer[2];
    // With a 2-byte buffer, "abc" takes two reads. The call returns true once the pipe is empty
    // but still open, and false after the writer has closed and the pipe is drained.
    EXPECT_TRUE(readToCallback(p.read, appendTo, &got, buffer, sizeof buffer));
    EXPECT_EQ(got, "abc");
    ASSERT_EQ(write(p.write, "d", 1), 1);
    p.closeWrite();
    EXPECT_FALSE(readToCallback(p.read, appendTo, &got, buffer, sizeof buffer));
    EXPECT_EQ(got, "abcd");
}

// A writer that refills the pipe as fast as it is read (here the sink
// itself) cannot keep one read going: the caller gets back to its deadline.
TEST(PipeCallbacks, ReadOfAPipeThatNeverEmptiesReturnsToTheCaller)
{
    struct Refill {
        int write;
        std::size_t read = 0;
    };
    TestPipe p;
    ASSERT_EQ(write(p.write, "x", 1), 1);
    Refill refill{p.write};
    // Every sink call writes 4096 more bytes, so the pipe is never found empty. The read must
    // still stop once about drainMost bytes are through, which puts the total in [drainMost,
    // drainMost + 4096).
    const auto refillSink = [](const char*, std::size_t length, void* context) {
        auto& r = *static_cast<Refill*>(context);
        r.read += length;
        // Stops refilling far past the bound, should the read not return.
        if (r.read < (std::size_t{64} << 20)) {
            const std::string more(4096, 'x');
            // ASSERT_EQ in a void lambda returns only from the lambda.
            ASSERT_EQ(write(r.write, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        }
    };
    char buffer[4096];
    EXPECT_TRUE(readToCallback(p.read, refillSink, &refill, buffer, sizeof buffer));
    EXPECT_GE(refill.read, vantor::process::drainMost);
    EXPECT_LT(refill.read, vantor::process::drainMost + sizeof buffer);
}

TEST(PipeCallbacks, WriteFillsThePipeAndStopsAtAGoneReader)
{
    TestPipe p;
    char buffer[4096];
    std::size_t pending = 0;
    // The call writes until the non-blocking pipe is full and returns true. Because pipe writes
    // are atomic, the last chunk stays whole in the buffer with pending equal to its size.
    EXPECT_TRUE(writeFromCallback(p.write, buffer, sizeof buffer, &pending, endlessInput, nullptr));
    EXPECT_EQ(pending, sizeof buffer); // atomic pipe writes: the last chunk waits whole

    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, writing to a pipe without a reader fails with EPIPE instead of ending
    // the test, and the call reports that by returning false.
    sigaction(SIGPIPE, &ignore, &previous);
    p.closeRead();
    EXPECT_FALSE(writeFromCallback(p.write, buffer, sizeof buffer, &pending, endlessInput, nullptr));
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(PipeCallbacks, SystemFailuresThrowWithTheirTexts)
{
    char buffer[16];
    std::size_t pending = 0;
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { readToCallback(-1, nullptr, nullptr, buffer, sizeof buffer); },
         "readToCallback failed: Bad file descriptor"},
        {[&] { writeFromCallback(-1, buffer, sizeof buffer, &pending, endlessInput, nullptr); },
         "writeFromCallback failed: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const vantor::SystemError& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.errnoValue(), EBADF);
        }
    }
}

TEST(PipeCallbacks, Dup2Custom)
{
    TestPipe p;
    // When source and target are the same, the descriptor comes back unchanged and still open.
    EXPECT_EQ(dup2Custom(p.read, p.read), p.read);
    EXPECT_GE(fcntl(p.read, F_GETFD), 0);

    const int target = 700;
    // A source of -1 opens /dev/null on the target. The check compares device numbers, not paths.
    EXPECT_EQ(dup2Custom(-1, target), target); // /dev/null
    struct stat null, got;
    stat("/dev/null", &null);
    fstat(target, &got);
    EXPECT_EQ(got.st_rdev, null.st_rdev);

    const int source = dup(p.write);
    EXPECT_EQ(dup2Custom(source, target), target);
    EXPECT_EQ(fcntl(source, F_GETFD), -1) << "the source stays open";
    // A byte written to the target comes out of the pipe's read end, so the target now refers to
    // the pipe.
    ASSERT_EQ(write(target, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(p.read, &c, 1), 1);
    close(target);
}

TEST(CloseFds, ParseFdName)
{
    // Only a plain decimal within int is accepted, with no sign, no other characters and no
    // leading zero except "0" itself. Anything else, null included, gives -1.
    const struct {
        const char* name;
        int fd;
    } cases[] = {
        {nullptr, -1},      {"", -1},
        {"0", 0},           {"00", -1},
        {"07", -1},         {"a1", -1},
        {"-1", -1},         {"12x", -1},
        {"123", 123},       {"2147483647", INT_MAX},
        {"2147483648", -1}, {"99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        // errno is set to 7 beforehand and must still be 7 after a valid parse, so a successful
        // parse leaves errno alone.
        errno = 7;
        EXPECT_EQ(parse_fd_name(c.name), c.fd) << (c.name ? c.name : "(null)");
        if (c.fd >= 0) {
            EXPECT_EQ(errno, 7);
        }
    }
}

// Opens count descriptors from 3 up in a child with a table of tableSize,
// runs close, and reports "<result> <descriptors left from 3>".
std::string closeInChild(int tableSize, int count, const std::function<int()>& close)
{
    // Everything runs in a forked process so the limit and the closing stay out of the test
    // process. close_range from 3 first leaves only 0 to 2 open, so count duplicates of stdin fill
    // 3 to count + 2.
    return testsupport::run_forked([=] {
               const rlimit limit{static_cast<rlim_t>(tableSize), static_cast<rlim_t>(tableSize)};
               setrlimit(RLIMIT_NOFILE, &limit);
               close_range(3, ~0U, 0);
               for (int i = 0; i < count; ++i)
                   dup(0);
               const int result = close();
               int left = 0;
               // F_GETFD succeeds only on an open descriptor, so each success counts one left
               // open.
               for (int fd = 3; fd < tableSize; ++fd)
                   left += fcntl(fd, F_GETFD) >= 0;
               std::printf("%d %d", result, left);
           })
        .out;
}

TEST(CloseFds, ProcListingWithinAndBeyondItsBudget)
{
    // 50 descriptors occupy 3 to 52. Closing from 3 leaves none, and closing from 20 leaves 3 to
    // 19, which is 17.
    EXPECT_EQ(closeInChild(512, 50, [] { return close_fds_proc(3); }), "0 0");
    EXPECT_EQ(closeInChild(512, 50, [] { return close_fds_proc(20); }), "0 17");
    // 150 entries exceed the budget of 100 of a small table: the scan gives up.
    const std::string beyond = closeInChild(512, 150, [] { return close_fds_proc(3); });
    EXPECT_EQ(beyond.substr(0, 3), "-1 ");
    // When the scan gives up, some of the 150 are still open.
    EXPECT_GT(std::stoi(beyond.substr(3)), 0);
    EXPECT_EQ(closeInChild(512, 150,
                           [] {
                               close_fds_all(3);
                               return 0;
                           }),
              "0 0");
    EXPECT_EQ(closeInChild(512, 150,
                           [] {
                               close_fds_from(3);
                               return 0;
                           }),
              "0 0");
    // 500 descriptors fill 3 to 502 in a table of 2000. Closing from 10 leaves 3 to 9, which is 7.
    EXPECT_EQ(closeInChild(2000, 500,
                           [] {
                               close_fds_from(10);
                               return 0;
                           }),
              "0 7");
}

TEST(GenerateUuid, VersionFourLayout)
{
    // Twenty draws each check the layout: 36 characters, dashes at 8, 13, 18 and 23, and lowercase
    // hexadecimal digits elsewhere.
    for (int i = 0; i < 20; ++i) {
        const std::string uuid = vantor::generateUuid();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(uuid[at], '-') << uuid;
            else
                EXPECT_NE(std::string("0123456789abcdef").find(uuid[at]), std::string::npos) << uuid;
        }
        EXPECT_EQ(uuid[14], '4');
        // Every draw must have 8 at index 19, the first digit of the fourth group.
        EXPECT_EQ(uuid[19], '8');
    }
}

} // namespace
