// Cost of reading and rewriting a master.cf of 10,000 services through the
// master.cf model (one parse, one fsynced write renamed into place), as a
// ratio of Postfix's own reading of the same file (postconf -M). Runs as
// root in the test sandbox (bench/run-master-cf-bench), where /etc/postfix
// is a scratch copy.
#include "transport/master_cf.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace postfix = vantor::mail::postfix;

constexpr char kMasterCf[] = "/etc/postfix/master.cf";
constexpr char kPostconf[] = "/usr/sbin/postconf";
constexpr int kServices = 10000;
constexpr double kTarget = 1.0;

// Debian's file followed by the sender transports, every tenth written over
// two lines with a comment between them as an administrator might.
std::string bigMasterCf(const std::string& stock)
{
    std::string text = stock;
    for (int i = 0; i < kServices; ++i) {
        const std::string address =
            "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
        text += "vantor-" + address + "- unix - - n - - smtp -o smtp_bind_address=" + address;
        text += i % 10 == 0 ? "\n# pinned by hand\n  -o smtp_bind_address6=\n" : " -o smtp_bind_address6=\n";
    }
    return text;
}

void parseAndRewrite(benchmark::State& state)
{
    postfix::MasterCf& config = postfix::MasterCf::instance();
    try {
        for (auto _ : state) {
            config.load(true);
            config.save(true);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["services"] = static_cast<double>(config.list().size());
}

bool postconfListing()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("postconf"), const_cast<char*>("-M"), nullptr};
    pid_t pid;
    const bool started = posix_spawn(&pid, kPostconf, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    return started && waitpid(pid, &status, 0) == pid && status == 0;
}

void postconfM(benchmark::State& state)
{
    for (auto _ : state)
        if (!postconfListing()) {
            state.SkipWithError("postconf -M failed");
            return;
        }
}

} // namespace

int main(int argc, char** argv)
{
    if (getenv("VNT_SANDBOX") == nullptr || geteuid() != 0) {
        std::fprintf(stderr, "master_cf_bench: run it as root in the test sandbox (bench/run-master-cf-bench)\n");
        return 1;
    }
    // postconf reads master.cf for every query, and needs seconds for a file
    // this size: the configuration is found while the file is still Debian's.
    try {
        postfix::MasterCf::instance();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "master_cf_bench: %s\n", e.what());
        return 1;
    }
    std::stringstream stock;
    stock << std::ifstream(kMasterCf).rdbuf();
    std::ofstream(kMasterCf, std::ios::trunc) << bigMasterCf(stock.str());

    benchmark::RegisterBenchmark("master_cf_parse_rewrite", parseAndRewrite)->UseRealTime()->MinTime(2.0);
    // Postfix's reading of a file this size takes tens of seconds: one run.
    benchmark::RegisterBenchmark("postconf_M", postconfM)->UseRealTime()->Iterations(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.times.find("master_cf_parse_rewrite");
    const auto postconf = reporter.times.find("postconf_M");
    if (ours == reporter.times.end() || postconf == reporter.times.end() || postconf->second <= 0)
        return 0;
    const double ratio = ours->second / postconf->second;
    std::printf("\nparse and rewrite of %d services / postconf -M (target <= %.1f): %.4f %s\n", kServices, kTarget,
                ratio, ratio <= kTarget ? "ok" : "ABOVE TARGET");
    return 0;
}
