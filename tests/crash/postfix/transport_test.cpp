// ortix-transport and transport-sync killed at file changes spread over
// their whole process tree: sdd_transport_maps must be the old or the new
// file, master.cf and main.cf (each changed in several whole steps) may hold
// some of the new lines but no torn one, no record may name a service that
// master.cf lacks, and the same command run again must finish the job.
#include "crash/postfix/crash_host.h"
#include "e2e/transport/transport_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace transporttest;

const std::string kMapPath = mapFile;
using crashtest::kSpool;

// The records of sdd_transport_maps whose transport is no unix service that
// Postfix lists in master.cf: their domains' mail would be deferred. There
// is none before a run or after it, and there must be none at any cut.
std::string recordsWithoutService()
{
    const std::string services = crashtest::toolLines({"/usr/sbin/postconf", "-M"});
    const std::string records = crashtest::mapRecords(kMapPath);
    if (services.starts_with("<"))
        return services;
    if (records == crashtest::absent)
        return "";
    if (records.starts_with("<"))
        return records;
    std::set<std::string> names;
    for (const std::string& line : testsupport::lines(services)) {
        std::istringstream fields(line);
        std::string name;
        std::string type;
        if (fields >> name >> type && type == "unix")
            names.insert(name);
    }
    std::string orphans;
    for (const std::string& line : testsupport::lines(records)) {
        std::istringstream fields(line);
        std::string key;
        std::string transport;
        fields >> key >> transport;
        if (!names.contains(transport.substr(0, transport.find(':'))))
            orphans += line + "\n";
    }
    return orphans;
}

// master.cf is written twice by transport-sync (the new services beside the
// old ones, then without the old ones), so a cut may leave it between the
// two states; whatever it leaves, its services and the map's records must
// go together.
std::vector<crashtest::Part> transportParts()
{
    return {
        {"master.cf", [] { return crashtest::fileText(masterCf); }, false},
        {"sdd_transport_maps", [] { return crashtest::mapRecords(kMapPath); }, true},
        {"records naming no service", recordsWithoutService, true},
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
