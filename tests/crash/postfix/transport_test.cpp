// ortix-transport and transport-sync killed at file changes spread over
// their whole process tree: master.cf, sdd_transport_maps and main.cf must each be the old or
// the new file (main.cf, changed by several postconf runs, may hold some of
// the new settings but no torn line), and the same command run again must
// finish the job.
#include "crash/postfix/crash_host.h"
#include "e2e/transport/transport_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace transporttest;

const std::string kMapPath = mapFile;
const std::string kSpool = "/var/spool/postfix/vantor";

std::vector<crashtest::Part> transportParts()
{
    return {
        {"master.cf", [] { return crashtest::fileText(masterCf); }, true},
        {"sdd_transport_maps", [] { return crashtest::mapRecords(kMapPath); }, true},
        {"main.cf", crashtest::mainCfSettings, false},
    };
}

class TransportCrash : public TransportHost {
protected:
    // The old state: one transport service with its record, and both bind
    // addresses set.
    void SetUp() override
    {
        TransportHost::SetUp();
        if (IsSkipped())
            return;
        const testsupport::RunResult first = testsupport::run({ortixTransport, "--add-domain-to-sender-transport", "-t",
                                                               "domain-ip", "-d", "old.example", "-4", "192.0.2.1"});
        ASSERT_EQ(first.exitCode, 0) << first.err;
        setMainCf("smtp_bind_address", "192.0.2.99");
        setMainCf("smtp_bind_address6", "2001:db8::99");
        saved_.emplace(std::vector<std::string>{"/etc/postfix", kSpool},
                       std::vector<std::string>{masterCf, mainCf, kMapPath + ".db"});
    }

    // Every run of these programs takes half a second of Postfix tools, so
    // a few kill points each keep the suite within its time.
    std::vector<std::string> killEverywhere(const crash::Command& command, long count = 4)
    {
        const std::set<std::string> left = crashtest::killEverywhere(
            command, transportParts(), [this] { saved_->restore(); }, count, {"/etc/postfix", kSpool});
        return {left.begin(), left.end()};
    }

    std::optional<crashtest::SavedFiles> saved_;
};

TEST_F(TransportCrash, OrtixTransportAddingADomain)
{
    killEverywhere(crashtest::program({ortixTransport, "--add-domain-to-sender-transport", "-t", "domain-name", "-d",
                                       "new.example", "-4", "192.0.2.2", "-6", "2001:db8::2"}));
}

// The reset and the new set: master.cf written once, the map rewritten
// from a new source, then both bind addresses removed.
TEST_F(TransportCrash, TransportSyncReplacingTheTransports)
{
    killEverywhere(crashtest::program({transportSync, "-t", "domain-ip"},
                                      R"({"domains": [{"domain": "a.example", "ip4_addr": "192.0.2.3", "ip6_addr": ""},
                                    {"domain": "b.example", "ip4_addr": "", "ip6_addr": "2001:db8::3"}]})"));
}

// main.cf through four postconf runs: both addresses removed, then set anew.
TEST_F(TransportCrash, TransportSyncSettingExplicitAddresses)
{
    killEverywhere(crashtest::program({transportSync, "-t", "explicit-ip", "-4", "192.0.2.4", "-6", "2001:db8::4"}));
}

} // namespace
