// mail-provision applying domains for real in the sandbox: the maps as
// postmap reads them back, the mailbox directory, the exact calls of the
// panel's tools, including fallbacks, ignored failures and stops, and what
// the real ortix-transport leaves in master.cf, main.cf and
// sdd_transport_maps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/mail-provision/provision_paths.h"
#include "support/postfix_files.h"
#include "support/postmap_records.h"
#include "support/run.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

using provisiontest::kMaps;
using provisiontest::kProgram;

struct Domain {
    std::string name = "shop.example";
    std::string aliases = R"(["shop.example.net", "Shop.Example.ORG"])";
    std::string certificates = R"([{"name": "zeta", "certfile": "z.pem"}, {"name": "Alpha", "certfile": "a.pem"}])";
    std::string enabled = "true";
    std::string nonExistent = R"({"type": "bounce", "arg": "no such user"})";
    std::string isMain = "false";
    std::string transport = R"({"type": "domain-ip", "ipv4": "192.0.2.7", "ipv6": ""})";
    std::string sysusers = R"(["web1", "web2"])";
    std::string allowSendmail = "true";

    std::string document() const
    {
        return R"({"domain": {"name": ")" + name + R"(", "aliases": )" + aliases + R"(, "certificates": )" +
               certificates + R"(, "enabled": )" + enabled + R"(, "non_existent": )" + nonExistent +
               R"(, "vhost_id": "vh-42", "outgoing_limit": -1, "is_main": )" + isMain + R"(, "transport": )" +
               transport + R"(}, "subscription": {"name": "Owner.Example", "sysusers": )" + sysusers +
               R"(, "outgoing_limit": 250, "allow_sendmail": )" + allowSendmail + "}}";
    }
};

const char* const kMasterCf = "/etc/postfix/master.cf";
const char* const kTransportMap = "sdd_transport_maps";

std::string query(const std::string& table, const std::string& key)
{
    testsupport::RunResult result = testsupport::run({"/usr/sbin/postmap", "-q", key, "hash:" + kMaps + "/" + table});
    return result.exitCode == 0 ? result.out : "(absent)";
}

using Records = std::map<std::string, std::string>;

// Every record of one of the maps, as postmap -s reads it back.
Records records(const std::string& table)
{
    return testsupport::postmapRecords("hash:" + kMaps + "/" + table);
}

// key's value in records (keys in lower case, as postmap -q folds them), or
// "(absent)" as query() says.
std::string value(const Records& records, const std::string& key)
{
    const auto found = records.find(key);
    return found == records.end() ? "(absent)" : found->second;
}

using testsupport::lines;

// The sender transports' lines of master.cf, as written; each must also be a
// service Postfix reads.
std::vector<std::string> transportServices()
{
    return testsupport::masterCfServices("vantor-");
}

// Every record of sdd_transport_maps, "key value" in key order.
std::vector<std::string> transportRecords()
{
    return testsupport::postmapRecordLines("hash:" + kMaps + "/" + kTransportMap);
}

std::string bindAddress(const std::string& name)
{
    return testsupport::run({"/usr/sbin/postconf", "-n", "-h", name}).out;
}

const std::vector<std::string> kReload = {"vantorrc", "postfix", "reload"};

class Provision : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
        // The transports of one test (or of the other suites in this
        // sandbox) must not be seen by the next.
        std::string masterCf;
        for (const std::string& line : lines(testsupport::readFile(kMasterCf)))
            if (line.rfind("vantor-", 0) != 0)
                masterCf += line + "\n";
        testsupport::writeFile(kMasterCf, masterCf);
        cleanMasterCf_ = masterCf;
        testsupport::run({"/usr/sbin/postconf", "-X", "smtp_bind_address", "smtp_bind_address6"});
        testsupport::ageFile();
        for (const char* suffix : {"", ".db"})
            std::filesystem::remove(kMaps + "/" + kTransportMap + suffix);
    }
    // A test may leave a master.cf that no program can read.
    void TearDown() override { testsupport::writeFile(kMasterCf, cleanMasterCf_); }

    testsupport::RunResult provision(const Domain& domain) { return testsupport::run({kProgram}, domain.document()); }

    std::string cleanMasterCf_;
};

const Calls kSubscriptionCalls = {
    {"ortix-outgoing", "--add-subscription", "--main-domain-name=owner.example", "--out-limit=250",
     "--allow-sendmail=1"},
    {"ortix-outgoing", "--add-sysuser", "--main-domain-name=owner.example", "--sysuser=web1"},
    {"ortix-outgoing", "--add-sysuser", "--main-domain-name=owner.example", "--sysuser=web2"},
};

const Calls kDomainCalls = {
    {"ortix-outgoing", "--remove-domain", "--domain-name=shop.example"},
    {"ortix-outgoing", "--add-domain", "--domain-name=shop.example", "--main-domain-name=owner.example",
     "--out-limit=-1"},
    {"ortix-outgoing", "--unregister-vhost-id", "--vhost-id=vh-42"},
    {"ortix-outgoing", "--register-vhost-id", "--domain-name=shop.example", "--vhost-id=vh-42"},
    {"ortix-outgoing", "--remove-domain-alias", "--domain-alias-name=shop.example.net"},
    {"ortix-outgoing", "--add-domain-alias", "--domain-name=shop.example", "--domain-alias-name=shop.example.net"},
    {"ortix-outgoing", "--remove-domain-alias", "--domain-alias-name=shop.example.org"},
    {"ortix-outgoing", "--add-domain-alias", "--domain-name=shop.example", "--domain-alias-name=shop.example.org"},
    // Certificates in byte order of their names: "Alpha" before "zeta".
    {"ortix-domain", "--install-certificate", "--names", "Alpha", "--certfile", "/opt/vnt/var/certificates/a.pem"},
    {"ortix-imap", "--install-certificate", "--names", "Alpha", "--certfile", "/opt/vnt/var/certificates/a.pem"},
    {"ortix-domain", "--install-certificate", "--names", "zeta", "--certfile", "/opt/vnt/var/certificates/z.pem"},
    {"ortix-imap", "--install-certificate", "--names", "zeta", "--certfile", "/opt/vnt/var/certificates/z.pem"},
    // ortix-transport for the domain and each alias, each run reloading Postfix.
    kReload,
    kReload,
    kReload,
};

// The IP transport of 192.0.2.7 that the three runs share.
const std::string kSharedService =
    "vantor-192.0.2.7- unix - - n - - smtp -o smtp_bind_address=192.0.2.7 "
    "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4";

Calls fullRun()
{
    Calls calls = kSubscriptionCalls;
    calls.insert(calls.end(), kDomainCalls.begin(), kDomainCalls.end());
    return calls;
}

TEST_F(Provision, AppliesADomainWithAliasesCertificatesAndSystemUsers)
{
    testsupport::RunResult result = provision(Domain());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(testsupport::standinCalls(), fullRun());

    EXPECT_EQ(query("virtual_domains", "shop.example"), "shop.example/\n");
    EXPECT_EQ(query("virtual", "postmaster@shop.example"), "postmaster@localhost.localdomain\n");
    EXPECT_EQ(query("virtual", "@shop.example"), "_vantor_bounce_shop.example@localhost.localdomain\n");
    EXPECT_EQ(query("virtual", "@shop.example.org"), "_vantor_bounce_shop.example.org@localhost.localdomain\n");
    EXPECT_EQ(query("aliases", "_vantor_bounce_shop.example"),
              "\"|/usr/lib/vantor-9.0/kestrow no\\\\\\ such\\\\\\ user\"\n");

    struct stat dir;
    ASSERT_EQ(stat("/var/qmail/mailnames/shop.example", &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    EXPECT_NE(dir.st_uid, 0u);

    EXPECT_EQ(transportServices(), std::vector<std::string>{kSharedService});
    EXPECT_EQ(transportRecords(),
              (std::vector<std::string>{"@shop.example vantor-192.0.2.7-:", "@shop.example.net vantor-192.0.2.7-:",
                                        "@shop.example.org vantor-192.0.2.7-:"}));
}

TEST_F(Provision, MainDomainSetsItsLimitsAndCatchAllGoesToEveryName)
{
    Domain domain;
    domain.name = "main.example";
    domain.aliases = R"(["main.example.net"])";
    domain.certificates = "[]";
    domain.isMain = "true";
    domain.nonExistent = R"({"type": "catchall", "arg": "box@main.example"})";
    domain.transport = R"({"type": "explicit-ip", "ipv4": "", "ipv6": ""})";
    domain.allowSendmail = "false";
    domain.sysusers = "[]";
    ASSERT_EQ(provision(domain).exitCode, 0);

    Calls calls = testsupport::standinCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].back(), "--allow-sendmail=0");
    EXPECT_EQ(calls[1], (std::vector<std::string>{"ortix-outgoing", "--set-domain-limits", "--domain-name=main.example",
                                                  "--out-limit=-1"}));
    // Without addresses the transport tool sets nothing and only reloads.
    EXPECT_EQ(calls[calls.size() - 2], kReload);
    EXPECT_EQ(calls.back(), kReload);
    EXPECT_EQ(bindAddress("smtp_bind_address"), "");
    EXPECT_EQ(bindAddress("smtp_bind_address6"), "");
    EXPECT_EQ(transportServices(), std::vector<std::string>{});
    EXPECT_EQ(transportRecords(), std::vector<std::string>{});
    EXPECT_EQ(query("virtual", "@main.example"), "box@main.example\n");
    EXPECT_EQ(query("virtual", "@main.example.net"), "box@main.example\n");
}

TEST_F(Provision, EveryTransportTypeLeavesItsTransport)
{
    struct Case {
        std::string transport;
        std::vector<std::string> services;
        std::vector<std::string> records;
        std::string bindAddress; // smtp_bind_address as main.cf sets it
    };
    const Case cases[] = {
        {R"({"type": "domain-ip", "ipv4": "192.0.2.9", "ipv6": "2001:db8::9"})",
         {"vantor-192.0.2.9-2001-db8--9 unix - - n - - smtp -o smtp_bind_address=192.0.2.9 "
          "-o smtp_bind_address6=2001:db8::9 -o smtp_address_preference=ipv4"},
         {"@t.example vantor-192.0.2.9-2001-db8--9:"},
         ""},
        {R"({"type": "domain-name", "ipv4": "", "ipv6": "2001:db8::9"})",
         {"vantor-t.example--2001-db8--9 unix - - n - - smtp -o smtp_bind_address= "
          "-o smtp_bind_address6=2001:db8::9 -o smtp_address_preference=ipv6 -o inet_protocols=ipv6 "
          "-o smtp_helo_name=t.example"},
         {"@t.example vantor-t.example--2001-db8--9:"},
         ""},
        {R"({"type": "explicit-ip", "ipv4": "192.0.2.9", "ipv6": ""})", {}, {}, "192.0.2.9\n"},
        // Any spelling of an IPv6 address is the one ortix-transport makes of it.
        {R"({"type": "domain-ip", "ipv4": "", "ipv6": "2001:DB8:0::9"})",
         {"vantor--2001-db8--9 unix - - n - - smtp -o smtp_bind_address= -o smtp_bind_address6=2001:db8::9 "
          "-o smtp_address_preference=ipv6 -o inet_protocols=ipv6"},
         {"@t.example vantor--2001-db8--9:"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        SetUp();
        Domain domain;
        domain.name = "t.example";
        domain.aliases = "[]";
        domain.certificates = "[]";
        domain.transport = c.transport;
        const testsupport::RunResult result = provision(domain);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(testsupport::standinCalls().back(), kReload);
        // The explicit address was written into main.cf just now.
        testsupport::ageFile();
        EXPECT_EQ(transportServices(), c.services);
        EXPECT_EQ(transportRecords(), c.records);
        EXPECT_EQ(bindAddress("smtp_bind_address"), c.bindAddress);
    }
}

TEST_F(Provision, DisabledDomainIsRemovedButItsToolsStillRun)
{
    Domain domain;
    domain.name = "gone.example";
    domain.aliases = "[]";
    domain.certificates = "[]";
    ASSERT_EQ(provision(domain).exitCode, 0);
    ASSERT_EQ(query("virtual_domains", "gone.example"), "gone.example/\n");

    SetUp();
    domain.enabled = "false";
    testsupport::RunResult result = provision(domain);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(query("virtual_domains", "gone.example"), "(absent)");
    EXPECT_EQ(query("virtual", "postmaster@gone.example"), "(absent)");
    EXPECT_EQ(query("virtual", "@gone.example"), "(absent)");
    // The bounce alias written while it was enabled stays: reject removes nothing.
    EXPECT_EQ(query("aliases", "_vantor_bounce_gone.example"),
              "\"|/usr/lib/vantor-9.0/kestrow no\\\\\\ such\\\\\\ user\"\n");
    EXPECT_EQ(testsupport::standinCalls().size(), 8u);
    struct stat dir;
    EXPECT_EQ(stat("/var/qmail/mailnames/gone.example", &dir), 0);
}

TEST_F(Provision, FailedSubscriptionAddFallsBackToSettingItsLimits)
{
    testsupport::failStandin("ortix-outgoing", 3, "--add-subscription");
    testsupport::failStandin("ortix-outgoing", 4, "--add-sysuser");
    testsupport::RunResult result = provision(Domain());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Calls expected = fullRun();
    expected.insert(expected.begin() + 1,
                    {"ortix-outgoing", "--set-subscription-limits", "--main-domain-name=owner.example",
                     "--out-limit=250", "--allow-sendmail=1"});
    EXPECT_EQ(testsupport::standinCalls(), expected);
}

// A panel tool that leaves a process running with its output open, as a
// daemon it started might, does not hold the run: mail-provision goes on
// once the tool itself has exited, with the tool's own status, and leaves
// that process running.
TEST_F(Provision, AProcessLeftRunningByAToolDoesNotHoldTheRun)
{
    const std::string pidFile = testsupport::sandboxFile("lingering.pids");
    std::filesystem::remove(pidFile);
    // Each process left holds its tool's output open for two minutes, far
    // longer than a run takes even on a loaded machine: a run that ends
    // while all of them still run did not wait for any.
    const auto unheld = [this, &pidFile](const char* name) {
        const testsupport::RunResult result = provision(Domain());
        for (const std::string& pid : lines(testsupport::readFile(pidFile)))
            EXPECT_EQ(kill(std::stoi(pid), 0), 0) << name << ": " << pid << " ended before the run";
        return result;
    };

    // A failing call that leaves one, whose fallback then runs, and two
    // calls that succeed.
    testsupport::writeFile(testsupport::sandboxFile("standins.ctl"),
                           "ortix-outgoing linger --add-subscription\nortix-domain linger\n");
    testsupport::failStandin("ortix-outgoing", 3, "--add-subscription");
    testsupport::RunResult result = unheld("succeeding tools");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Calls expected = fullRun();
    expected.insert(expected.begin() + 1,
                    {"ortix-outgoing", "--set-subscription-limits", "--main-domain-name=owner.example",
                     "--out-limit=250", "--allow-sendmail=1"});
    EXPECT_EQ(testsupport::standinCalls(), expected);

    // A failing tool: its own status, and a report that says reading stopped.
    SetUp();
    testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "ortix-imap linger\n");
    testsupport::failStandin("ortix-imap", 5);
    result = unheld("failing tool");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(" failed with return code 5.\nReading stopped "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" ms after the command exited: a process it left running kept its output open.\n"
                              "Stderr is\nortix-imap: failing as told by the test\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(testsupport::standinCalls().back()[0], "ortix-imap");

    const std::vector<std::string> pids = lines(testsupport::readFile(pidFile));
    EXPECT_EQ(pids.size(), 4u);
    for (const std::string& pid : pids) {
        // Still running: neither waited for nor ended (it is not ours to
        // end); the test ends it.
        EXPECT_EQ(kill(std::stoi(pid), 0), 0) << pid;
        kill(std::stoi(pid), SIGKILL);
    }
}

TEST_F(Provision, AFailingStepEndsTheRunAndKeepsWhatWasDone)
{
    struct Case {
        std::string tool;
        std::string option;
        size_t callsMade; // including the failing one
    };
    const Case cases[] = {
        {"ortix-outgoing", "--set-subscription-limits", 2}, // after --add-subscription failed too
        {"ortix-outgoing", "--remove-domain", 4},           {"ortix-outgoing", "--register-vhost-id", 7},
        {"ortix-outgoing", "--add-domain-alias", 9},        {"ortix-imap", "--install-certificate", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        SetUp();
        if (c.option == "--set-subscription-limits")
            testsupport::failStandin("ortix-outgoing", 1, "--add-subscription");
        testsupport::failStandin(c.tool, 9, c.option);
        testsupport::RunResult result = provision(Domain());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err.rfind("Fatal error: vantor::Exc<", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("failed with return code 9"), std::string::npos) << result.err;
        Calls calls = testsupport::standinCalls();
        ASSERT_EQ(calls.size(), c.callsMade);
        EXPECT_EQ(calls.back()[0], c.tool);
        // The maps written before the failure stay.
        EXPECT_EQ(query("virtual_domains", "shop.example"), "shop.example/\n");
    }
}

// The real ortix-transport failing: master.cf holds a line Postfix could not
// read, so the first transport run stops mail-provision before any reload.
TEST_F(Provision, AFailingTransportToolEndsTheRunAndChangesNoTransport)
{
    const std::string broken = testsupport::readFile(kMasterCf) + "Broken Line\n";
    testsupport::writeFile(kMasterCf, broken);
    const testsupport::RunResult result = provision(Domain());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("ortix-transport"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("failed with return code 1"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("/etc/postfix/master.cf"), std::string::npos) << result.err;
    const Calls calls = testsupport::standinCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()[0], "ortix-imap");
    EXPECT_EQ(testsupport::readFile(kMasterCf), broken);
    EXPECT_EQ(transportRecords(), std::vector<std::string>{});
    EXPECT_EQ(query("virtual_domains", "shop.example"), "shop.example/\n");
}

TEST_F(Provision, MissingToolFailsItsStep)
{
    const char* const tool = "/opt/vnt/admin/sbin/ortix-imap";
    const std::string hidden = std::string(tool) + ".hidden";
    ASSERT_EQ(rename(tool, hidden.c_str()), 0);
    testsupport::RunResult result = provision(Domain());
    ASSERT_EQ(rename(hidden.c_str(), tool), 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("/opt/vnt/admin/sbin/ortix-imap"), std::string::npos) << result.err;
    EXPECT_EQ(testsupport::standinCalls().back()[0], "ortix-domain");
}

// A panel tool replaced by a script for the life of the object.
class ToolScript {
public:
    ToolScript(const std::string& tool, const std::string& script) : path_("/opt/vnt/admin/sbin/" + tool)
    {
        EXPECT_EQ(rename(path_.c_str(), (path_ + ".real").c_str()), 0);
        testsupport::writeFile(path_, "#!/bin/sh\n" + script + "\n");
        chmod(path_.c_str(), 0755);
    }
    ~ToolScript() { rename((path_ + ".real").c_str(), path_.c_str()); }
    ToolScript(const ToolScript&) = delete;
    ToolScript& operator=(const ToolScript&) = delete;

private:
    std::string path_;
};

// What a failing tool leaves in the report: the end of its output, however
// much it wrote, and the signal that killed it; no last error, since no
// system call of the run failed.
TEST_F(Provision, FailingToolReportsAreBoundedAndNameTheSignal)
{
    struct Case {
        std::string name;
        std::string script;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string flood = "(echo FIRST-LINE; head -c 20000000 /dev/zero | tr '\\0' y; echo; echo LAST-LINE)";
    const Case cases[] = {
        {"20 MB on both streams",
         flood + " | tee /proc/self/fd/2; exit 7",
         {"failed with return code 7.\n", "Stdout is\n[", "Stderr is\n[", " earlier bytes left out]\n", "LAST-LINE\n"},
         {"FIRST-LINE", "Last error"}},
        {"killed",
         "echo dying >&2; kill -9 $$",
         {"failed with return code -1.\nKilled by signal 9 (SIGKILL).\nStderr is\ndying\n"},
         {"left out", "Last error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        testsupport::RunResult result;
        {
            ToolScript tool("ortix-imap", c.script);
            result = provision(Domain());
        }
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_LT(result.err.size(), 200u * 1024);
        EXPECT_LT(result.out.size(), 200u * 1024);
        EXPECT_EQ(result.err.rfind("Fatal error: vantor::Exc<", 0), 0u) << result.err.substr(0, 500);
        for (const std::string& text : c.present)
            EXPECT_NE(result.err.find(text), std::string::npos) << text;
        for (const std::string& text : c.absent)
            EXPECT_EQ(result.err.find(text), std::string::npos) << text;
        EXPECT_EQ(testsupport::standinCalls().back()[0], "ortix-domain");
    }
}

// Sixteen runs at once for sixteen domains: the map locks serialise the
// postmap runs and the master.cf locks the transport runs, so every domain's
// records are there afterwards, with one transport service they all share.
TEST_F(Provision, ConcurrentRunsKeepEveryRecord)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
        Domain domain;
        domain.name = "par" + std::to_string(i) + ".example";
        domain.aliases = R"(["alias)" + std::to_string(i) + R"(.example"])";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            testsupport::RunResult result = testsupport::run({kProgram}, domain.document());
            if (result.exitCode != 0)
                std::fprintf(stderr, "%s: %s\n", domain.name.c_str(), result.err.c_str());
            _exit(result.exitCode == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each table read back once: 96 keys are too many for a postmap -q each.
    const Records domains = records("virtual_domains");
    const Records virtuals = records("virtual");
    const Records aliases = records("aliases");
    const Records transports = records(kTransportMap);
    for (int i = 0; i < 16; ++i) {
        const std::string name = "par" + std::to_string(i) + ".example";
        const std::string alias = "alias" + std::to_string(i) + ".example";
        EXPECT_EQ(value(domains, name), name + "/");
        EXPECT_EQ(value(virtuals, "@" + name), "_vantor_bounce_" + name + "@localhost.localdomain");
        EXPECT_EQ(value(virtuals, "@" + alias), "_vantor_bounce_" + alias + "@localhost.localdomain");
        EXPECT_EQ(value(aliases, "_vantor_bounce_" + alias),
                  "\"|/usr/lib/vantor-9.0/kestrow no\\\\\\ such\\\\\\ user\"");
        EXPECT_EQ(value(transports, "@" + name), "vantor-192.0.2.7-:");
        EXPECT_EQ(value(transports, "@" + alias), "vantor-192.0.2.7-:");
    }
    EXPECT_EQ(transportServices(), std::vector<std::string>{kSharedService});
    EXPECT_EQ(transportRecords().size(), 32u);
}

} // namespace
