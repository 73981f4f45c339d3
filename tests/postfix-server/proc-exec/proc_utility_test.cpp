// run_utility and its reported forms, the panel's utilities (the sandbox's
// stand-ins), run_silently, spawn_and_wait and util_exec, with the exact
// reports they write to standard error and standard output.
#include "postfix-server/proc-exec/proc_exec.h"

#include "postfix-server/proc-exec/proc_messages.h"
#include "proc_test_util.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

namespace msg = vantor::proc_msg;
using proctest::printed;
using testsupport::formatText;

// Ten arguments, for lists around the 99-argument limit.
#define TEN_ARGS "a", "a", "a", "a", "a", "a", "a", "a", "a", "a"

// Holds the result and the two streams of one forked call, with the trailing "=result" marker
// already cut from err.
struct Outcome {
    int result;
    std::string err;
    std::string out;
};

// Runs call in a forked child and collects its result and its two streams.
Outcome forked(const std::function<int()>& call)
{
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        const int result = call();
        std::fflush(stdout);
        std::fprintf(stderr, "=%d", result);
    });
    // rfind takes the last '=', so an '=' inside a report is not mistaken for the marker. A
    // missing marker means the child never printed it and yields -1000, which no case expects.
    const std::size_t mark = run.err.rfind('=');
    if (mark == std::string::npos)
        return {-1000, run.err, run.out};
    return {std::stoi(run.err.substr(mark + 1)), run.err.substr(0, mark), run.out};
}

// Returns a pointer into one static array, so each call overwrites the previous vector. A returned
// vector must be used before shArgv is called again.
char* const* shArgv(const char* script)
{
    static char* argv[4];
    argv[0] = const_cast<char*>("sh");
    argv[1] = const_cast<char*>("-c");
    argv[2] = const_cast<char*>(script);
    argv[3] = nullptr;
    return argv;
}

TEST(RunUtility, ReportsAFailureUnlessQuiet)
{
    struct Case {
        const char* script;
        int quiet;
        int result;
        std::string report; // on both streams
        std::string before; // on standard error only, ahead of the report
    };
    // On failure, the script's captured stdout goes to stderr ahead of the report. An empty stderr
    // gives the silent report naming the program, and stderr text is quoted in the report. On
    // success, or with quiet set, nothing at all is printed, not even the script's own stderr.
    const Case cases[] = {
        {"echo fine; echo noise >&2", 0, 0, "", ""},
        {"printf 'only output\\n'; exit 3", 0, 3, printed(formatText(msg::utilityFailedSilent, "/bin/sh")),
         "only output\n"},
        {"echo out; echo 'bad thing' >&2; exit 1", 0, 1,
         printed(formatText(msg::utilityFailed, "/bin/sh", "bad thing\n")), "out\n"},
        {"echo out; echo 'bad thing' >&2; exit 1", 1, 1, "", ""},
    };
    for (const Case& c : cases) {
        const Outcome got = forked([&] { return run_utility("/bin/sh", shArgv(c.script), c.quiet); });
        EXPECT_EQ(got.result, c.result) << c.script;
        EXPECT_EQ(got.err, c.before + c.report) << c.script;
        EXPECT_EQ(got.out, c.report) << c.script;
    }
}

TEST(RunUtility, ReportedFormsBuildTheirVectors)
{
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::string report;
    };
    // A program that cannot be executed exits 255. The exec failure text plus the strerror text
    // becomes the stderr that the utility report quotes.
    const std::string execReport =
        formatText(msg::childExecFailed, "/nonexistent/prog") + "No such file or directory\n";
    // run_utility_l takes argv[0] explicitly, and the script checks that it is "sh". run_command
    // uses the path as argv[0], so "x" after the script lands in $0 and is what the report quotes.
    const Case cases[] = {
        {"run_utility_l", [] { return run_utility_l("/bin/sh", "sh", "-c", "[ \"$0\" = sh ] && exit 6", nullptr); }, 6,
         printed(formatText(msg::utilityFailedSilent, "/bin/sh"))},
        {"run_command", [] { return run_command("/bin/sh", "-c", "printf \"$0\" >&2; exit 4", "x", nullptr); }, 4,
         printed(formatText(msg::utilityFailed, "/bin/sh", "x"))},
        {"missing program", [] { return run_command("/nonexistent/prog", nullptr); }, 255,
         printed(formatText(msg::utilityFailed, "/nonexistent/prog", execReport.c_str()))},
    };
    for (const Case& c : cases) {
        const Outcome got = forked(c.call);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.err, c.report) << c.name;
        EXPECT_EQ(got.out, c.report) << c.name;
    }
}

TEST(RunUtility, ArgumentListLongerThanTheVectorIsRefused)
{
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::string report;
    };
    // 99 arguments after the program are accepted. A hundredth makes run_command and run_silently
    // return -1 with the too-many-arguments report naming 99.
    const std::string refused = printed(formatText(msg::tooManyArguments, "/bin/true", 99));
    const Case cases[] = {
        {"run_command 99",
         [] {
             // Nine TEN_ARGS plus nine single arguments make 99.
             return run_command("/bin/true", TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS,
                                TEN_ARGS, TEN_ARGS, "a", "a", "a", "a", "a", "a", "a", "a", "a", nullptr);
         },
         0, ""},
        {"run_command 100",
         [] {
             // Ten TEN_ARGS make 100, one more than accepted.
             return run_command("/bin/true", TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS,
                                TEN_ARGS, TEN_ARGS, TEN_ARGS, nullptr);
         },
         -1, refused},
        {"run_silently 100",
         [] {
             return run_silently("/bin/true", TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS, TEN_ARGS,
                                 TEN_ARGS, TEN_ARGS, TEN_ARGS, nullptr);
         },
         -1, refused},
    };
    for (const Case& c : cases) {
        const Outcome got = forked(c.call);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.err, c.report) << c.name;
    }
}

// The named programs and the record of their calls exist only in the sandbox, so elsewhere these
// tests are skipped.
class PanelPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's stand-ins";
    }

    static std::vector<std::string> lastCall()
    {
        // Gives the most recently recorded argument vector, or an empty one when nothing was
        // recorded.
        const auto calls = testsupport::standinCalls();
        return calls.empty() ? std::vector<std::string>{} : calls.back();
    }
};

TEST_F(PanelPrograms, RunByNameFromTheirFolders)
{
    // The empty string is passed on as its own element, not dropped.
    EXPECT_EQ(forked([] { return run_admin_utility_l("ortix-domain", "--info", "", "example.com", nullptr); }).result,
              0);
    EXPECT_EQ(lastCall(), (std::vector<std::string>{"ortix-domain", "--info", "", "example.com"}));

    // The recorded call shows that the given argv[0], "anything", is replaced by the program's
    // name.
    char* argv[] = {const_cast<char*>("anything"), const_cast<char*>("--list"), nullptr};
    EXPECT_EQ(forked([&] { return run_admin_utility("ortix-imap", argv); }).result, 0);
    EXPECT_EQ(lastCall(), (std::vector<std::string>{"ortix-imap", "--list"}));

    EXPECT_EQ(forked([] { return run_lib_program("kestrow", "bounce text", nullptr); }).result, 0);
    EXPECT_EQ(lastCall(), (std::vector<std::string>{"kestrow", "bounce text"}));
}

TEST_F(PanelPrograms, FailingUtilityIsReportedWithItsError)
{
    // The sandbox is told to make this program exit 3 with a message on stderr when it gets this
    // argument. The report then names the program's full path and quotes that message.
    testsupport::failStandin("ortix-outgoing", 3, "--fail-for-utility-test");
    const Outcome got =
        forked([] { return run_admin_utility_l("ortix-outgoing", "--fail-for-utility-test", nullptr); });
    EXPECT_EQ(got.result, 3);
    const std::string report = printed(formatText(msg::utilityFailed, "/opt/vnt/admin/sbin/ortix-outgoing",
                                                  "ortix-outgoing: failing as told by the test\n"));
    EXPECT_EQ(got.err, report);
    EXPECT_EQ(got.out, report);
}

TEST_F(PanelPrograms, NamesThatLeaveTheFolderAreRefusedWithoutRunning)
{
    // The count of recorded calls taken here must be unchanged at the end, which proves that no
    // refused name started a program.
    const std::size_t callsBefore = testsupport::standinCalls().size();
    const std::string longName(5000, 'a');
    char* argv[] = {const_cast<char*>("x"), nullptr};
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string report;
    };
    // A name containing a slash, whether a parent reference or a subfolder, is refused as invalid.
    // A 5000-character name is refused as too long for both the admin and the lib folder.
    const Case cases[] = {
        {"../x", [&] { return run_admin_utility("../x", argv); }, printed(formatText(msg::utilityNameInvalid, "../x"))},
        {"sbin/ortix-domain", [] { return run_admin_utility_l("sbin/ortix-domain", nullptr); },
         printed(formatText(msg::utilityNameInvalid, "sbin/ortix-domain"))},
        {"long admin name", [&] { return run_admin_utility_l(longName.c_str(), nullptr); },
         printed(formatText(msg::pathTooLong, longName.c_str()))},
        {"long lib name", [&] { return run_lib_program(longName.c_str(), nullptr); },
         printed(formatText(msg::pathTooLong, longName.c_str()))},
    };
    for (const Case& c : cases) {
        const Outcome got = forked(c.call);
        EXPECT_EQ(got.result, -1) << c.name;
        EXPECT_EQ(got.err, c.report) << c.name;
        EXPECT_EQ(got.out, c.report) << c.name;
    }
    EXPECT_EQ(testsupport::standinCalls().size(), callsBefore);
}

TEST(RunSilently, HidesAllStreamsAndReturnsTheExitCode)
{
    struct Case {
        const char* script;
        int result;
    };
    // A child killed by a signal makes run_silently return 1, not -1. Nothing the script prints
    // reaches either of the caller's streams.
    const Case cases[] = {{"echo out; echo err >&2; cat; exit 3", 3}, {"kill -9 $$", 1}};
    for (const Case& c : cases) {
        const Outcome got = forked([&] { return run_silently("/bin/sh", "-c", c.script, nullptr); });
        EXPECT_EQ(got.result, c.result) << c.script;
        EXPECT_EQ(got.err + got.out, "") << c.script;
    }
    // A program that cannot be executed yields 255, as it does for run_utility.
    EXPECT_EQ(forked([] { return run_silently("/nonexistent/prog", nullptr); }).result, 255);
}

TEST(SpawnAndWait, ReturnsTheRawWaitStatus)
{
    struct Case {
        const char* path;
        const char* script;
        int status;
    };
    // The raw wait status is the exit code shifted left by 8 (exit 3 gives 768), or the bare
    // signal number for a kill (9). A failed exec shows as exit 255.
    const Case cases[] = {
        {"/bin/sh", "exit 3", 3 << 8},
        {"/bin/sh", "kill -9 $$", 9},
        {"/nonexistent/prog", "", 255 << 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spawn_and_wait(c.path, shArgv(c.script)), c.status) << c.path << " " << c.script;
}

class UtilExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::writeFile(dir_.file("in"), "abc");
        // Both descriptors are close-on-exec, so the "abc" that shows up in output() proves
        // util_exec put them on the program's own standard input and output.
        in_ = open(dir_.file("in").c_str(), O_RDONLY | O_CLOEXEC);
        out_ = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    }
    void TearDown() override
    {
        close(in_);
        close(out_);
    }

    std::string output() const { return testsupport::readFile(dir_.file("out")); }

    testsupport::ScratchDir dir_;
    int in_ = -1;
    int out_ = -1;
};

TEST_F(UtilExec, RunsOnTheGivenDescriptorsAndRelaysStandardError)
{
    // The script copies the input file to the output file and warns on stderr. The warning is
    // relayed to both of the caller's streams, and exit 2 is returned.
    const Outcome got =
        forked([&] { return util_exec(in_, out_, "/bin/sh", shArgv("cat; echo 'a warning' >&2; exit 2")); });
    EXPECT_EQ(got.result, 2);
    EXPECT_EQ(output(), "abc");
    EXPECT_EQ(got.err, "a warning\n");
    EXPECT_EQ(got.out, "a warning\n");
}

TEST_F(UtilExec, RefusesTheCallersOwnStandardStreams)
{
    // Descriptor 0 given as input, or 1 given as output, is refused with -1 and the same refusal
    // text on both streams.
    for (const auto& [fdIn, fdOut] : {std::pair{0, out_}, std::pair{in_, 1}}) {
        const Outcome got = forked([&] { return util_exec(fdIn, fdOut, "/bin/true", shArgv("")); });
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.err, msg::utilFdsRefused);
        EXPECT_EQ(got.out, msg::utilFdsRefused);
    }
}

TEST_F(UtilExec, ReportsAProgramThatCannotStartOrWasKilled)
{
    // The pointer 8 lies in the unmapped first page, so exec fails with EFAULT, reported as "Bad
    // address" with the null-pointer hint.
    char* badVector[] = {const_cast<char*>("true"), reinterpret_cast<char*>(8), nullptr};
    const std::string execFailed = msg::utilExecFailed;
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::string report;
    };
    const Case cases[] = {
        {"missing", [&] { return util_exec(in_, out_, "/nonexistent/prog", shArgv("")); }, 255,
         execFailed + "No such file or directory" + msg::utilExecEnd},
        {"bad vector", [&] { return util_exec(in_, out_, "/bin/true", badVector); }, 255,
         execFailed + "Bad address" + msg::utilExecNullHint},
    };
    for (const Case& c : cases) {
        const Outcome got = forked(c.call);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.err, c.report) << c.name;
        EXPECT_EQ(got.out, c.report) << c.name;
    }

    // A killed child gives -1 and a report with its pid and signal number. The pid is read back
    // from the report itself, since it cannot be known beforehand.
    const Outcome killed = forked([&] { return util_exec(in_, out_, "/bin/sh", shArgv("kill -9 $$")); });
    int pid = 0;
    std::sscanf(killed.err.c_str(), "The child process with pid %d", &pid);
    EXPECT_EQ(killed.result, -1);
    EXPECT_EQ(killed.err, formatText(msg::utilKilled, pid, 9));
}

} // namespace
