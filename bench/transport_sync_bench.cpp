// Cost of transport-sync rebuilding the transports of 1,000 domains: the
// number of master.cf writes, postmap runs and postconf runs of one run
// (target: one master.cf write, one postmap run, one config_directory
// query), and, in alternating rounds, its wall time and its own share (the
// run less its postconf runs: parse, write and postmap -r) against one
// postmap -r of as many records (target: own share at most 2 times). The
// restart is excluded: the service script is a stub that fails at once, and
// its own run time is taken off. Root in the test sandbox only
// (run-transport-sync-bench).
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kProgram[] = "/opt/vnt/admin/sbin/transport-sync";
constexpr char kServiceScript[] = "/opt/vnt/admin/sbin/vantorrc";
constexpr char kPostmap[] = "/usr/sbin/postmap";
constexpr char kPostconf[] = "/usr/sbin/postconf";
constexpr char kMainCf[] = "/etc/postfix/main.cf";
constexpr char kMasterCf[] = "/etc/postfix/master.cf";
constexpr int kDomains = 1000;
constexpr int kRounds = 9;
constexpr double kTarget = 2.0;

std::string scratch(const std::string& name)
{
    return std::string(std::getenv("VNT_SANDBOX")) + "/" + name;
}

// A domain-name run gives every domain a service of its own; a domain-ip
// run shares a few addresses among all of them, as hosts usually do.
struct Kind {
    const char* type;
    int addresses;
};

// Domain n's address, one of count.
std::string address(int n, int count)
{
    const int i = n % count;
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string document(int addresses)
{
    std::string text = R"({"domains": [)";
    for (int n = 0; n < kDomains; ++n)
        text += std::string(n ? ",\n" : "\n") + R"({"domain": "d)" + std::to_string(n) + R"(.example", "ip4_addr": ")" +
                address(n, addresses) + R"(", "ip6_addr": ""})";
    return text + "]}";
}

// As many records as transport-sync puts into its map, as postmap's source.
void writeRecords(const std::string& path)
{
    std::ofstream out(path, std::ios::trunc);
    for (int n = 0; n < kDomains; ++n)
        out << "@d" << n << ".example vantor-d" << n << ".example-" << address(n, kDomains) << "-:\n";
}

// Runs argv with input on standard input and output dropped; its exit
// status, or -1.
int runQuiet(const std::vector<std::string>& argv, const std::string& input)
{
    const std::string inputFile = scratch("bench-input");
    std::ofstream(inputFile, std::ios::trunc) << input;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(inputFile.c_str(), "r", stdin) || !std::freopen("/dev/null", "w", stdout))
            _exit(127);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Postfix's tools read a main.cf changed within the last two whole seconds
// again and again, 0.3 s apart, until it has aged that long. Between two runs
// on a real host the files are old; the files of the previous command are
// aged here, so that no command pays for the one before it.
void ageConfiguration()
{
    const timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    for (const char* path : {kMainCf, kMasterCf})
        utimensat(AT_FDCWD, path, old, 0);
}

// Wall time of one run that ends with status expected, in milliseconds, with
// the configuration aged first; negative on failure.
double timeRun(const std::vector<std::string>& argv, const std::string& input, int expected = 0)
{
    ageConfiguration();
    const auto start = std::chrono::steady_clock::now();
    if (runQuiet(argv, input) != expected) {
        std::fprintf(stderr, "transport_sync_bench: %s failed\n", argv[0].c_str());
        return -1;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The machine's other work shows up as a few slow rounds.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What one run of transport-sync started and wrote, and where its time went.
struct Run {
    double wall = 0;     // ms, the restart stub included
    double postconf = 0; // ms in postconf runs
    double postmap = 0;  // ms in postmap runs
    long postmapRuns = 0;
    long postconfQueries = 0; // postconf -h
    long postconfChanges = 0; // postconf -e and -X
    int masterCfWrites = 0;
};

std::string toolLog()
{
    return scratch("tools.log");
}

// In place of postmap and postconf during a traced run, this program runs
// the real one and logs "<tool> <first argument> <milliseconds>".
int timeTool(const std::string& tool, char** argv)
{
    const std::string real = scratch(tool + ".real");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(real.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 127;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (FILE* log = std::fopen(toolLog().c_str(), "a")) {
        std::fprintf(log, "%s %s %.3f\n", tool.c_str(), argv[1] ? argv[1] : "", ms);
        std::fclose(log);
    }
    if (WIFSIGNALED(status))
        kill(getpid(), WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

// This program's own path.
std::string self()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Binds this program over tool, and the real tool where timeTool finds it;
// in the caller's own mount namespace only.
bool wrapTool(const char* tool, const std::string& name)
{
    const std::string real = scratch(name + ".real");
    std::ofstream(real, std::ios::trunc).close();
    return mount(tool, real.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(self().c_str(), tool, nullptr, MS_BIND, nullptr) == 0;
}

// One run of transport-sync with the configuration aged first, postmap and
// postconf timed (in a mount namespace of its own, so that the other
// commands see the real programs) and master.cf's renames counted.
bool traceRun(const char* type, const std::string& input, Run& run)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, "/etc/postfix", IN_MOVED_TO) < 0)
        return false;
    std::remove(toolLog().c_str());
    const std::string wallFile = scratch("wall.ms");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !wrapTool(kPostmap, "postmap") || !wrapTool(kPostconf, "postconf"))
            _exit(90);
        const double wall = timeRun({kProgram, "-t", type}, input);
        std::ofstream(wallFile, std::ios::trunc) << wall << "\n";
        _exit(wall < 0 ? 1 : 0);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "transport_sync_bench: traced run: status %d\n", status);
        return false;
    }

    run = Run();
    std::ifstream(wallFile) >> run.wall;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && std::strcmp(event->name, "master.cf") == 0)
                ++run.masterCfWrites;
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    std::ifstream log(toolLog());
    std::string tool, option;
    for (double ms; log >> tool >> option >> ms;) {
        if (tool == "postmap") {
            ++run.postmapRuns;
            run.postmap += ms;
        } else {
            ++(option == "-h" ? run.postconfQueries : run.postconfChanges);
            run.postconf += ms;
        }
    }
    return run.wall > 0;
}

} // namespace

int main(int, char** argv)
{
    const std::string self = argv[0];
    for (const char* tool : {"postmap", "postconf"})
        if (self.ends_with(std::string("/") + tool))
            return timeTool(tool, argv);

    if (std::getenv("VNT_SANDBOX") == nullptr || geteuid() != 0) {
        std::fprintf(stderr,
                     "transport_sync_bench: run it as root in the test sandbox "
                     "(bench/run-transport-sync-bench)\n");
        return 1;
    }
    // The restart is not part of what is measured: a stub that fails at once
    // keeps transport-sync from waiting for a Postfix that is not running.
    std::ofstream(kServiceScript, std::ios::trunc) << "#!/bin/sh\nexit 1\n";
    chmod(kServiceScript, 0755);

    const std::string records = scratch("bench_map");
    writeRecords(records);
    const std::vector<std::string> postmap = {kPostmap, "-r", "hash:" + records};
    std::vector<double> stubTimes;
    for (int i = 0; i < kRounds; ++i)
        stubTimes.push_back(timeRun({kServiceScript, "postfix", "restart"}, "", 1));
    const double stub = median(stubTimes);
    if (stub < 0)
        return 1;

    for (const Kind& kind : {Kind{"domain-name", 1000}, Kind{"domain-ip", 4}}) {
        const std::string input = document(kind.addresses);
        // The first run builds the services; the rounds replace them.
        Run run;
        if (!traceRun(kind.type, input, run)) {
            std::fprintf(stderr, "transport_sync_bench: transport-sync -t %s failed\n", kind.type);
            return 1;
        }
        // transport-sync and postmap -r in turn, so that a change in the
        // machine's speed reaches both alike; the ratios are taken round by
        // round. Its own share is the run less its postconf runs: parse,
        // write and its postmap -r.
        std::vector<double> walls, postconfs, postmaps, inProcess, alone, whole, own;
        for (int i = 0; i < kRounds; ++i) {
            const double map = timeRun(postmap, "");
            if (!traceRun(kind.type, input, run) || map <= 0)
                return 1;
            const double wall = run.wall - stub;
            walls.push_back(wall);
            postconfs.push_back(run.postconf);
            postmaps.push_back(run.postmap);
            inProcess.push_back(wall - run.postconf - run.postmap);
            alone.push_back(map);
            whole.push_back(wall / map);
            own.push_back((wall - run.postconf) / map);
        }
        const double ownRatio = median(own);
        std::printf("\ntransport-sync -t %s, %d domains on %d services (medians of %d rounds):\n", kind.type, kDomains,
                    std::min(kind.addresses, kDomains), kRounds);
        std::printf("  master.cf writes:         %d (target 1) %s\n", run.masterCfWrites,
                    run.masterCfWrites == 1 ? "ok" : "ABOVE TARGET");
        std::printf("  postmap runs:             %ld (target 1) %s\n", run.postmapRuns,
                    run.postmapRuns == 1 ? "ok" : "ABOVE TARGET");
        std::printf("  postconf queries:         %ld (target 1) %s\n", run.postconfQueries,
                    run.postconfQueries == 1 ? "ok" : "ABOVE TARGET");
        std::printf("  postconf changes:         %ld\n", run.postconfChanges);
        std::printf("  postmap -r of %d records alone: %.1f ms\n", kDomains, median(alone));
        std::printf("  wall time, restart excluded: %.1f ms; / postmap -r: %.2f\n", median(walls), median(whole));
        std::printf("    in postconf: %.1f ms; in its postmap: %.1f ms; in transport-sync itself: %.1f ms\n",
                    median(postconfs), median(postmaps), median(inProcess));
        std::printf("  own share (parse, write and postmap -r) / postmap -r (target <= %.1f): %.2f %s\n", kTarget,
                    ownRatio, ownRatio <= kTarget ? "ok" : "ABOVE TARGET");
    }
    return 0;
}
