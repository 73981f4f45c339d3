// vnt-pc-remote's command line and start-up: refused options with their
// messages and statuses, the pid file in the background only, and the
// warning when it would run the handlers as root.
#include "milter_fixture.h"

namespace miltere2e {
namespace {

struct BadCall {
    std::vector<std::string> args;
    int status;
    std::string message;
};

TEST(CommandLine, RefusedCalls)
{
    const std::string usage = "Usage: " + kDaemon +
                              " -p socket-addr [-n] [-v] [-t timeout] [-s] [-b] [-P pidfile] "
                              "[-u user] [-g group]\n";
    const std::string inet = "inet:1@127.0.0.1";
    const BadCall calls[] = {
        {{}, 64, kDaemon + ": Missing required -p argument\n" + usage},
        {{"-h"}, 64, usage},
        {{"-x", "-p", inet}, 64, "invalid option -- 'x'\n" + usage},
        {{"-p", ""}, 64, "Illegal socket address: \n"},
        {{"-p", "unix:/run/milter.sock"}, 70, "Unsupported socket address type: unix or local\n"},
        {{"-p", "LOCAL:/run/milter.sock"}, 70, "Unsupported socket address type: unix or local\n"},
        // libmilter listens on a unix socket for these too. The unknown user
        // ends a run that took them before it could listen.
        {{"-n", "-u", "nosuchuser", "-p", "/run/milter.sock"}, 70, "Unsupported socket address type: unix or local\n"},
        {{"-n", "-u", "nosuchuser", "-p", ":/run/milter.sock"}, 70, "Unsupported socket address type: unix or local\n"},
        {{"-p", inet, "-t", ""}, 64, "Illegal timeout: \n"},
        {{"-p", inet, "-t", "5s"}, 64, "Illegal timeout: 5s\n"},
        {{"-p", inet, "-P", ""}, 64, "Empty pidfile path.\n"},
        {{"-n", "-p", inet, "-u", "nosuchuser"}, 69, "Unable to get user 'nosuchuser' passwd record"},
        {{"-n", "-p", inet, "-g", "nosuchgroup"}, 69, "Unable to get group 'nosuchgroup' record"},
    };
    for (const BadCall& call : calls) {
        std::vector<std::string> argv = {kDaemon};
        argv.insert(argv.end(), call.args.begin(), call.args.end());
        const testsupport::RunResult result = testsupport::run(argv);
        EXPECT_EQ(result.exitCode, call.status) << result.err;
        EXPECT_NE(result.err.find(call.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(CommandLine, PidFileOnlyInTheBackground)
{
    ASSERT_TRUE(testsupport::inSandbox());
    const std::string pidfile = testsupport::sandboxFile("milter.pid");
    fs::remove(pidfile);
    {
        const int port = freePort();
        Daemon foreground(port, {"-P", pidfile});
        EXPECT_FALSE(fs::exists(pidfile));
        kill(foreground.pid(), SIGKILL);
    }
    const int port = freePort();
    // The daemon keeps the standard descriptors it was given: /dev/null here,
    // so that nothing waits for them to close.
    const pid_t starter = fork();
    if (starter == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const std::string socket = "inet:" + std::to_string(port) + "@127.0.0.1";
        execl(kDaemon.c_str(), kDaemon.c_str(), "-u", "popuser", "-P", pidfile.c_str(), "-p", socket.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int started = -1;
    waitpid(starter, &started, 0);
    EXPECT_EQ(started, 0) << "the starting process returns once the daemon is in the background";
    ASSERT_TRUE(waitForPort(port));
    const std::string pid = testsupport::readFile(pidfile);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(pid.find('\n'), std::string::npos);
    // The daemon behind the pid serves as popuser.
    const std::string status = testsupport::readFile("/proc/" + pid + "/status");
    const passwd* pop = getpwnam("popuser");
    EXPECT_NE(status.find("Uid:\t" + std::to_string(pop->pw_uid)), std::string::npos) << status;
    kill(std::stoi(pid), SIGKILL);
}

TEST(CommandLine, WarnsWhenHandlersWouldRunAsRoot)
{
    ASSERT_TRUE(testsupport::inSandbox());
    const size_t mark = testsupport::syslogSize();
    Daemon root(freePort(), {"-g", "popuser"});
    // The socket listens before the warning is logged: wait for the line
    // before the daemon goes.
    const std::string since = testsupport::syslogSince(mark, {"Running as root"});
    kill(root.pid(), SIGKILL);
    EXPECT_NE(since.find("Running as root"), std::string::npos) << since;
}

} // namespace
} // namespace miltere2e
