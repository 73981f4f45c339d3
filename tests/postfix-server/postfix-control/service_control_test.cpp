// Service control against the sandbox's recording stand-in of the service
// script (and one made here for the registration tool), with Postfix's
// running state played by a process named master and its child named qmgr.
#include "postfix-server/postfix-control/service_control.h"

#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/eventually.h"
#include "support/run.h"
#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::secondsSince;
using testsupport::standinCalls;
using testsupport::writeFile;

namespace {

using Clock = std::chrono::steady_clock;
using Call = std::vector<std::string>;

// A process renamed to name that stays until killed; with a child name, it
// first starts a child renamed to that. Returns once both carry their names.
class NamedProcess {
public:
    explicit NamedProcess(const char* name, const char* childName = nullptr)
    {
        int ready[2];
        if (pipe(ready) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_NAME, name);
            if (childName != nullptr && fork() == 0) {
                prctl(PR_SET_NAME, childName);
                (void)!write(ready[1], "c", 1);
                for (;;)
                    pause();
            }
            (void)!write(ready[1], "p", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char mark;
        for (int wanted = childName != nullptr ? 2 : 1; wanted > 0; --wanted)
            if (read(ready[0], &mark, 1) != 1)
                break;
        close(ready[0]);
    }
    ~NamedProcess()
    {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        writeFile(testsupport::sandboxFile("calls.log"), "");
        writeFile(testsupport::sandboxFile("standins.ctl"), "");
        fs::remove(POSTFIX_MASTER_PID_FILE);
        fs::create_directories(fs::path(POSTFIX_MASTER_PID_FILE).parent_path());
    }
    void TearDown() override
    {
        if (testsupport::inSandbox())
            fs::remove(POSTFIX_MASTER_PID_FILE);
    }

    // Postfix writes its pid right-aligned in a padded field.
    static void writeMasterPid(pid_t pid)
    {
        char line[32];
        std::snprintf(line, sizeof line, "%10ld\n", static_cast<long>(pid));
        writeFile(POSTFIX_MASTER_PID_FILE, line);
    }
};

TEST_F(ServiceControlTest, EachFunctionRunsTheScriptWithItsServiceAndAction)
{
    const std::string script = "vantorrc";
    const std::vector<std::pair<std::function<int()>, Call>> cases = {
        {[] { return run_service_action_quiet("postfix", "status"); }, {script, "postfix", "status"}},
        {[] { return run_service_action("pc-remote", "reload"); }, {script, "pc-remote", "reload"}},
        {postfix_try_restart, {script, "postfix", "try-restart"}},
        {postfix_reload, {script, "postfix", "reload"}},
        {pc_remote_start, {script, "pc-remote", "start"}},
        {pc_remote_stop, {script, "pc-remote", "stop"}},
        {pc_remote_status, {script, "pc-remote", "status"}},
        {pc_remote_restart, {script, "pc-remote", "restart"}},
    };
    for (const auto& [run, call] : cases) {
        writeFile(testsupport::sandboxFile("calls.log"), "");
        EXPECT_EQ(run(), 0) << call[2];
        EXPECT_EQ(standinCalls(), std::vector<Call>{call});
    }
}

TEST_F(ServiceControlTest, RegistrationToolIsRunWithEnableOrDisable)
{
    const std::string tool = SERVICE_REGISTRATION_TOOL;
    writeFile(tool, "#!/bin/sh\nexec '" + testsupport::standinPath("standin") + "' '" + getenv("VNT_SANDBOX") +
                        "' korvane \"$@\"\n");
    chmod(tool.c_str(), 0755);
    testsupport::failStandin("korvane", 4, "--disable");
    EXPECT_EQ(enable_service("pc-remote"), 0);
    EXPECT_EQ(disable_service("postfix"), 4);
    const std::vector<Call> expected = {{"korvane", "--enable", "pc-remote"}, {"korvane", "--disable", "postfix"}};
    EXPECT_EQ(standinCalls(), expected);
    fs::remove(tool);
}

TEST_F(ServiceControlTest, ScriptStatusIsReturnedAndOnlyTheReportedFormPrints)
{
    testsupport::failStandin("vantorrc", 3);
    const testsupport::ForkedRun quiet = testsupport::run_forked([] {
        std::printf("%d\n", postfix_reload());
        std::printf("%d\n", run_service_action_quiet("postfix", "reload"));
    });
    EXPECT_EQ(quiet.out, "3\n3\n");
    EXPECT_EQ(quiet.err, "");

    const testsupport::ForkedRun reported =
        testsupport::run_forked([] { std::printf("%d\n", run_service_action("postfix", "reload")); });
    EXPECT_TRUE(reported.out.ends_with("3\n")) << reported.out;
    EXPECT_NE(reported.err.find(std::string(SERVICE_SCRIPT) + " execution failed:\nvantorrc: failing as told"),
              std::string::npos)
        << reported.err;

    // A script killed by a signal has no status: -1.
    const testsupport::ForkedRun killed =
        testsupport::run_with_standin(SERVICE_SCRIPT, "kill -9 $$", [] { std::printf("%d\n", postfix_try_restart()); });
    EXPECT_TRUE(killed.out.ends_with("\n-1\n")) << killed.out;
}

TEST_F(ServiceControlTest, MasterPidIsTheFirstNumberOfThePidFile)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"      1234\n", 1234}, {"\t 77", 77},         {"42 junk\n", 42}, {"", -1}, {"\n", -1},
        {"pid 12\n", -1},       {"99999999999\n", -1},
    };
    for (const auto& [text, pid] : cases) {
        writeFile(POSTFIX_MASTER_PID_FILE, text);
        EXPECT_EQ(read_postfix_master_pid(), pid) << "'" << text << "'";
    }
    fs::remove(POSTFIX_MASTER_PID_FILE);
    EXPECT_EQ(read_postfix_master_pid(), -1);
}

TEST_F(ServiceControlTest, PostfixRunsOnlyWhileTheMastersOwnQmgrExists)
{
    EXPECT_EQ(wait_postfix_running(0), 1); // no pid file
    {
        NamedProcess postfix("master", "qmgr");
        writeMasterPid(postfix.pid());
        EXPECT_EQ(wait_postfix_running(0), 0);

        // Another instance's queue manager, or a master without one.
        NamedProcess other("master", "qmgr");
        NamedProcess lonely("master", "pickup");
        writeMasterPid(lonely.pid());
        EXPECT_EQ(wait_postfix_running(0), 1);
        writeFile(POSTFIX_MASTER_PID_FILE, "not a pid\n");
        EXPECT_EQ(wait_postfix_running(0), 1);
        writeMasterPid(postfix.pid());
    }
    // The pid file outlived its master.
    EXPECT_EQ(wait_postfix_running(0), 1);
}

TEST_F(ServiceControlTest, WaitingChecksOnceASecondUntilQmgrAppears)
{
    NamedProcess master("master");
    writeMasterPid(master.pid());
    // The queue manager appears after 1.5 seconds and goes when the test
    // closes the pipe. The limit is far beyond that: the bound below then
    // tells a wait that ends at the check after it appeared from one that
    // sleeps out its limit, however slow the machine.
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(hold[1]);
        usleep(1500 * 1000);
        {
            NamedProcess late("master", "qmgr");
            writeMasterPid(late.pid());
            char mark;
            (void)!read(hold[0], &mark, 1);
        }
        _exit(0);
    }
    close(hold[0]);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(wait_postfix_running(60), 0);
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 1.5);
    EXPECT_LT(waited, 10.0);
    close(hold[1]);
    waitpid(starter, nullptr, 0);
}

TEST_F(ServiceControlTest, StartAndStopActOnlyWhenTheStateDiffers)
{
    // Running: start does nothing, stop runs the script.
    {
        NamedProcess postfix("master", "qmgr");
        writeMasterPid(postfix.pid());
        EXPECT_EQ(postfix_start(), 0);
        EXPECT_EQ(standinCalls(), std::vector<Call>{});
        EXPECT_EQ(postfix_stop(), 0);
        EXPECT_EQ(standinCalls(), (std::vector<Call>{{"vantorrc", "postfix", "stop"}}));
        // restart with Postfix up again at once.
        EXPECT_EQ(postfix_restart(), 0);
    }
    writeFile(testsupport::sandboxFile("calls.log"), "");
    fs::remove(POSTFIX_MASTER_PID_FILE);
    // Not running: stop does nothing; a failing start is returned at once.
    EXPECT_EQ(postfix_stop(), 0);
    EXPECT_EQ(standinCalls(), std::vector<Call>{});
    testsupport::failStandin("vantorrc", 7, "start");
    // Waiting for the queue manager would take five seconds.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(postfix_start(), 7);
    EXPECT_LT(secondsSince(start), 4.0);
    EXPECT_EQ(standinCalls(), (std::vector<Call>{{"vantorrc", "postfix", "start"}}));
}

TEST_F(ServiceControlTest, RestartThatNeverBringsQmgrUpGivesOneAfterFiveSeconds)
{
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(postfix_restart(), 1);
    const double waited = secondsSince(start);
    // Five checks a second apart; the upper bound leaves room for a slow
    // machine but not for a sixth to tenth check.
    EXPECT_GE(waited, 5.0);
    EXPECT_LT(waited, 9.5);
    EXPECT_EQ(standinCalls(), (std::vector<Call>{{"vantorrc", "postfix", "restart"}}));
}

TEST(PrintServiceState, WritesTheStateAndANewline)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        std::printf("%d", print_service_state(0));
        std::printf("%d", print_service_state(2));
    });
    EXPECT_EQ(run.out, "is running\n0is stopped\n0");
}

} // namespace
