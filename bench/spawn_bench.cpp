// Cost of starting and reaping /bin/true through ExecCmd and Pipe::run as a
// ratio of posix_spawn's, in a 20000-descriptor table with fd 19000 open.
#include "process/exec_cmd.h"
#include "process/pipe.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

// environ is passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

constexpr char kProgram[] = "/bin/true";
// The soft descriptor limit during the benchmarks, with kHighDescriptor open near its top, so a
// child setup that walks the descriptor table pays for its full size.
constexpr rlim_t kDescriptors = 20000;
constexpr int kHighDescriptor = 19000;
constexpr double kTarget = 1.2;

void posixSpawn(benchmark::State& state)
{
    char* const argv[] = {const_cast<char*>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status;
        // A failed spawn or reap leaves posixSpawn without a time, and main then prints no ratios.
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
    }
}

void execCmd(benchmark::State& state)
{
    for (auto _ : state) {
        // A new ExecCmd is built in each iteration, so both its construction and its run are
        // timed.
        vantor::ExecCmd cmd(kProgram);
        cmd.run();
    }
}

// Set up as ExecCmd runs its child: three pipes and nothing else inherited.
void pipeRun(benchmark::State& state)
{
    using namespace vantor::process;
    for (auto _ : state) {
        Pipe pipe{Process(kProgram)};
        pipe.stdinCode = FdCallback;
        pipe.stdoutCode = FdCallback;
        pipe.stderrCode = FdCallback;
        pipe.closeOtherDescriptors = true;
        pipe.run();
    }
}

BENCHMARK(posixSpawn)->UseRealTime()->MinTime(2.0);
BENCHMARK(execCmd)->UseRealTime()->MinTime(2.0);
BENCHMARK(pipeRun)->UseRealTime()->MinTime(2.0);

bool raiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // The soft limit is set to 20000, and the hard limit is raised as well when it is lower.
    limit.rlim_cur = kDescriptors;
    if (limit.rlim_max < kDescriptors)
        limit.rlim_max = kDescriptors; // allowed to root only
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // /dev/null is duplicated to fd 19000, which only works once the soft limit is above it. The
    // first descriptor is then closed, so only the high one stays open.
    const int fd = open("/dev/null", O_RDONLY);
    return fd >= 0 && dup2(fd, kHighDescriptor) == kHighDescriptor && close(fd) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!raiseDescriptorLimit()) {
        std::fprintf(stderr, "spawn_bench: cannot raise the descriptor limit to %llu (try as root)\n",
                     static_cast<unsigned long long>(kDescriptors));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // posixSpawn is the floor for both ratios. For example, execCmd at 1.5 µs against 1.25 µs
    // gives 1.20, which is ok.
    const auto floor = reporter.times.find("posixSpawn");
    if (floor == reporter.times.end() || floor->second <= 0)
        return 0;
    std::printf("\nratio to posix_spawn (target <= %.1f), %llu descriptors, fd %d open:\n", kTarget,
                static_cast<unsigned long long>(kDescriptors), kHighDescriptor);
    for (const char* name : {"execCmd", "pipeRun"}) {
        const auto time = reporter.times.find(name);
        if (time == reporter.times.end())
            continue;
        const double ratio = time->second / floor->second;
        std::printf("  %-8s %.2f %s\n", name, ratio, ratio <= kTarget ? "ok" : "ABOVE TARGET");
    }
    return 0;
}
