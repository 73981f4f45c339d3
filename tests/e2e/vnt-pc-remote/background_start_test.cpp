// vnt-pc-remote started into the background, as a service manager with
// Type=forking starts it: the starting process exits 0 only once the daemon
// serves, a start that fails says why on standard error, exits with its
// status and leaves nothing running and no pid file it made, a second start
// (or one beside it, or one that finds the pid file locked by another
// process) leaves the running daemon's pid file alone, and the daemon
// stopped through its pid file takes the file away.
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>

#include "milter_fixture.h"
#include "runtime/unique_fd.h"

namespace miltere2e {
namespace {

// What starting the daemon gave: the starting process's status and what it
// (or the daemon on its behalf) wrote to standard error.
struct Start {
    int status = -1;
    std::string err;
};

// A starting process under way: its pid and the read end of its standard
// error.
struct Starting {
    pid_t pid = -1;
    int err = -1;
};

// Runs kDaemon with args; prepare runs in the child before the exec. With a
// gate (a pipe), the child execs only once the test has closed the gate's
// write end, so that several starts can be let go at one moment.
Starting launchDaemon(const std::vector<std::string>& args, void (*prepare)() = nullptr, const int* gate = nullptr)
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
        char none;
        if (gate && (close(gate[1]) != 0 || read(gate[0], &none, 1) != 0))
            _exit(126);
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
    return {starter, err[0]};
}

// Returns once the starting process has ended. Standard error is read only
// then, without waiting for its end: a daemon that runs keeps it open, and
// whatever the start says is said before the starting process exits.
Start finishStart(const Starting& starting)
{
    int status = 0;
    EXPECT_EQ(waitpid(starting.pid, &status, 0), starting.pid);
    Start start;
    start.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fcntl(starting.err, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t got; (got = read(starting.err, chunk, sizeof chunk)) > 0;)
        start.err.append(chunk, static_cast<size_t>(got));
    close(starting.err);
    return start;
}

Start startDaemon(const std::vector<std::string>& args, void (*prepare)() = nullptr)
{
    return finishStart(launchDaemon(args, prepare));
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

// A socket of the test's own listening on 127.0.0.1:port: the port in use
// for a daemon started on it.
int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testsupport::loopbackAddress(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// Every way a start can fail once the pid file is claimed, or just before:
// without a pid file before, none is left behind; over one left by an
// earlier daemon, that one stays as it was. The folder is root's alone, as
// /run is, where the daemon's user could not remove the file.
TEST(BackgroundStart, FailureIsReportedByTheStartingProcessAndLeavesNothingBehind)
{
    ASSERT_TRUE(testsupport::inSandbox());
    testsupport::ScratchDir dir;
    const std::string pidfile = dir.file("milter.pid");
    struct Case {
        std::vector<std::string> options;
        void (*prepare)();
        bool portInUse;
        int status;
        std::string message;
    };
    const std::string inUse = "smfi_opensocket failed: " + std::string(std::strerror(EADDRINUSE)) + "\n";
    const std::string tooLarge = "Cannot create pidfile: " + std::string(std::strerror(EFBIG)) + "\n";
    const Case cases[] = {
        {{"-u", "nosuchuser"}, nullptr, false, 69, "Unable to get user 'nosuchuser' passwd record"},
        {{"-u", "popuser", "-g", "nosuchgroup"}, nullptr, false, 69, "Unable to get group 'nosuchgroup' record"},
        {{"-u", "popuser"}, nullptr, true, 70, inUse},
        {{"-u", "popuser"}, noFileGrowth, false, 69, tooLarge},
        {{"-u", "popuser"}, killedByFileGrowth, false, 69, "Cannot daemonize\n"},
    };
    for (const Case& c : cases) {
        for (const bool before : {false, true}) {
            SCOPED_TRACE(c.message + (before ? " over an earlier pid file" : " without a pid file"));
            fs::remove(pidfile);
            if (before) {
                testsupport::writeFile(pidfile, "4711");
            }
            const int port = freePort();
            vantor::UniqueFd taken(c.portInUse ? listenOn(port) : -1);
            std::vector<std::string> args = {"-p", inet(port), "-P", pidfile};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const Start start = startDaemon(args, c.prepare);
            EXPECT_EQ(start.status, c.status) << start.err;
            EXPECT_NE(start.err.find(c.message), std::string::npos) << start.err;
            taken.closeQuietly();
            EXPECT_FALSE(testsupport::portAccepts(port)) << "a daemon runs after a failed start";
            ASSERT_EQ(fs::exists(pidfile), before)
                << (before ? "the start removed a pid file it found" : "the start left a pid file behind");
            if (before) {
                EXPECT_EQ(testsupport::readFile(pidfile), "4711");
            }
        }
    }
}

// A process that is not vnt-pc-remote holding a lock on the pid file: a
// reader (nobody) who opened it while it was readable to all. flock needs
// only a descriptor open for reading, and so does a read lock of fcntl.
enum class LockKind { flockShared, flockExclusive, openFileRead, processRead };

class ForeignLock {
public:
    ForeignLock(const std::string& path, LockKind kind)
    {
        int report[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        int go[2];
        EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(go[1]);
            char held = 'n';
            const int fd = setgid(testsupport::NOBODY) == 0 && setuid(testsupport::NOBODY) == 0
                               ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                               : -1;
            if (fd >= 0 && lock(fd, kind))
                held = 'y';
            (void)!write(report[1], &held, 1);
            // Until the test lets go, or ends.
            (void)!read(go[0], &held, 1);
            _exit(0);
        }
        close(report[1]);
        close(go[0]);
        go_ = go[1];
        pollfd ready{report[0], POLLIN, 0};
        char held = 0;
        held_ = poll(&ready, 1, 60 * 1000) == 1 && read(report[0], &held, 1) == 1 && held == 'y';
        close(report[0]);
    }
    ~ForeignLock() { release(); }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void release()
    {
        if (pid_ <= 0)
            return;
        close(go_);
        EXPECT_TRUE(testsupport::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }));
        pid_ = -1;
    }

private:
    static bool lock(int fd, LockKind kind)
    {
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        switch (kind) {
        case LockKind::flockShared:
            return flock(fd, LOCK_SH | LOCK_NB) == 0;
        case LockKind::flockExclusive:
            return flock(fd, LOCK_EX | LOCK_NB) == 0;
        case LockKind::openFileRead:
            return fcntl(fd, F_OFD_SETLK, &shared) == 0;
        case LockKind::processRead:
            return fcntl(fd, F_SETLK, &shared) == 0;
        }
        return false;
    }

    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

// The pid of a process that has ended.
pid_t endedPid()
{
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    EXPECT_EQ(waitpid(ended, nullptr, 0), ended);
    return ended;
}

const std::string kLockedByAnother =
    "Cannot create pidfile: the file is locked by another process and names no running vnt-pc-remote\n";

std::string runsAlready(const std::string& pid)
{
    return "Cannot create pidfile: vnt-pc-remote already runs with pid " + pid + "\n";
}

// A lock on the pid file that no running vnt-pc-remote holds keeps the
// daemon from starting, whatever the file names, even the pid of the
// holder itself: a start that went on without the lock would let the next
// one run beside it. Once the holder has let go, one daemon starts and a
// second is refused beside it.
TEST(BackgroundStart, PidFileLockedByAnotherProcessKeepsTheDaemonFromStarting)
{
    ASSERT_TRUE(testsupport::inSandbox());
    testsupport::ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string pidfile = dir.file("milter.pid");
    enum class Recorded { nothing, endedProcess, holder };
    struct Case {
        const char* what;
        LockKind kind;
        Recorded recorded;
    };
    const Case cases[] = {
        {"flock shared, the file empty", LockKind::flockShared, Recorded::nothing},
        {"flock exclusive, the pid of an ended process", LockKind::flockExclusive, Recorded::endedProcess},
        {"read lock of the open file, the holder's pid", LockKind::openFileRead, Recorded::holder},
        {"read lock of the process, the pid of an ended process", LockKind::processRead, Recorded::endedProcess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(pidfile);
        testsupport::writeFile(pidfile, "");
        ASSERT_EQ(chmod(pidfile.c_str(), 0644), 0);
        ForeignLock holder(pidfile, c.kind);
        ASSERT_TRUE(holder.held());
        const std::string recorded = c.recorded == Recorded::holder         ? std::to_string(holder.pid())
                                     : c.recorded == Recorded::endedProcess ? std::to_string(endedPid())
                                                                            : "";
        testsupport::writeFile(pidfile, recorded);

        const int refusedPort = freePort();
        const Start refused = startDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(refusedPort)});
        EXPECT_EQ(refused.status, 69);
        EXPECT_EQ(refused.err, kLockedByAnother);
        EXPECT_EQ(testsupport::readFile(pidfile), recorded);
        EXPECT_FALSE(testsupport::portAccepts(refusedPort)) << "a daemon runs without the lock";

        holder.release();
        const int firstPort = freePort();
        const Start first = startDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(firstPort)});
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string pid = testsupport::readFile(pidfile);
        const int secondPort = freePort();
        const Start second = startDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(secondPort)});
        EXPECT_EQ(second.status, 69);
        EXPECT_EQ(second.err, runsAlready(pid));
        EXPECT_TRUE(testsupport::portAccepts(firstPort));
        EXPECT_FALSE(testsupport::portAccepts(secondPort)) << "a second daemon runs beside the first";
        EXPECT_FALSE(testsupport::portAccepts(refusedPort)) << "a second daemon runs beside the first";
        EXPECT_EQ(testsupport::readFile(pidfile), pid);

        ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
        ASSERT_TRUE(ends(std::stoi(pid))) << "the daemon did not stop";
    }
}

// Starts let go at one moment on one pid file, none there before, as a
// service manager and an administrator by hand might: exactly one runs and
// serves, every other is refused and serves nothing.
TEST(BackgroundStart, OfStartsAtOneMomentExactlyOneRuns)
{
    ASSERT_TRUE(testsupport::inSandbox());
    testsupport::ScratchDir dir;
    const std::string pidfile = dir.file("milter.pid");
    constexpr int kStarts = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(pidfile);
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        std::vector<int> ports;
        std::vector<Starting> starting;
        for (int i = 0; i < kStarts; ++i) {
            ports.push_back(freePort());
            starting.push_back(launchDaemon({"-u", "popuser", "-P", pidfile, "-p", inet(ports.back())}, nullptr, gate));
        }
        close(gate[0]);
        close(gate[1]);
        std::vector<Start> starts;
        for (const Starting& s : starting)
            starts.push_back(finishStart(s));
        const std::string pid = testsupport::readFile(pidfile);
        int running = 0;
        for (int i = 0; i < kStarts; ++i) {
            if (starts[i].status == 0) {
                ++running;
                EXPECT_TRUE(testsupport::portAccepts(ports[i]));
                continue;
            }
            EXPECT_EQ(starts[i].status, 69) << starts[i].err;
            EXPECT_TRUE(starts[i].err == runsAlready(pid) || starts[i].err == kLockedByAnother) << starts[i].err;
            EXPECT_FALSE(testsupport::portAccepts(ports[i])) << "a refused start serves";
        }
        ASSERT_EQ(running, 1);
        ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
        ASSERT_TRUE(ends(std::stoi(pid))) << "the daemon did not stop";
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
