// Cost of putting N records into one table through the map store, as a ratio
// of one direct "postmap -r -i" fed the same records, and the number of
// postmap processes each store call starts. Runs as root in the test sandbox
// (bench/run-map-store-bench): it takes lock files and bind-mounts a counting
// wrapper over postmap in a mount namespace of its own.
#include "mail/map_store.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

// environ is declared here so that posix_spawn in directPostmap can pass this process's
// environment on to postmap unchanged.
extern char** environ;

namespace {

namespace postfix = vantor::mail::postfix;

// The direct benchmark, the store benchmark and countProcesses all use this one table. Every
// iteration therefore writes the same N keys again, and postmap's -r replaces keys that are
// already present.
constexpr char kTable[] = "hash:/var/spool/postfix/vantor/bench";
// Largest store/direct time ratio that main reports as "ok". For example, 0.60 ms against 0.50 ms
// gives 1.20, which is still ok, while 1.21 prints ABOVE TARGET.
constexpr double kTarget = 1.2;
// Each entry is one benchmark argument, so times are keyed "direct/100", "store/100" and so on,
// and countProcesses reports one process count per entry.
constexpr int kSizes[] = {1, 100, 1000};

using Records = std::vector<std::pair<std::string, std::string>>;

Records makeRecords(int n)
{
    Records records;
    for (int i = 0; i < n; ++i) {
        const std::string address = "user" + std::to_string(i) + "@example.com";
        records.emplace_back(address, address);
    }
    return records;
}

void store(benchmark::State& state)
{
    // The records are built once, before the timed loop, so only the store calls are measured.
    const Records records = makeRecords(static_cast<int>(state.range(0)));
    for (auto _ : state)
        postfix::updateMapRecords(kTable, records.begin(), records.end());
}

// The floor: postmap started with posix_spawn and fed from one buffer.
bool directPostmap(const std::string& input)
{
    // Both ends are close-on-exec, so postmap does not inherit the write end, which would keep its
    // standard input from ever reaching end of file. The dup2 action gives postmap the read end as
    // fd 0 without that flag.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    char* const argv[] = {const_cast<char*>("postmap"), const_cast<char*>("-r"), const_cast<char*>("-i"),
                          const_cast<char*>(kTable), nullptr};
    pid_t pid;
    const bool started = posix_spawn(&pid, postfix::postmapPath, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its read end after the spawn. Closing in[1] after the single write is then
    // what gives postmap end of input.
    close(in[0]);
    // The whole buffer goes out in one write call, and a short write counts as failure.
    bool written = started && write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    int status = -1;
    // Success needs all four steps: the spawn, the reap of this pid, a full write, and a raw wait
    // status of 0. A death by signal therefore also fails.
    return started && waitpid(pid, &status, 0) == pid && written && status == 0;
}

void direct(benchmark::State& state)
{
    std::string input;
    for (const auto& [key, value] : makeRecords(static_cast<int>(state.range(0))))
        input += key + ' ' + value + '\n';
    for (auto _ : state)
        if (!directPostmap(input)) {
            // The error leaves no time for this benchmark in RatioReporter, so main skips this
            // size.
            state.SkipWithError("postmap failed");
            return;
        }
}

// postmap processes started by one store call of each size, counted by a
// wrapper over postmap in a child's own mount namespace; -1 when the wrapper
// cannot be set up.
std::map<int, int> countProcesses()
{
    // mkdtemp fills in the XXXXXX in place, and dir then names the new directory that holds the
    // three files below.
    char dir[] = "/tmp/map-store-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const std::string real = std::string(dir) + "/real", wrapper = std::string(dir) + "/wrapper",
                      counter = std::string(dir) + "/count";
    // An empty file to serve as the bind-mount target for the real postmap.
    std::ofstream(real).close();
    // The wrapper appends one line to counter on each run and then execs the real postmap bound at
    // real, so the line count is the number of postmap runs.
    std::ofstream(wrapper) << "#!/bin/sh\necho >>" << counter << "\nexec " << real << " \"$@\"\n";
    chmod(wrapper.c_str(), 0755);

    std::map<int, int> counts;
    int report[2];
    if (pipe(report) != 0)
        return {};
    // The work runs in a forked child, so its namespace and mounts end with it and the parent's
    // postmap is untouched. If fork fails, child is -1, the read loop is skipped and counts stays
    // empty.
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // Making / recursively private stops the bind mounts below from propagating out of this
        // namespace. The real postmap is bound onto real before the wrapper covers postmapPath; in
        // the other order, real would get the wrapper too.
        const bool mounted = unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             mount(postfix::postmapPath, real.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                             mount(wrapper.c_str(), postfix::postmapPath, nullptr, MS_BIND, nullptr) == 0;
        for (int n : kSizes) {
            // The count stays -1 when the mounts failed or the store call threw.
            int count = -1;
            try {
                if (mounted) {
                    // Truncating before each size makes each count cover only that size's store
                    // call.
                    std::ofstream(counter, std::ios::trunc).close();
                    const Records records = makeRecords(n);
                    postfix::updateMapRecords(kTable, records.begin(), records.end());
                    std::ifstream lines(counter);
                    count = 0;
                    for (std::string line; std::getline(lines, line);)
                        ++count;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "map_store_bench: %s\n", e.what());
                count = -1;
            }
            // Each result is two ints sent in one write, and a short write ends the child with
            // status 1.
            const int pair[2] = {n, count};
            if (write(report[1], pair, sizeof pair) != sizeof pair)
                _exit(1);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    close(report[1]);
    int pair[2];
    // Fixed-size pairs are read until the child's exit closes the write end.
    while (child > 0 && read(report[0], pair, sizeof pair) == sizeof pair)
        counts[pair[0]] = pair[1];
    close(report[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    // The files are removed before the directory, since remove only deletes an empty directory.
    for (const char* file : {counter.c_str(), wrapper.c_str(), real.c_str(), static_cast<const char*>(dir)})
        remove(file);
    return counts;
}

} // namespace

int main(int argc, char** argv)
{
    if (getenv("VNT_SANDBOX") == nullptr || geteuid() != 0) {
        std::fprintf(stderr, "map_store_bench: run it as root in the test sandbox (bench/run-map-store-bench)\n");
        return 1;
    }
    // Each size's pair runs back to back, so that both see the same load.
    for (int n : kSizes)
        for (auto [name, function] : {std::pair{"direct", &direct}, std::pair{"store", &store}})
            benchmark::RegisterBenchmark(name, function)->Arg(n)->UseRealTime()->MinTime(2.0);
    // Initialize removes the library's own flags from argc and argv. Anything left over is
    // reported and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Counting runs after the timed benchmarks, so its mounts and extra store calls add nothing to
    // the measured times.
    const std::map<int, int> processes = countProcesses();
    std::printf("\nstore / direct postmap -r -i (target <= %.1f), postmap processes per store call:\n", kTarget);
    for (int n : kSizes) {
        const std::string suffix = "/" + std::to_string(n);
        const auto floor = reporter.times.find("direct" + suffix), time = reporter.times.find("store" + suffix);
        const auto count = processes.find(n);
        // A size is skipped when either benchmark has no time or the floor is not positive, which
        // would make the division meaningless.
        if (floor == reporter.times.end() || time == reporter.times.end() || floor->second <= 0)
            continue;
        const double ratio = time->second / floor->second;
        std::printf("  N=%-5d %.2f %-12s processes %d\n", n, ratio, ratio <= kTarget ? "ok" : "ABOVE TARGET",
                    count == processes.end() ? -1 : count->second);
    }
    return 0;
}
