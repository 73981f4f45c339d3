// Cost of transport-sync rebuilding the transports of 1,000 domains: the
// number of master.cf writes and postmap runs of one run (target: one of
// each), and its wall time against one postmap -r of as many records
// (target: at most 2 times), with Postfix's own postconf runs shown apart.
// The restart is excluded: the service script is a stub that fails at once,
// and its own run time is taken off. Root in the test sandbox only
// (run-transport-sync-bench).
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kProgram[] = "/opt/vnt/admin/sbin/transport-sync";
constexpr char kServiceScript[] = "/opt/vnt/admin/sbin/vantorrc";
constexpr char kPostmap[] = "/usr/sbin/postmap";
constexpr char kPostconf[] = "/usr/sbin/postconf";
constexpr int kDomains = 1000;
constexpr int kRuns = 7;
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

// Median wall time of kRuns runs that end with status expected, in
// milliseconds; negative on failure. Postfix's tools read a main.cf changed
// within the current second again and again until the second has passed;
// settled lets the files of the last run age as they would between two runs
// on a real host.
double timeRuns(const std::vector<std::string>& argv, const std::string& input, int expected = 0, bool settled = false)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        if (settled)
            usleep(1100 * 1000);
        const auto start = std::chrono::steady_clock::now();
        if (runQuiet(argv, input) != expected) {
            std::fprintf(stderr, "transport_sync_bench: %s failed\n", argv[0].c_str());
            return -1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The median: the machine's other work shows up as a few slow runs.
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

long lineCount(const std::string& path)
{
    std::ifstream file(path);
    long count = 0;
    for (std::string line; std::getline(file, line);)
        ++count;
    return count;
}

// One run with postmap wrapped by a counter, in a mount namespace of its own
// so the timed runs see the real program; master.cf's renames are watched.
bool countOneRun(const char* type, const std::string& input, long& postmapRuns, int& masterCfWrites)
{
    const std::string counter = scratch("postmap.count"), wrapper = scratch("postmap.counting");
    const std::string real = scratch("postmap.real");
    std::remove(counter.c_str());
    std::ofstream(wrapper, std::ios::trunc) << "#!/bin/sh\necho >>" << counter << "\nexec " << real << " \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    std::ofstream(real, std::ios::trunc).close();

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, "/etc/postfix", IN_MOVED_TO) < 0)
        return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(kPostmap, real.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(wrapper.c_str(), kPostmap, nullptr, MS_BIND, nullptr) != 0)
            _exit(90);
        _exit(runQuiet({kProgram, "-t", type}, input) == 0 ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;

    masterCfWrites = 0;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && std::strcmp(event->name, "master.cf") == 0)
                ++masterCfWrites;
            at += sizeof(inotify_event) + event->len;
        }
    close(watch);
    postmapRuns = lineCount(counter);
    return true;
}

} // namespace

int main()
{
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
    const double postmap = timeRuns({kPostmap, "-r", "hash:" + records}, "");
    const double stub = timeRuns({kServiceScript, "postfix", "restart"}, "", 1);
    if (postmap <= 0 || stub < 0)
        return 1;
    std::printf("postmap -r of %d records: %.1f ms (median of %d runs)\n", kDomains, postmap, kRuns);

    for (const Kind& kind : {Kind{"domain-name", 1000}, Kind{"domain-ip", 4}}) {
        const std::string input = document(kind.addresses);
        long postmapRuns = 0;
        int masterCfWrites = 0;
        if (!countOneRun(kind.type, input, postmapRuns, masterCfWrites)) {
            std::fprintf(stderr, "transport_sync_bench: the counted run failed\n");
            return 1;
        }
        const double sync = timeRuns({kProgram, "-t", kind.type}, input, 0, true) - stub;
        // Postfix's own share: the two config_directory queries and the two
        // removals of the bind addresses that every run makes, with
        // master.cf as the run leaves it.
        const double query = timeRuns({kPostconf, "-h", "config_directory"}, "", 0, true);
        const double removal = timeRuns({kPostconf, "-X", "smtp_bind_address"}, "", 0, true);
        if (sync < 0 || query < 0 || removal < 0)
            return 1;
        const double rest = sync - 2 * query - 2 * removal;
        std::printf("\ntransport-sync -t %s, %d domains on %d services:\n", kind.type, kDomains,
                    std::min(kind.addresses, kDomains));
        std::printf("  master.cf writes: %d (target 1) %s\n", masterCfWrites,
                    masterCfWrites == 1 ? "ok" : "ABOVE TARGET");
        std::printf("  postmap runs:     %ld (target 1) %s\n", postmapRuns, postmapRuns == 1 ? "ok" : "ABOVE TARGET");
        std::printf("  wall time, restart excluded: %.1f ms; / postmap -r (target <= %.1f): %.2f %s\n", sync, kTarget,
                    sync / postmap, sync / postmap <= kTarget ? "ok" : "ABOVE TARGET");
        std::printf("  of which postconf: 2 x %.1f ms (config_directory) + 2 x %.1f ms (-X)\n", query, removal);
        std::printf("  the rest (our parse, write and postmap -r): %.1f ms; / postmap -r: %.2f\n", rest,
                    rest / postmap);
    }
    return 0;
}
