// ortix-transport as installed, run in the sandbox against real postconf and
// postmap: each command's effect on master.cf and sdd_transport_maps, the
// explicit bind addresses, which command wins, a round trip back to the
// original master.cf, twenty runs at once, and every refusal with its
// report and status, without a change and without a reload.
#include "e2e/transport/transport_host.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace transporttest;

// Builds argv from the installed program path followed by the given arguments, and returns the
// exit status and both output streams; testsupport::ageFile is called before the run, as
// transportLines, mapRecords and mainCfValue also call it before reading.
testsupport::RunResult ortix(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ortixTransport};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ageFile();
    return testsupport::run(argv);
}

// A successful command prints nothing at all: status 0 and both streams empty. The error text is
// attached to the status check, so a failing run shows its report.
void expectSuccess(const testsupport::RunResult& result)
{
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

const std::string kIpService =
    "vantor-192.0.2.1- unix - - n - - smtp -o smtp_bind_address=192.0.2.1 "
    "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4";

using OrtixTransport = TransportHost;

// Five runs (three adds, two removes) and five reloads. Removing a domain touches only the map,
// and removing a transport touches only master.cf, so each leaves the other's part in place.
TEST_F(OrtixTransport, EachCommandChangesItsPartAndReloads)
{
    const std::string add = "--add-domain-to-sender-transport";
    // A domain in capitals is handled in lower case.
    expectSuccess(ortix({add, "-t", "domain-ip", "-d", "Shop.EXAMPLE", "-4", "192.0.2.1"}));
    // The long spellings with "=" behave as the short ones. blog.example has the same address as
    // shop.example, so it reuses kIpService and adds no second service line.
    expectSuccess(ortix({add, "--transport-type=domain-ip", "--domain-name=blog.example", "--ip4-addr=192.0.2.1"}));
    // Re-adding shop.example with type domain-name puts the domain into the service name. The IPv6
    // colons become "-" ("2001:db8::1" gives "2001-db8--1"), and the line gains smtp_helo_name.
    expectSuccess(ortix({add, "-t", "domain-name", "-d", "shop.example", "-6", "2001:db8::1"}));
    const std::string domainService =
        "vantor-shop.example--2001-db8--1 unix - - n - - smtp -o smtp_bind_address= "
        "-o smtp_bind_address6=2001:db8::1 -o smtp_address_preference=ipv6 "
        "-o inet_protocols=ipv6 -o smtp_helo_name=shop.example";
    // Services keep the order they were added in, while mapRecords is sorted. The @shop.example
    // record now names the domain-name service, so the second add replaced the value for the same
    // key.
    EXPECT_EQ(transportLines(), (std::vector<std::string>{kIpService, domainService}));
    EXPECT_EQ(mapRecords(), (std::vector<std::string>{"@blog.example vantor-192.0.2.1-:",
                                                      "@shop.example vantor-shop.example--2001-db8--1:"}));

    // The record goes, the service stays.
    expectSuccess(ortix({"--remove-domain-from-sender-transport", "-t", "domain-ip", "-d", "BLOG.example"}));
    EXPECT_EQ(transportLines(), (std::vector<std::string>{kIpService, domainService}));
    // The domain was given as BLOG.example, yet @blog.example went, because the name is
    // lower-cased before the lookup.
    EXPECT_EQ(mapRecords(), std::vector<std::string>{"@shop.example vantor-shop.example--2001-db8--1:"});

    // The services go, the record stays.
    expectSuccess(ortix({"--remove-sender-transport", "-t", "domain-name", "-d", "shop.example"}));
    // Only the domain-name service for shop.example goes. kIpService belongs to the domain-ip type
    // and stays.
    EXPECT_EQ(transportLines(), std::vector<std::string>{kIpService});
    EXPECT_EQ(mapRecords(), std::vector<std::string>{"@shop.example vantor-shop.example--2001-db8--1:"});

    // Every add and both kinds of remove end in a reload, never a restart.
    EXPECT_EQ(scriptCalls(), std::vector<std::string>(5, "reload"));
}

TEST_F(OrtixTransport, ExplicitAddressesSetOnlyWhatIsGiven)
{
    // A preset IPv4 bind address, so the checks below can show that a run without -4 leaves it as
    // it is.
    setMainCf("smtp_bind_address", "192.0.2.99");
    // Without addresses nothing is set, and Postfix is reloaded all the same.
    expectSuccess(ortix({"-t", "explicit-ip", "--add-domain-to-sender-transport"}));
    EXPECT_EQ(mainCfValue("smtp_bind_address"), "192.0.2.99");
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "");

    // No command flag here: explicit-ip needs none, while domain-name without one is refused with
    // "No command specified".
    expectSuccess(ortix({"-t", "explicit-ip", "-6", "2001:db8::7"}));
    EXPECT_EQ(mainCfValue("smtp_bind_address"), "192.0.2.99");
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "2001:db8::7");
    expectSuccess(ortix({"-t", "explicit-ip", "-4", "192.0.2.7", "-6", "2001:db8::8"}));
    EXPECT_EQ(mainCfValue("smtp_bind_address"), "192.0.2.7");
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "2001:db8::8");
    // None of the three explicit-ip runs added a master.cf service.
    EXPECT_EQ(transportLines(), std::vector<std::string>{});
    // Three runs and three reloads, counting the first run that set nothing.
    EXPECT_EQ(scriptCalls(), std::vector<std::string>(3, "reload"));
}

TEST_F(OrtixTransport, OnlyTheFirstOfSeveralCommandsRuns)
{
    // --add-domain-to-sender-transport is the last argument, yet it is the one that runs. The
    // command is picked by a fixed order of commands, not by its place in argv.
    expectSuccess(ortix({"-t", "domain-ip", "-d", "a.example", "-4", "192.0.2.1", "--remove-sender-transport",
                         "--remove-domain-from-sender-transport", "--add-domain-to-sender-transport"}));
    EXPECT_EQ(transportLines(), std::vector<std::string>{kIpService});
    EXPECT_EQ(mapRecords(), std::vector<std::string>{"@a.example vantor-192.0.2.1-:"});
    // remove-domain wins over remove-sender-transport, even though the latter comes earlier in
    // argv: the record goes and the service stays.
    expectSuccess(ortix({"-t", "domain-ip", "-d", "a.example", "-4", "192.0.2.1", "--remove-sender-transport",
                         "--remove-domain-from-sender-transport"}));
    EXPECT_EQ(transportLines(), std::vector<std::string>{kIpService});
    EXPECT_EQ(mapRecords(), std::vector<std::string>{});
}

TEST_F(OrtixTransport, RemovingADomainWithoutANameDeletesTheBareKey)
{
    // putRecord writes straight into the map with postmap -i, which plants a bare "@" key beside a
    // normal one.
    putRecord("@", "vantor-192.0.2.1-:");
    putRecord("@a.example", "vantor-192.0.2.1-:");
    expectSuccess(ortix({"-t", "domain-ip", "--remove-domain-from-sender-transport"}));
    // Only the bare key goes and the a.example record stays. The empty name forms the key "@" and
    // does not match every domain.
    EXPECT_EQ(mapRecords(), std::vector<std::string>{"@a.example vantor-192.0.2.1-:"});
}

TEST_F(OrtixTransport, AddingAndRemovingGivesMasterCfBackByteForByte)
{
    // A domain-ip transport with both addresses, then a domain-name one with IPv4 only, so two
    // distinct lines are appended.
    expectSuccess(ortix({"--add-domain-to-sender-transport", "-t", "domain-ip", "-d", "a.example", "-4", "192.0.2.1",
                         "-6", "2001:db8::1"}));
    expectSuccess(
        ortix({"--add-domain-to-sender-transport", "-t", "domain-name", "-d", "a.example", "-4", "192.0.2.1"}));
    ASSERT_EQ(transportLines().size(), 2u);
    // A domain-ip transport can be removed by its address alone. A domain-name one needs -d, as
    // the refusal cases show.
    expectSuccess(ortix({"--remove-sender-transport", "-t", "domain-ip", "-4", "192.0.2.1"}));
    expectSuccess(ortix({"--remove-sender-transport", "-t", "domain-name", "-d", "a.example"}));
    // savedMaster_ holds the text SetUp read. Byte-for-byte equality shows the removals delete
    // exactly the appended lines and reformat nothing else.
    EXPECT_EQ(testsupport::readFile(masterCf), savedMaster_);
}

// The master.cf lock held from each run's load to its last write serialises the
// runs: none loses another's service.
TEST_F(OrtixTransport, TwentyRunsAtOnceLeaveTwentyServicesAndRecords)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child reports a failure on stderr and leaves through _exit. This skips the atexit
        // handlers and the copied gtest state, and its status carries the result.
        if (pid == 0) {
            const testsupport::RunResult result =
                ortix({"--add-domain-to-sender-transport", "-t", "domain-name", "-d",
                       "d" + std::to_string(i) + ".example", "-4", "192.0.2." + std::to_string(i + 1)});
            if (result.exitCode != 0)
                std::fprintf(stderr, "run %d: %s\n", i, result.err.c_str());
            _exit(result.exitCode == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Every child is reaped, and each must have exited normally with status 0.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> services = transportLines();
    EXPECT_EQ(services.size(), 20u);
    const std::vector<std::string> records = mapRecords();
    ASSERT_EQ(records.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "vantor-d" + std::to_string(i) + ".example-192.0.2." + std::to_string(i + 1) + "-";
        EXPECT_NE(std::find(records.begin(), records.end(), "@d" + std::to_string(i) + ".example " + name + ":"),
                  records.end())
            << name;
        // The name plus a space must start exactly one line, so no service was lost or written
        // twice.
        EXPECT_EQ(std::count_if(services.begin(), services.end(),
                                [&](const std::string& line) { return line.starts_with(name + " "); }),
                  1)
            << name;
    }
    // One reload for each of the twenty runs.
    EXPECT_EQ(scriptCalls().size(), 20u);
}

// Every spelling of an IPv6 address is the one inet_ntop gives: one service
// and one record, whichever spelling adds, removes or sets it.
TEST_F(OrtixTransport, EverySpellingOfAnIpv6AddressIsOneServiceAndRecord)
{
    const std::string add = "--add-domain-to-sender-transport";
    // Upper-case hex and a written-out zero group both become "2001:db8::10", so the three rounds
    // of two adds leave two services, not six.
    for (const char* spelling : {"2001:DB8::10", "2001:db8:0::10", "2001:db8::10"}) {
        SCOPED_TRACE(spelling);
        expectSuccess(ortix({add, "-t", "domain-ip", "-d", "a.example", "-6", spelling}));
        expectSuccess(ortix({add, "-t", "domain-name", "-d", "b.example", "-4", "192.0.2.1", "-6", spelling}));
    }
    // The domain-name line with both addresses has no inet_protocols option, unlike the
    // single-address lines.
    EXPECT_EQ(transportLines(),
              (std::vector<std::string>{"vantor--2001-db8--10 unix - - n - - smtp -o smtp_bind_address= "
                                        "-o smtp_bind_address6=2001:db8::10 -o smtp_address_preference=ipv6 "
                                        "-o inet_protocols=ipv6",
                                        "vantor-b.example-192.0.2.1-2001-db8--10 unix - - n - - smtp "
                                        "-o smtp_bind_address=192.0.2.1 -o smtp_bind_address6=2001:db8::10 "
                                        "-o smtp_address_preference=ipv4 -o smtp_helo_name=b.example"}));
    EXPECT_EQ(mapRecords(), (std::vector<std::string>{"@a.example vantor--2001-db8--10:",
                                                      "@b.example vantor-b.example-192.0.2.1-2001-db8--10:"}));

    // The fully expanded, upper-case spelling with leading zeros still finds the service.
    expectSuccess(ortix({"--remove-sender-transport", "-t", "domain-ip", "-6", "2001:0DB8:0:0:0:0:0:0010"}));
    EXPECT_EQ(transportLines(), std::vector<std::string>{});

    // The address set in main.cf is also written in its short lower-case form.
    expectSuccess(ortix({"-t", "explicit-ip", "-6", "2001:DB8:0::7"}));
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "2001:db8::7");
}

// Each case must end with status 1 and its exact report. It must also leave master.cf, main.cf,
// the map source and the index's modification time unchanged, and call the service script not at
// all.
TEST_F(OrtixTransport, RefusalsChangeNothingAndDoNotReload)
{
    struct Case {
        std::vector<std::string> args;
        std::string report; // standard error, or its beginning when it ends in "..."
    };
    const std::string add = "--add-domain-to-sender-transport";
    // A report ending in "..." is matched only up to that point, as for the help text and the
    // boost exception whose type is not given in full.
    const Case cases[] = {
        {{"-t", "domain-ip", "-h"}, "Options:\n  -t [ --transport-type ] arg ..."},
        {{add, "-d", "a.example"},
         "Fatal error: boost::wrapexcept<boost::bad_any_cast>(boost::bad_any_cast: failed conversion using "
         "boost::any_cast)\n"},
        {{add, "-t", "domain-ip", "--ip4", "192.0.2.1", "-d"}, "Fatal error: boost::wrapexcept<..."},
        {{add, "-t", "domain", "-d", "a.example", "-4", "192.0.2.1"},
         "Fatal error: vantor::SystemError(Unknown transport-type argument: Success)\n"},
        {{"-t", "domain-name", "-d", "a.example", "-4", "192.0.2.1"},
         "Fatal error: vantor::SystemError(No command specified: Success)\n"},
        {{add, "-t", "domain-ip", "-4", "192.0.2.1"},
         "Fatal error: vantor::SystemError(Empty domain name specified: Success)\n"},
        {{add, "-t", "domain-ip", "-d", "a.example"},
         "Fatal error: vantor::SystemError(You should specify at least one non-empty ip adress: Success)\n"},
        {{"--remove-sender-transport", "-t", "domain-ip"},
         "Fatal error: vantor::SystemError(failed to check transport match if domain name not specified: "
         "Success)\n"},
        {{"--remove-sender-transport", "-t", "domain-name", "-4", "192.0.2.1"},
         "Fatal error: vantor::SystemError(Failed to check transport match if domain name not specified: "
         "Success)\n"},
        {{add, "-t", "domain-ip", "-d", "a..example", "-4", "192.0.2.1"},
         "Fatal error: std::invalid_argument(invalid sender domain name 'a..example')\n"},
        {{add, "-t", "domain-name", "-d", "a.example", "-4", "192.0.2.1\n-o x=y"},
         "Fatal error: std::invalid_argument(invalid IPv4 address '192.0.2.1\n-o x=y')\n"},
        {{"-t", "explicit-ip", "-6", "fe80::1%eth0"},
         "Fatal error: std::invalid_argument(" + ipv6Refused("fe80::1%eth0") + ")\n"},
        {{"--remove-domain-from-sender-transport", "-t", "domain-ip", "-d", "a example"},
         "Fatal error: std::invalid_argument(invalid sender domain name 'a example')\n"},
    };
    // One bind address and one transport with its record are set up first, so any change a refusal
    // made would show in hostState.
    setMainCf("smtp_bind_address", "192.0.2.99");
    expectSuccess(ortix({add, "-t", "domain-ip", "-d", "kept.example", "-4", "192.0.2.1"}));
    const HostState before = hostState();
    // Empties calls.log, as SetUp does, after the setup run's reload, so that the final
    // scriptCalls check can expect no calls.
    testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
    for (const Case& c : cases) {
        // The cases have no label, so the last argument identifies the failing case.
        SCOPED_TRACE(c.args.back());
        const testsupport::RunResult result = ortix(c.args);
        EXPECT_EQ(result.exitCode, 1);
        // The "..." is cut from the expected text, and the same number of characters of stderr is
        // compared; the help text is checked only up to "arg ".
        if (c.report.ends_with("..."))
            EXPECT_EQ(result.err.substr(0, c.report.size() - 3), c.report.substr(0, c.report.size() - 3)) << result.err;
        else
            EXPECT_EQ(result.err, c.report);
        // Fatal reports appear identically on both streams. The help text goes to stderr only,
        // with stdout empty.
        EXPECT_EQ(result.out, c.report.starts_with("Options:") ? "" : result.err);
        EXPECT_EQ(hostState(), before);
    }
    // No refusal reloaded Postfix.
    EXPECT_EQ(scriptCalls(), std::vector<std::string>{});
}

} // namespace
