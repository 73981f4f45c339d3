// ortix-transport and transport-sync at once, some of the runs killed at a
// random step: both hold the master.cf lock from their read of master.cf to
// their last write, so the host must look as if the runs had come one after
// the other. A completed run's domain has its service exactly when it has its
// record; a killed run may have left its service without its record (never
// the other way round); transport-sync's own set is always there; main.cf,
// which ortix-transport changes without that lock, must still parse.
#include "crash/postfix/crash_host.h"
#include "e2e/transport/transport_host.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace transporttest;

constexpr int kAdds = 5;

crash::Command addDomain(int i)
{
    return crashtest::program({ortixTransport, "--add-domain-to-sender-transport", "-t", "domain-name", "-d",
                               "d" + std::to_string(i) + ".example", "-4", "192.0.2." + std::to_string(i + 10)});
}

std::string serviceOf(int i)
{
    return "vantor-d" + std::to_string(i) + ".example-192.0.2." + std::to_string(i + 10) + "-";
}

const crash::Command kSync =
    crashtest::program({transportSync, "-t", "domain-ip"},
                       R"({"domains": [{"domain": "a.example", "ip4_addr": "192.0.2.1", "ip6_addr": ""},
                                           {"domain": "b.example", "ip4_addr": "192.0.2.2", "ip6_addr": ""}]})");

crash::Command bindAddress(int i)
{
    return crashtest::program({ortixTransport, "-t", "explicit-ip", "-4", "192.0.2." + std::to_string(i + 100)});
}

bool hasService(const std::vector<std::string>& services, const std::string& name)
{
    return std::any_of(services.begin(), services.end(),
                       [&](const std::string& line) { return line.starts_with(name + " "); });
}

bool hasRecord(const std::vector<std::string>& records, const std::string& key, const std::string& service)
{
    return std::find(records.begin(), records.end(), key + " " + service + ":") != records.end();
}

pid_t start(const crash::Command& command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const testsupport::RunResult result = testsupport::run(command.argv, command.input);
        if (result.exitCode != 0)
            std::fprintf(stderr, "%s: %s\n", command.argv.back().c_str(), result.err.c_str());
        _exit(result.exitCode == 0 ? 0 : 1);
    }
    return pid;
}

using SharedTransports = TransportHost;

TEST_F(SharedTransports, RunsAtOnceAndKilledRunsLeaveASerialHistory)
{
    // How far each killed run gets: a point somewhere in a whole run.
    const long total = crash::run(addDomain(99), crash::Scope::Tree).syscalls;
    ASSERT_GT(total, 0);
    std::mt19937 random(20261215);
    std::uniform_int_distribution<long> point(1, total);

    std::vector<pid_t> children;
    std::vector<std::future<crash::Outcome>> killed;
    std::vector<int> killedDomains;
    for (int i = 0; i < kAdds; ++i) {
        if (i % 3 == 2) {
            killedDomains.push_back(i);
            killed.push_back(
                std::async(std::launch::async, crash::runKilledAt, addDomain(i), point(random), crash::Scope::Tree));
        } else {
            children.push_back(start(addDomain(i)));
        }
        if (i % 4 == 0)
            children.push_back(start(kSync));
        if (i % 4 == 1)
            children.push_back(start(bindAddress(i)));
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (auto& outcome : killed)
        outcome.get();

    const auto check = [&](bool afterReruns) {
        const std::vector<std::string> services = transportLines();
        const std::vector<std::string> records = mapRecords();
        for (const char* domain : {"a", "b"})
            EXPECT_TRUE(hasRecord(records, std::string("@") + domain + ".example",
                                  std::string("vantor-192.0.2.") + (domain[0] == 'a' ? "1" : "2") + "-"))
                << domain;
        for (int i = 0; i < kAdds; ++i) {
            SCOPED_TRACE(serviceOf(i));
            const bool service = hasService(services, serviceOf(i));
            const bool record = hasRecord(records, "@d" + std::to_string(i) + ".example", serviceOf(i));
            const bool wasKilled = std::find(killedDomains.begin(), killedDomains.end(), i) != killedDomains.end();
            if (wasKilled && !afterReruns)
                EXPECT_TRUE(service || !record);
            else
                EXPECT_EQ(service, record);
        }
        const std::string settings = crashtest::mainCfSettings();
        EXPECT_FALSE(settings.starts_with("<")) << settings;
    };
    check(false);
    if (HasFailure())
        return;

    // The killed runs again, now to their end: each domain is complete.
    for (int i : killedDomains) {
        testsupport::ageFile();
        const testsupport::RunResult again = testsupport::run(addDomain(i).argv);
        EXPECT_EQ(again.exitCode, 0) << again.err;
    }
    check(true);
    for (int i : killedDomains)
        EXPECT_TRUE(hasService(transportLines(), serviceOf(i))) << i;
}

} // namespace
