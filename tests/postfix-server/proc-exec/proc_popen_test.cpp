// popen_exec, popen_exec_report and write_to_command with real shell
// commands: output across the buffer's growth steps, killed commands, and a
// reader that leaves early (head -c1), a failure, with SIGPIPE at its default action.
#include "postfix-server/proc-exec/proc_exec.h"

#include "postfix-server/proc-exec/proc_messages.h"
#include "proc_test_util.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

namespace msg = vantor::proc_msg;
using proctest::printed;
using testsupport::formatText;

// The sizes 4096 and 4097 sit on either side of a 4096-byte boundary, and 20000 spans several of
// them. The exit code 1 must still come back after that much output.
TEST(PopenExec, CollectsTheOutputAndTheExitCode)
{
    struct Case {
        std::string command;
        std::string out;
        int result;
    };
    // A command killed by a signal has no exit code, so -1 is expected, yet the text it printed
    // before dying is still returned.
    const Case cases[] = {
        {"printf abc; exit 2", "abc", 2},
        {"exit 0", "", 0},
        {"head -c 4096 /dev/zero | tr '\\0' x", std::string(4096, 'x'), 0},
        {"head -c 4097 /dev/zero | tr '\\0' x", std::string(4097, 'x'), 0},
        {"head -c 20000 /dev/zero | tr '\\0' x; exit 1", std::string(20000, 'x'), 1},
        {"printf part; kill -9 $$", "part", -1},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        // errno is cleared first so a stale value cannot pass the ECANCELED check. It is copied
        // right after the call, before any other call can change it.
        errno = 0;
        const int result = popen_exec(&out, c.command.c_str());
        const int err = errno;
        // Text frees the malloc'ed buffer when the iteration ends. str turns a null buffer into
        // "<null>", so a missing result shows up in the failure message instead of crashing the
        // comparison.
        const proctest::Text owned(out);
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(proctest::str(owned), c.out) << c.command;
        if (c.result == -1) {
            EXPECT_EQ(err, ECANCELED) << "a killed command leaves a cause to report";
        }
    }
}

TEST(PopenExecReport, ReportsFailuresWithTheOutput)
{
    struct Case {
        const char* command;
        int result;
        std::string report;
    };
    // A zero result prints nothing. A nonzero exit code prints that code with the captured output,
    // or the no-output text when there was none. A killed command prints the failure text followed
    // by the ECANCELED system error line.
    const Case cases[] = {
        {"echo fine", 0, ""},
        {"printf abc; exit 2", 2, printed(formatText(msg::popenReportCode, 2, "abc"))},
        {"exit 3", 3, printed(formatText(msg::popenReportCode, 3, msg::popenReportNoOutput))},
        {"kill -9 $$", -1, printed(formatText(msg::popenReportFailed, std::strerror(ECANCELED)), ECANCELED)},
    };
    for (const Case& c : cases) {
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            const int result = popen_exec_report(c.command);
            // stdout is flushed before the marker goes to stderr, so the report is out on both
            // streams before "=result" is appended.
            std::fflush(stdout);
            std::fprintf(stderr, "=%d", result);
        });
        // The report appears on both streams: stderr holds it followed by the "=result" marker,
        // and stdout holds it alone.
        EXPECT_EQ(run.err, c.report + "=" + std::to_string(c.result)) << c.command;
        EXPECT_EQ(run.out, c.report) << c.command;
    }
}

TEST(WriteToCommand, FeedsTheTextAndReturnsTheExitCode)
{
    testsupport::ScratchDir dir;
    const std::string file = dir.file("fed");
    // 300000 bytes is well above a default 64 KiB Linux pipe buffer. The writer must therefore
    // loop, and the readers that leave early close the pipe while text is still unwritten.
    const std::string big(300000, 'y');
    struct Case {
        std::string command;
        std::string text;
        int result;
        std::string fed;       // what the file holds afterwards
        bool cutShort = false; // the text did not all reach the command
    };
    const Case cases[] = {
        {"cat > " + file, big, 0, big},
        {"cat > " + file, "", 0, ""},
        {"cat > " + file + "; exit 4", "some text\n", 4, "some text\n"},
        // Readers that go away early: the writer sees EPIPE, and what never
        // reached the command fails the call whatever its exit code.
        {"head -c1 > " + file, big, -1, "y", true},
        {"head -c1 > " + file + "; exit 3", big, -1, "y", true},
        {"kill -9 $$", big, -1, "", true},
    };
    for (const Case& c : cases) {
        // The file is emptied before each case so that fed compares only what this command wrote;
        // after kill -9 it stays empty.
        testsupport::writeFile(file, "");
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            const int result = write_to_command(c.command.c_str(), c.text.c_str());
            // The child's pending and blocked SIGPIPE state is printed after the call. Both 0
            // means write_to_command left no SIGPIPE queued and did not leave the signal blocked
            // on return.
            sigset_t pending, mask;
            sigpending(&pending);
            sigprocmask(SIG_BLOCK, nullptr, &mask);
            std::fflush(stdout);
            std::printf("=%d pending=%d blocked=%d\n", result, sigismember(&pending, SIGPIPE),
                        sigismember(&mask, SIGPIPE));
        });
        // How much went into the pipe before the reader left varies.
        std::string report;
        // The short-write report carries byte counts that depend on timing. They are parsed back
        // with the message's own format, checked to be below the text's size, and then used to
        // rebuild the exact expected report with EPIPE attached.
        if (c.cutShort) {
            unsigned long written = 0, total = 0;
            ASSERT_EQ(std::sscanf(run.err.c_str(), msg::writeShort, &written, &total), 2) << run.err;
            EXPECT_LT(written, total) << c.command;
            EXPECT_EQ(total, c.text.size()) << c.command;
            report = printed(formatText(msg::writeShort, written, total), EPIPE);
        }
        EXPECT_EQ(run.err, report) << c.command;
        // Because stdout was flushed first, any report printed there comes before "=result
        // pending=0 blocked=0".
        EXPECT_EQ(run.out, report + "=" + std::to_string(c.result) + " pending=0 blocked=0\n") << c.command;
        // head -c1 keeps exactly one byte, so the file holds a single y.
        EXPECT_EQ(testsupport::readFile(file), c.fed) << c.command;
    }
}

} // namespace
