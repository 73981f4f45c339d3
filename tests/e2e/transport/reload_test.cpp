// The reload or restart of Postfix at the end of a transport run, as
// installed in the sandbox: it comes after the master.cf locks are dropped,
// so a slow one holds no other run's change, and its failure does not make
// the run fail, whose files are written.
#include "e2e/transport/transport_host.h"

#include "support/eventually.h"
#include "support/held_service_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace transporttest;

const std::string add = "--add-domain-to-sender-transport";

using TransportReload = TransportHost;

TEST_F(TransportReload, ASlowReloadHoldsNoOtherRunsChange)
{
    struct Case {
        std::string what;
        std::vector<std::string> argv;
        std::string input;
    };
    const Case cases[] = {
        {"ortix-transport's reload",
         {ortixTransport, add, "-t", "domain-ip", "-d", "slow.example", "-4", "192.0.2.1"},
         ""},
        {"transport-sync's restart",
         {transportSync, "-t", "domain-ip"},
         R"({"domains": [{"domain": "slow.example", "ip4_addr": "192.0.2.1", "ip6_addr": ""}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        testsupport::RunResult slow;
        testsupport::RunResult other;
        {
            testsupport::HeldServiceScript reload;
            testsupport::ageFile();
            auto slowRun = std::async(std::launch::async, [&] { return testsupport::run(c.argv, c.input); });
            ASSERT_TRUE(testsupport::eventually([&] { return reload.waiting(); }));
            other =
                testsupport::run({ortixTransport, add, "-t", "domain-name", "-d", "other.example", "-4", "192.0.2.2"});
            EXPECT_TRUE(reload.holding()) << "the other run waited for the reload";
            reload.release();
            slow = slowRun.get();
        }
        EXPECT_EQ(slow.exitCode, 0) << slow.err;
        EXPECT_EQ(other.exitCode, 0) << other.err;
        const std::vector<std::string> services = transportLines();
        ASSERT_EQ(services.size(), 2u);
        EXPECT_TRUE(services[0].starts_with("vantor-192.0.2.1- ")) << services[0];
        EXPECT_TRUE(services[1].starts_with("vantor-other.example-192.0.2.2- ")) << services[1];
        EXPECT_EQ(mapRecords(), (std::vector<std::string>{"@other.example vantor-other.example-192.0.2.2-:",
                                                          "@slow.example vantor-192.0.2.1-:"}));
        TearDown();
    }
}

// The files are written before the reload: its failure is not the run's.
TEST_F(TransportReload, AFailingReloadStillEndsWithZero)
{
    testsupport::failStandin("vantorrc", 1, "reload");
    testsupport::ageFile();
    const testsupport::RunResult result =
        testsupport::run({ortixTransport, add, "-t", "domain-ip", "-d", "a.example", "-4", "192.0.2.1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(transportLines(), std::vector<std::string>{
                                    "vantor-192.0.2.1- unix - - n - - smtp -o smtp_bind_address=192.0.2.1 "
                                    "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4"});
    EXPECT_EQ(mapRecords(), std::vector<std::string>{"@a.example vantor-192.0.2.1-:"});
    EXPECT_EQ(scriptCalls(), std::vector<std::string>{"reload"});
}

} // namespace
