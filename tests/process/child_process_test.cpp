// Starting one child: descriptor codes, the failure report carried back from
// between fork and exec, the exit statuses of failed children, and what the
// child inherits (descriptors, signal mask, SIGPIPE).
#include "process/child_process.h"

#include "process/pipe_messages.h"
#include "process_test_util.h"
#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace vantor::process;
using processtest::childSystemText;
using processtest::statusMask;
using processtest::systemText;

namespace {

// An argument vector in the form spawn takes.
class Argv {
public:
    // The pointer array points into args_, so it is valid only while this object holds those
    // strings. program() reads the first argument, so args must not be empty.
    Argv(std::vector<std::string> args) : args_(std::move(args))
    {
        for (std::string& arg : args_)
            pointers_.push_back(arg.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }
    const char* program() const { return args_.front().c_str(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// Reads until end of file and retries reads interrupted by a signal. Any other read error ends the
// loop, returning what was read so far.
std::string readToEnd(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Runs a shell script as a child with the given codes; returns its stdout
// pipe's contents when stdout is FdCallback.
std::string runScript(const std::string& script, int stdinCode, int stdoutCode, int stderrCode, int* status = nullptr)
{
    Argv argv({"/bin/sh", "-c", script});
    ChildProcess child;
    // After the program come the working directory, environment, closeOthers, searchPath, setup
    // and the three codes. Null and false keep the caller's directory and environment and search
    // no PATH.
    child.spawn(argv.get(), argv.program(), nullptr, nullptr, false, false, {}, stdinCode, stdoutCode, stderrCode);
    // waitExec comes first so that a failed start throws here instead of giving an empty read. The
    // pipe is then read to end of file before wait, because a child that filled the pipe would
    // block while the parent waited.
    child.waitExec();
    std::string out = stdoutCode == FdCallback ? readToEnd(child.stdoutReadEnd().get()) : "";
    int result = child.wait();
    if (status != nullptr)
        *status = result;
    return out;
}

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the array must be writable and is copied into
        // dir_ afterwards.
        char pattern[] = "/tmp/child-process-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        marker_ = dir_ + "/ran";
    }
    void TearDown() override
    {
        ::unlink(marker_.c_str());
        ::rmdir(dir_.c_str());
    }
    // The marker file exists only if the touch program actually ran.
    bool ran() const { return ::access(marker_.c_str(), F_OK) == 0; }

    std::string dir_;
    std::string marker_;
};

// Records which catch clause took the exception from waitExec. Plain is any std::exception that
// matched neither earlier clause.
enum class Raised { Nothing, System, Runtime, Plain };

struct ExecCase {
    const char* name;
    // Empty args run touch on the marker, so a successful exec can be seen on disk.
    std::vector<std::string> args{}; // empty: touch the marker
    bool environment = false;
    bool searchPath = false;
    bool closeOthers = false;
    const char* workingDirectory = nullptr;
    // A code of 999 stands for a descriptor number that is not open, which makes dup2 fail in the
    // child.
    int codes[3] = {FdInherit, FdInherit, FdInherit};
    ChildSetup setup{};
    Raised raised = Raised::Nothing;
    std::string text{};
    int exitStatus = 0;
};

TEST_F(ChildProcessTest, ExecOutcomeAndChildStatus)
{
    const int enoent = ENOENT, ebadf = EBADF;
    // Exec, chdir or dup2 failures in the child and a SystemError from setup all arrive as
    // SystemError with exit 67. A runtime_error arrives as runtime_error with exit 66, and an
    // empty message is replaced by a fixed text. Another std::exception arrives only as a plain
    // std::exception with its default text and exit 66. Anything else becomes a runtime_error with
    // the unknown-error text and exit 65.
    const std::vector<ExecCase> cases = {
        {.name = "exec succeeds", .raised = Raised::Nothing},
        {.name = "missing program, run directly",
         .args = {"/nonexistent/program"},
         .raised = Raised::System,
         .text = childSystemText(msg::execv, enoent),
         .exitStatus = 67},
        {.name = "missing program, searched in PATH",
         .args = {"no-such-program-anywhere"},
         .searchPath = true,
         .raised = Raised::System,
         .text = childSystemText(msg::execvp, enoent),
         .exitStatus = 67},
        {.name = "missing program, own environment",
         .args = {"/nonexistent/program"},
         .environment = true,
         .raised = Raised::System,
         .text = childSystemText(msg::execve, enoent),
         .exitStatus = 67},
        {.name = "missing program, other descriptors closed (the report still arrives)",
         .args = {"/nonexistent/program"},
         .closeOthers = true,
         .raised = Raised::System,
         .text = childSystemText(msg::execv, enoent),
         .exitStatus = 67},
        {.name = "missing working directory",
         .workingDirectory = "/nonexistent/directory",
         .raised = Raised::System,
         .text = childSystemText(msg::chdir, enoent),
         .exitStatus = 67},
        {.name = "stdin descriptor not open",
         .codes = {999, FdInherit, FdInherit},
         .raised = Raised::System,
         .text = childSystemText(msg::stdinDup2, ebadf),
         .exitStatus = 67},
        {.name = "stdout descriptor not open",
         .codes = {FdInherit, 999, FdInherit},
         .raised = Raised::System,
         .text = childSystemText(msg::stdoutDup2, ebadf),
         .exitStatus = 67},
        {.name = "stderr descriptor not open",
         .codes = {FdInherit, FdInherit, 999},
         .raised = Raised::System,
         .text = childSystemText(msg::stderrDup2, ebadf),
         .exitStatus = 67},
        {.name = "setup raises a system error",
         .setup = [] { throw vantor::SystemError("setup", EACCES); },
         .raised = Raised::System,
         .text = childSystemText("setup", EACCES),
         .exitStatus = 67},
        {.name = "setup raises a runtime error",
         .setup = [] { throw std::runtime_error("setup failed"); },
         .raised = Raised::Runtime,
         .text = "setup failed",
         .exitStatus = 66},
        {.name = "setup raises a runtime error without text",
         .setup = [] { throw std::runtime_error(""); },
         .raised = Raised::Runtime,
         .text = msg::emptyChildMessage,
         .exitStatus = 66},
        {.name = "setup raises another standard exception",
         .setup = [] { throw std::logic_error("misuse"); },
         .raised = Raised::Plain,
         .text = std::exception().what(),
         .exitStatus = 66},
        {.name = "setup raises something else",
         .setup = [] { throw 42; },
         .raised = Raised::Runtime,
         .text = msg::unknownError,
         .exitStatus = 65},
        {.name = "setup raises once other descriptors are closed (the report still arrives)",
         .closeOthers = true,
         .setup = [] { throw std::runtime_error("setup failed"); },
         .raised = Raised::Runtime,
         .text = "setup failed",
         .exitStatus = 66},
    };
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(marker_.c_str());
        // The marker was removed just before, so ran() reflects only this case.
        Argv argv(c.args.empty() ? std::vector<std::string>{"/usr/bin/touch", marker_} : c.args);
        std::string variable = "A=1";
        // The environment is passed only when the case asks for it, which makes the child use
        // execve.
        char* environment[] = {variable.data(), nullptr};
        ChildProcess child;
        child.spawn(argv.get(), argv.program(), c.workingDirectory, c.environment ? environment : nullptr,
                    c.closeOthers, c.searchPath, c.setup, c.codes[0], c.codes[1], c.codes[2]);
        Raised raised = Raised::Nothing;
        std::string text;
        // SystemError is tried first, then runtime_error, then any std::exception, so each case
        // records the most specific of these that matches.
        try {
            child.waitExec();
        } catch (const vantor::SystemError& e) {
            raised = Raised::System;
            text = e.what();
        } catch (const std::runtime_error& e) {
            raised = Raised::Runtime;
            text = e.what();
        } catch (const std::exception& e) {
            raised = Raised::Plain;
            text = e.what();
        }
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(text, c.text);
        // Every child, failed or not, is reaped and must have exited normally rather than been
        // killed.
        int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
        EXPECT_EQ(ran(), c.exitStatus == 0) << "the program runs only when nothing failed";
    }
}

TEST_F(ChildProcessTest, SystemErrorCarriesTheChildsErrno)
{
    // errnoValue must hold the ENOENT that exec met in the child, carried back to the parent.
    Argv argv({"/nonexistent/program"});
    ChildProcess child;
    child.spawn(argv.get(), argv.program(), nullptr, nullptr, false, false, {}, FdInherit, FdInherit, FdInherit);
    try {
        child.waitExec();
        ADD_FAILURE() << "no exception";
    } catch (const vantor::SystemError& e) {
        EXPECT_EQ(e.errnoValue(), ENOENT);
    }
    child.wait();
}

TEST(ChildProcessCodes, RefusedCodesStartNothingAndLeakNothing)
{
    // FdUnset is refused for any stream, FdSameAsStdout for stdin and stdout, and a negative
    // number such as -6 for stderr. The last row refuses stderr even though stdin and stdout ask
    // for a pipe and /dev/null.
    struct {
        int codes[3];
        const char* text;
    } const cases[] = {
        {{FdUnset, FdInherit, FdInherit}, msg::invalidStdin},
        {{FdSameAsStdout, FdInherit, FdInherit}, msg::invalidStdin},
        {{FdInherit, FdUnset, FdInherit}, msg::invalidStdout},
        {{FdInherit, FdSameAsStdout, FdInherit}, msg::invalidStdout},
        {{FdInherit, FdInherit, FdUnset}, msg::invalidStderr},
        {{FdInherit, FdInherit, -6}, msg::invalidStderr},
        {{FdCallback, FdDevNull, FdUnset}, msg::invalidStderr},
    };
    // The lowest free descriptor is compared before and after all cases. Any descriptor left open
    // by a refused spawn would change it.
    const int freeBefore = processtest::lowestFreeFd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Argv argv({"/bin/true"});
        ChildProcess child;
        EXPECT_EQ(processtest::thrownText<std::invalid_argument>([&] {
                      child.spawn(argv.get(), argv.program(), nullptr, nullptr, false, false, {}, c.codes[0],
                                  c.codes[1], c.codes[2]);
                  }),
                  c.text);
        // A refused spawn starts no child, so pid() stays -1.
        EXPECT_EQ(child.pid(), -1);
    }
    EXPECT_EQ(processtest::lowestFreeFd(), freeBefore);
    EXPECT_TRUE(processtest::noChildrenLeft());
}

TEST(ChildProcessCodes, SetUpFailuresInTheParent)
{
    // Each code that needs a descriptor in the parent gets one, and the control pipe is opened
    // even when all three streams are inherited. With no descriptor free, whichever opens first
    // fails and names itself in an EMFILE SystemError.
    struct {
        int codes[3];
        const char* label;
    } const cases[] = {
        {{FdDevNull, FdInherit, FdInherit}, msg::stdinDevNull},  {{FdCallback, FdInherit, FdInherit}, msg::stdinPipe},
        {{FdInherit, FdDevNull, FdInherit}, msg::stdoutDevNull}, {{FdInherit, FdCallback, FdInherit}, msg::stdoutPipe},
        {{FdInherit, FdInherit, FdDevNull}, msg::stderrDevNull}, {{FdInherit, FdInherit, FdCallback}, msg::stderrPipe},
        {{FdInherit, FdInherit, FdInherit}, msg::controlPipe},
    };
    const int freeBefore = processtest::lowestFreeFd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Argv argv({"/bin/true"});
        ChildProcess child;
        std::string text;
        {
            // The block closes so the descriptor table is freed again before the next case and the
            // final leak check.
            processtest::NoFreeDescriptors full;
            text = processtest::thrownText<vantor::SystemError>([&] {
                child.spawn(argv.get(), argv.program(), nullptr, nullptr, false, false, {}, c.codes[0], c.codes[1],
                            c.codes[2]);
            });
        }
        EXPECT_EQ(text, systemText(c.label, EMFILE));
    }
    EXPECT_EQ(processtest::lowestFreeFd(), freeBefore);
    EXPECT_TRUE(processtest::noChildrenLeft());
}

TEST(ChildProcessStreams, StandardInputSources)
{
    FILE* file = std::tmpfile();
    std::fputs("from a file", file);
    std::fflush(file);
    std::rewind(file);
    // FdDevNull gives immediate end of input, so cat prints nothing. A caller's descriptor is used
    // at its current offset, which is why the file was rewound.
    EXPECT_EQ(runScript("cat", FdDevNull, FdCallback, FdInherit), "");
    EXPECT_EQ(runScript("cat", ::fileno(file), FdCallback, FdInherit), "from a file");
    std::fclose(file);
}

TEST(ChildProcessStreams, StderrSameAsStdoutFollowsStdout)
{
    const std::string script = "echo out; echo err >&2; echo more";
    // With stdout on a pipe, FdSameAsStdout sends stderr into the same pipe, keeping the writes in
    // order.
    EXPECT_EQ(runScript(script, FdDevNull, FdCallback, FdSameAsStdout), "out\nerr\nmore\n");

    FILE* file = std::tmpfile();
    runScript(script, FdDevNull, ::fileno(file), FdSameAsStdout);
    std::rewind(file);
    char text[64] = {};
    std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_STREQ(text, "out\nerr\nmore\n");

    // With stdout inherited, stderr stays the inherited stderr.
    processtest::Captured out(1), err(2);
    runScript(script, FdDevNull, FdInherit, FdSameAsStdout);
    EXPECT_EQ(out.text(), "out\nmore\n");
    EXPECT_EQ(err.text(), "err\n");
}

TEST(ChildProcessStreams, CallerDescriptorAmongTheStandardOnes)
{
    // stderr is to become the caller's descriptor 1 while descriptor 1 itself
    // becomes the stdout pipe: the caller's 1 must not be lost on the way.
    processtest::Captured out(1);
    // Only "o" reaches the stdout pipe; "e" must reach the captured descriptor 1.
    EXPECT_EQ(runScript("echo o; echo e >&2", FdDevNull, FdCallback, 1), "o\n");
    EXPECT_EQ(out.text(), "e\n");
}

TEST(ChildProcessStreams, OtherDescriptorsClosedOnlyOnRequest)
{
    // Not close-on-exec: one below the control pipe and one far above it.
    int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 3);
    // F_DUPFD picks the lowest free descriptor at or above 200, far from the control pipe, and the
    // copy does not carry close-on-exec, so both stay inheritable.
    int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    // The shell checks descriptors 3, low and high in that order through /proc/self/fd and prints
    // one word for each.
    std::string script = "for fd in 3 " + std::to_string(low) + " " + std::to_string(high) +
                         "; do if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done";
    // Every combination is run, so closing is checked both with and without a setup.
    for (bool closeOthers : {false, true})
        for (bool withSetup : {false, true}) {
            SCOPED_TRACE(std::string(closeOthers ? "closing" : "keeping") + (withSetup ? ", with setup" : ""));
            Argv argv({"/bin/sh", "-c", script});
            ChildProcess child;
            child.spawn(argv.get(), argv.program(), nullptr, nullptr, closeOthers, false,
                        withSetup ? ChildSetup([] {}) : ChildSetup(), FdDevNull, FdCallback, FdInherit);
            child.waitExec();
            std::istringstream lines(readToEnd(child.stdoutReadEnd().get()));
            child.wait();
            std::string three, lowState, highState;
            lines >> three >> lowState >> highState;
            // Descriptor 3 is where a careless close would leave the control pipe.
            if (closeOthers) {
                EXPECT_EQ(three, "closed");
            }
            // With closeOthers off, both inheritable descriptors must reach the program; with it
            // on, neither may.
            EXPECT_EQ(lowState, closeOthers ? "closed" : "open");
            EXPECT_EQ(highState, closeOthers ? "closed" : "open");
        }
    ::close(high);
    ::close(low);
}

TEST(ChildProcessSetup, RunsInAChildWithMemoryOfItsOwn)
{
    // The setup is the caller's code and may allocate: it must never run in
    // a child that shares the caller's memory.
    int touched = 0;
    Argv argv({"/bin/true"});
    ChildProcess child;
    child.spawn(
        argv.get(), argv.program(), nullptr, nullptr, false, false, [&touched] { touched = 1; }, FdInherit, FdInherit,
        FdInherit);
    child.waitExec();
    child.wait();
    // Whatever the setup does in the child, its write never reaches the caller's variable.
    EXPECT_EQ(touched, 0);
}

// The same form for a signal set.
unsigned long long maskOf(const sigset_t& set)
{
    // Sets bit sig-1 for each member signal from 1 to 64, the layout of the hex masks in
    // /proc/self/status.
    unsigned long long bits = 0;
    for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&set, sig) == 1)
            bits |= 1ULL << (sig - 1);
    return bits;
}

TEST(ChildProcessSignals, ProgramStartsWithTheGivenMaskAndDefaultSigpipe)
{
    sigset_t chld, before;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // SIGCHLD is blocked and SIGPIPE and SIGUSR2 are ignored in the caller, so the program's state
    // can be told apart from what it would simply inherit.
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &chld, &before), 0);
    struct sigaction ignore {
    }, previousPipe, previousUsr2;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    ::sigaction(SIGUSR2, &ignore, &previousUsr2);

    const unsigned long long chldBit = 1ULL << (SIGCHLD - 1), pipeBit = 1ULL << (SIGPIPE - 1),
                             usr2Bit = 1ULL << (SIGUSR2 - 1);
    for (bool giveMask : {true, false})
        for (bool withSetup : {false, true}) {
            SCOPED_TRACE(std::string(giveMask ? "mask given" : "no mask given") + (withSetup ? ", with setup" : ""));
            Argv argv({"/usr/bin/grep", "^Sig", "/proc/self/status"});
            ChildProcess child;
            // The last argument is the signal mask the program starts with. Null keeps the
            // caller's mask, including the blocked SIGCHLD.
            child.spawn(argv.get(), argv.program(), nullptr, nullptr, false, false,
                        withSetup ? ChildSetup([] {}) : ChildSetup(), FdDevNull, FdCallback, FdInherit,
                        giveMask ? &before : nullptr);
            sigset_t now;
            ::sigprocmask(SIG_BLOCK, nullptr, &now);
            // The caller's own mask must be unchanged after spawn, whether or not a mask was
            // given.
            EXPECT_EQ(maskOf(now), maskOf(before) | chldBit) << "the caller's mask is left as it was";
            child.waitExec();
            std::string status = readToEnd(child.stdoutReadEnd().get());
            child.wait();
            // A given mask replaces the caller's; without one, the blocked SIGCHLD is inherited.
            EXPECT_EQ(statusMask(status, "SigBlk"), maskOf(before) | (giveMask ? 0 : chldBit));
            // SIGUSR2 stays ignored across exec, while SIGPIPE is back at its default action in
            // every combination.
            EXPECT_EQ(statusMask(status, "SigIgn") & (pipeBit | usr2Bit), usr2Bit);
        }

    ::sigaction(SIGUSR2, &previousUsr2, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

TEST(ChildProcessWait, ReturnsTheStatusOnceThenFails)
{
    Argv argv({"/bin/sh", "-c", "exit 5"});
    ChildProcess child;
    child.spawn(argv.get(), argv.program(), nullptr, nullptr, false, false, {}, FdDevNull, FdInherit, FdInherit);
    child.waitExec();
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    // The first wait already reaped the child, so a second one finds no child and throws with
    // ECHILD.
    EXPECT_EQ(processtest::thrownText<vantor::SystemError>([&] { child.wait(); }), systemText(msg::waitChild, ECHILD));
}

} // namespace
