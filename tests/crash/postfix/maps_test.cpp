// mail-provision and pelvarin killed at file changes spread over their
// whole process tree, postmap included: each lookup table they edit must read back (postmap -s)
// as the old table, the new one, or for a table edited by several postmap
// runs as a mix of whole records of the two; a rerun finishes the job.
#include "crash/postfix/crash_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace {

using crashtest::kSpool;
const std::string kPopSpool = "/var/spool/postfix/vantor-pop";
const char kMasterCf[] = "/etc/postfix/master.cf";

crashtest::Part mapPart(const std::string& name, bool whole)
{
    return {name, [name] { return crashtest::mapRecords(kSpool + "/" + name); }, whole};
}

class MapCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        savedMaster_ = testsupport::readFile(kMasterCf);
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
    }
    void TearDown() override
    {
        if (!savedMaster_.empty())
            testsupport::writeFile(kMasterCf, savedMaster_);
    }

    std::string savedMaster_;
};

// One domain of a subscription, with a domain alias and a bounce message for
// unknown addresses: records in virtual, virtual_domains and aliases, each
// by a postmap run of its own, then the sender transports of the domain and
// its alias through the real ortix-transport, one run each.
std::string provisionDocument(const std::string& domain, const std::string& ip)
{
    return R"({"domain": {"name": ")" + domain + R"(", "aliases": ["alias-)" + domain +
           R"("], "certificates": [], "enabled": true,
               "non_existent": {"type": "bounce", "arg": "no such user"}, "vhost_id": "vh-1",
               "outgoing_limit": -1, "is_main": true,
               "transport": {"type": "domain-ip", "ipv4": ")" +
           ip + R"(", "ipv6": ""}},
               "subscription": {"name": "owner.example", "sysusers": [], "outgoing_limit": 10,
               "allow_sendmail": true}})";
}

TEST_F(MapCrash, MailProvisionAddingADomain)
{
    const crash::Command old =
        crashtest::program({"/opt/vnt/admin/sbin/mail-provision"}, provisionDocument("old.example", "192.0.2.1"));
    const testsupport::RunResult first = testsupport::run(old.argv, old.input);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::vector<std::string> folders{kSpool, "/etc/postfix", "/var/qmail/mailnames"};
    crashtest::SavedFiles saved(folders, {kMasterCf});
    // The tables' indexes are files of the saved folder: put back byte for byte.
    std::vector<std::pair<std::string, std::string>> indexes;
    for (const std::string& name : crashtest::folderNames(kSpool))
        if (name.ends_with(".db"))
            indexes.emplace_back(kSpool + "/" + name, testsupport::readFile(kSpool + "/" + name));
    const auto restore = [&] {
        saved.restore();
        for (const auto& [path, bytes] : indexes)
            testsupport::writeFile(path, bytes);
    };
    const std::vector<crashtest::Part> parts{
        mapPart("virtual", false),
        mapPart("virtual_domains", true),
        mapPart("aliases", false),
        mapPart("sdd_transport_maps", false),
        {"master.cf", [] { return crashtest::fileText(kMasterCf); }, true},
    };
    crashtest::killEverywhere(
        crashtest::program({"/opt/vnt/admin/sbin/mail-provision"}, provisionDocument("new.example", "192.0.2.2")),
        parts, restore, 2);
}

// pelvarin records a login under the client's address with a deadline taken
// from the clock: the deadline is read as "D", so a rerun a second later
// reaches the same state.
std::string poplockRecords()
{
    const std::string records = crashtest::mapRecords(kPopSpool + "/poplock");
    std::string masked;
    for (size_t at = 0; at < records.size();) {
        const size_t tab = records.find('\t', at);
        if (tab == std::string::npos) {
            masked.append(records, at);
            break;
        }
        size_t digits = tab + 1;
        while (digits < records.size() && records[digits] >= '0' && records[digits] <= '9')
            ++digits;
        const bool deadline = digits > tab + 1 && digits < records.size() && records[digits] == ':';
        masked.append(records, at, tab + 1 - at);
        if (deadline)
            masked += 'D';
        at = deadline ? digits : tab + 1;
    }
    return masked;
}

// The owner, group and mode pelvarin gives the index, and the link to it
// from the main table folder.
std::string poplockIndexSetting()
{
    const testsupport::Attributes index = testsupport::attributes(kPopSpool + "/poplock.db");
    char target[256] = {};
    ::readlink((kSpool + "/poplock.db").c_str(), target, sizeof target - 1);
    return std::to_string(index.uid) + ":" + std::to_string(index.gid) + ":" + std::to_string(index.mode) + " " +
           target;
}

crash::Command login(const std::string& address, const std::string& name)
{
    // The POP server's clean environment; a sanitizer build's traced
    // program cannot run its leak check (see the stepper).
    return crashtest::program({"/usr/bin/env", "-i", "ASAN_OPTIONS=detect_leaks=0", "POPAUTH=1",
                               "TCPREMOTEIP=" + address, "AUTHENTICATED=" + name,
                               "/usr/lib/vantor-9.0/poplock/pelvarin"});
}

TEST_F(MapCrash, PelvarinRecordingALogin)
{
    for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8::3"}) {
        const crash::Command first = login(address, "alice@example.com");
        const testsupport::RunResult result = testsupport::run(first.argv);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
    crashtest::SavedFiles saved({kPopSpool, kSpool}, {kPopSpool + "/poplock.db"});
    const testsupport::Attributes attributes = testsupport::attributes(kPopSpool + "/poplock.db");
    const auto restore = [&] {
        saved.restore();
        ::chown((kPopSpool + "/poplock.db").c_str(), attributes.uid, attributes.gid);
        ::chmod((kPopSpool + "/poplock.db").c_str(), attributes.mode);
    };
    crashtest::killEverywhere(login("192.0.2.2", "bob@example.com"),
                              {{"poplock", poplockRecords, true}, {"poplock.db", poplockIndexSetting, true}}, restore,
                              6);
}

// The first login on a host creates the map: a kill while postmap creates
// it must not keep every later login from being recorded.
TEST_F(MapCrash, PelvarinRecordingTheFirstLogin)
{
    std::filesystem::remove(kPopSpool + "/poplock.db");
    crashtest::SavedFiles saved({kPopSpool, kSpool}, {});
    // A table created but not yet filled records no login, as none does.
    const auto records = [] {
        const std::string text = poplockRecords();
        return text == crashtest::absent ? std::string() : text;
    };
    crashtest::killEverywhere(
        login("192.0.2.2", "bob@example.com"), {{"poplock", records, true}}, [&] { saved.restore(); }, 4);
}

} // namespace
