// vnt-pc-remote started into the background, as a service manager with
// Type=forking starts it: the starting process exits 0 only once the daemon
// serves, a start that fails says why on standard error, exits with its
// status and leaves nothing running, a second start leaves the running
// daemon's pid file alone, and the daemon stopped through its pid file takes
// the file away.
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

// What starting the daemon gave: the starting process's status and what it
// (or the daemon on its behalf) wrote to standard error.
struct Start {
    int status = -1;
    std::string err;
};

// Runs kDaemon with args and returns once the starting process has ended;
// prepare runs in the child before the exec. Standard error is a pipe read
// only then, without waiting for its end: a daemon that runs keeps it open,
// and whatever the start says is said before the starting process exits.
Start startDaemon(const std::vector<std::string>& args, void (*prepare)() = nullptr)
{
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t starter = fork();
    if (starter == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        if (prepare)
            prepare();
        std::vector<std::string> all = {kDaemon};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(err[1]);
    int status = 0;
    EXPECT_EQ(waitpid(starter, &status, 0), starter);
    Start start;
    start.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t got; (got = read(err[0], chunk, sizeof chunk)) > 0;)
        start.err.append(chunk, static_cast<size_t>(got));
    close(err[0]);
    return start;
}

std::string inet(int port)
{
    return "inet:" + std::to_string(port) + "@127.0.0.1";
}

// Whether process pid (no child of the test) ends within limit. libmilter
// notices a stop between waits of five seconds for a connection.
bool ends(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd ended{fd, POLLIN, 0};
    const int ready = poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    close(fd);
    return ready == 1;
}

// A child of the starting process that fails after the fork: its pid file
// cannot grow.
void noFileGrowth()
{
    signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
}

// A child of the starting process killed before it says it runs: the
// signal that an oversized write brings ends it before its pid is written.
void killedByFileGrowth()
{
    signal(SIGXFSZ, SIG_DFL);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &none);
}

TEST(BackgroundStart, FailureIsReportedByTheStartingProcessAndLeavesNothingRunning)
{
    ASSERT_TRUE(testsupport::inSandbox());
    testsupport::ScratchDir dir;
    const std::string pidfile = dir.file("milter.pid");
    struct Case {
        std::vector<std::string> options;
        void (*prepare)();
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"-u", "nosuchuser"}, nullptr, 69, "Unable to get user 'nosuchuser' passwd record"},
        {{"-u", "popuser", "-g", "nosuchgroup"}, nullptr, 69, "Unable to get group 'nosuchgroup' record"},
        {{"-u", "popuser"}, noFileGrowth, 69, "Cannot create pidfile: " + std::string(std::strerror(EFBIG)) + "\n"},
        {{"-u", "popuser"}, killedByFileGrowth, 69, "Cannot daemonize\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testsupport::writeFile(pidfile, "4711");
        const int port = freePort();
        std::vector<std::string> args = {"-p", inet(port), "-P", pidfile};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Start start = startDaemon(args, c.prepare);
        EXPECT_EQ(start.status, c.status) << start.err;
        EXPECT_NE(start.err.find(c.message), std::string::npos) << start.err;
        EXPECT_FALSE(testsupport::portAccepts(port)) << "a daemon runs after a failed start";
        EXPECT_EQ(testsupport::readFile(pidfile), "4711");
    }
}

// Bound as root, a port below 1024 serves a daemon that runs as popuser. A
// second start, on the same port or on another, fails and leaves the pid
// file naming the first, which stops through it and then takes the file
// away: removed from a folder popuser may write to, emptied in one only root
// may write to.
TEST(BackgroundStart, SecondStartFailsAndTheFirstStopsThroughItsPidFile)
{
    ASSERT_TRUE(testsupport::inSandbox());
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    testsupport::ScratchDir dir;
    chmod(dir.path().c_str(), 0755);
    struct Folder {
        const char* what;
        uid_t owner;
        bool removed;
    };
    const Folder folders[] = {{"popuser's folder", pop->pw_uid, true}, {"root's folder", 0, false}};
    for (const Folder& folder : folders) {
        SCOPED_TRACE(folder.what);
        const std::string run = dir.file(folder.owner == 0 ? "root" : "pop");
        fs::create_directory(run);
        chmod(run.c_str(), 0755);
        ASSERT_EQ(chown(run.c_str(), folder.owner, static_cast<gid_t>(-1)), 0);
        const std::string pidfile = run + "/milter.pid";
        const int port = testsupport::freePrivilegedPort();
        ASSERT_NE(port, 0);

        const Start first = startDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(port)});
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.err, "");
        EXPECT_TRUE(testsupport::portAccepts(port));
        const std::string pid = testsupport::readFile(pidfile);
        ASSERT_FALSE(pid.empty());
        const std::string status = testsupport::readFile("/proc/" + pid + "/status");
        EXPECT_NE(status.find("Uid:\t" + std::to_string(pop->pw_uid)), std::string::npos) << status;

        const int other = freePort();
        const Start sameFile = startDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(other)});
        EXPECT_EQ(sameFile.status, 69);
        EXPECT_EQ(sameFile.err, "Cannot create pidfile: vnt-pc-remote already runs with pid " + pid + "\n");
        EXPECT_FALSE(testsupport::portAccepts(other));
        const Start samePort = startDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(port)});
        EXPECT_EQ(samePort.status, 70);
        EXPECT_EQ(samePort.err, "smfi_opensocket failed: " + std::string(std::strerror(EADDRINUSE)) + "\n");
        EXPECT_EQ(testsupport::readFile(pidfile), pid);

        const testsupport::RunResult stop =
            testsupport::run({"/bin/sh", "-c", "kill -TERM $(cat \"$1\")", "sh", pidfile});
        EXPECT_EQ(stop.exitCode, 0) << stop.err;
        ASSERT_TRUE(ends(std::stoi(pid))) << "the daemon did not stop";
        EXPECT_FALSE(testsupport::portAccepts(port));
        EXPECT_EQ(fs::exists(pidfile), !folder.removed);
        if (!folder.removed) {
            EXPECT_EQ(testsupport::readFile(pidfile), "") << "a stopped daemon's pid stays behind";
        }
    }
}

} // namespace
} // namespace miltere2e
