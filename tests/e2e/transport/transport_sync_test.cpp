// transport-sync as installed, run in the sandbox against real postconf and
// postmap: the exact services and records it builds, the reset of whatever
// this system made before, the explicit bind addresses, one write of
// master.cf and one postmap run for the whole set, a round trip back to the
// original master.cf, and every refusal with its report, its status and the
// host left as it was.
#include "e2e/transport/transport_host.h"

#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace transporttest;

// Four domains. alpha has IPv4 only, beta IPv6 only, gamma both, and delta has alpha's address
// pair. Alpha.EXAMPLE is in capitals to check lower-casing, and delta gives one shared service
// under domain-ip but its own service under domain-name.
const std::string kDocument = R"({"domains": [
    {"domain": "Alpha.EXAMPLE", "ip4_addr": "192.0.2.1", "ip6_addr": ""},
    {"domain": "beta.example", "ip4_addr": "", "ip6_addr": "2001:db8::2"},
    {"domain": "gamma.example", "ip4_addr": "192.0.2.1", "ip6_addr": "2001:db8::2"},
    {"domain": "delta.example", "ip4_addr": "192.0.2.1", "ip6_addr": ""}]})";

// Runs transport-sync with the arguments and feeds input on its standard input, which it parses as
// the JSON domain list.
testsupport::RunResult sync(const std::vector<std::string>& args, const std::string& input = "")
{
    std::vector<std::string> argv{transportSync};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ageFile();
    return testsupport::run(argv, input);
}

// Adds only the planting of earlier state; the file restoring and the failing restart come from
// TransportHost.
class TransportSync : public TransportHost {
protected:
    // What an earlier run could have left: bind addresses, a transport with
    // its record, a unix service named "vantor-" alone and an inet service
    // with the prefix, which is not ours to remove.
    void plantEarlierState()
    {
        // Both bind addresses are set, and a domain-type sync is expected to clear them to "".
        setMainCf("smtp_bind_address", "192.0.2.99");
        setMainCf("smtp_bind_address6", "2001:db8::99");
        // Appends three lines to the saved original text: a transport, a bare "vantor-" unix
        // service and an inet smtpd service with the prefix.
        testsupport::writeFile(masterCf, savedMaster_ +
                                             "vantor-198.51.100.1- unix - - n - - smtp\n"
                                             "vantor- unix - - n - - smtp\n"
                                             "vantor-192.0.2.1- inet n - n - - smtpd\n");
        // A record for a domain missing from every document, so the sync must drop it with the
        // rest of the old map.
        putRecord("@old.example", "vantor-198.51.100.1-:");
    }
};

TEST_F(TransportSync, BuildsTheExactServicesAndRecordsOfEachKind)
{
    // A single address sets the other bind address empty and pins inet_protocols to that family.
    // Both addresses keep ipv4 preference and set no inet_protocols.
    const std::string ip4 =
        "-o smtp_bind_address=192.0.2.1 -o smtp_bind_address6= "
        "-o smtp_address_preference=ipv4 -o inet_protocols=ipv4";
    const std::string ip6 =
        "-o smtp_bind_address= -o smtp_bind_address6=2001:db8::2 "
        "-o smtp_address_preference=ipv6 -o inet_protocols=ipv6";
    const std::string both =
        "-o smtp_bind_address=192.0.2.1 -o smtp_bind_address6=2001:db8::2 "
        "-o smtp_address_preference=ipv4";
    // The spaces at both ends let a name, this text and an option tail be joined directly into one
    // line.
    const std::string unix = " unix - - n - - smtp ";
    // One domain given again, in other capitals and with its IPv6 address
    // spelt otherwise, is one service and one record; so is one address
    // pair in every spelling.
    const std::string repeats = R"({"domains": [
        {"domain": "a.example", "ip4_addr": "192.0.2.1", "ip6_addr": "2001:db8::10"},
        {"domain": "A.EXAMPLE", "ip4_addr": "192.0.2.1", "ip6_addr": "2001:DB8:0::10"},
        {"domain": "b.example", "ip4_addr": "", "ip6_addr": "2001:0db8:0000:0000:0000:0000:0000:0010"},
        {"domain": "c.example", "ip4_addr": "", "ip6_addr": "2001:db8::10"}]})";
    const std::string both10 =
        "-o smtp_bind_address=192.0.2.1 -o smtp_bind_address6=2001:db8::10 -o smtp_address_preference=ipv4";
    const std::string ip6only10 =
        "-o smtp_bind_address= -o smtp_bind_address6=2001:db8::10 -o smtp_address_preference=ipv6 "
        "-o inet_protocols=ipv6";
    struct Case {
        std::string type;
        std::vector<std::string> lines;
        std::vector<std::string> records;
        std::string document = kDocument;
    };
    const Case cases[] = {
        {"domain-ip",
         // The pair that alpha and delta share is one service.
         {"vantor-192.0.2.1-" + unix + ip4, "vantor--2001-db8--2" + unix + ip6,
          "vantor-192.0.2.1-2001-db8--2" + unix + both},
         {"@alpha.example vantor-192.0.2.1-:", "@beta.example vantor--2001-db8--2:",
          "@delta.example vantor-192.0.2.1-:", "@gamma.example vantor-192.0.2.1-2001-db8--2:"}},
        {"domain-name",
         {"vantor-alpha.example-192.0.2.1-" + unix + ip4 + " -o smtp_helo_name=alpha.example",
          "vantor-beta.example--2001-db8--2" + unix + ip6 + " -o smtp_helo_name=beta.example",
          "vantor-gamma.example-192.0.2.1-2001-db8--2" + unix + both + " -o smtp_helo_name=gamma.example",
          "vantor-delta.example-192.0.2.1-" + unix + ip4 + " -o smtp_helo_name=delta.example"},
         {"@alpha.example vantor-alpha.example-192.0.2.1-:", "@beta.example vantor-beta.example--2001-db8--2:",
          "@delta.example vantor-delta.example-192.0.2.1-:",
          "@gamma.example vantor-gamma.example-192.0.2.1-2001-db8--2:"}},
        {"domain-ip",
         {"vantor-192.0.2.1-2001-db8--10" + unix + both10, "vantor--2001-db8--10" + unix + ip6only10},
         {"@a.example vantor-192.0.2.1-2001-db8--10:", "@b.example vantor--2001-db8--10:",
          "@c.example vantor--2001-db8--10:"},
         repeats},
        {"domain-name",
         {"vantor-a.example-192.0.2.1-2001-db8--10" + unix + both10 + " -o smtp_helo_name=a.example",
          "vantor-b.example--2001-db8--10" + unix + ip6only10 + " -o smtp_helo_name=b.example",
          "vantor-c.example--2001-db8--10" + unix + ip6only10 + " -o smtp_helo_name=c.example"},
         {"@a.example vantor-a.example-192.0.2.1-2001-db8--10:", "@b.example vantor-b.example--2001-db8--10:",
          "@c.example vantor-c.example--2001-db8--10:"},
         repeats},
    };
    // SetUp and TearDown are called for each case, so every case starts from the original files,
    // the emptied logs and the same planted state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + (c.document == kDocument ? "" : ", repeats and spellings"));
        SetUp();
        plantEarlierState();
        const testsupport::RunResult result = sync({"--transport-type", c.type}, c.document);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        std::vector<std::string> expected = c.lines;
        // The planted inet service survives every sync and comes first, since the new services are
        // written after it and the other planted lines are gone.
        expected.insert(expected.begin(), "vantor-192.0.2.1- inet n - n - - smtpd");
        EXPECT_EQ(transportLines(), expected);
        EXPECT_EQ(mapRecords(), c.records);
        // A domain-type sync clears both bind addresses planted in main.cf.
        EXPECT_EQ(mainCfValue("smtp_bind_address"), "");
        EXPECT_EQ(mainCfValue("smtp_bind_address6"), "");
        // One restart, not a reload. SetUp makes the restart fail, yet the run still ends with 0.
        EXPECT_EQ(scriptCalls(), std::vector<std::string>{"restart"});
        TearDown();
    }
}

TEST_F(TransportSync, AnEmptyListTakesOutEveryTransportOfOurs)
{
    plantEarlierState();
    const testsupport::RunResult result = sync({"-t", "domain-ip"}, R"({"domains": []})");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The whole file is compared, not just the vantor lines: the original text plus the inet line
    // that is not ours, with both planted transports removed.
    EXPECT_EQ(testsupport::readFile(masterCf), savedMaster_ + "vantor-192.0.2.1- inet n - n - - smtpd\n");
    EXPECT_EQ(mapRecords(), std::vector<std::string>{});
    EXPECT_EQ(mainCfValue("smtp_bind_address"), "");
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "");
    EXPECT_EQ(scriptCalls(), std::vector<std::string>{"restart"});
}

TEST_F(TransportSync, ExplicitAddressesReplaceEveryTransportAndLeaveStandardInputAlone)
{
    plantEarlierState();
    // The address in inet_ntop's spelling, as every other program gives it.
    const testsupport::RunResult result = sync({"-t", "explicit-ip", "-6", "2001:DB8:0::5"}, "not a document");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Only -6 was given, yet the planted IPv4 bind address is cleared. An explicit-ip sync
    // replaces both addresses, while ortix-transport keeps the one not given.
    EXPECT_EQ(mainCfValue("smtp_bind_address"), "");
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "2001:db8::5");
    // The planted transports and the record are removed here too, so explicit-ip also resets what
    // earlier runs made.
    EXPECT_EQ(transportLines(), std::vector<std::string>{"vantor-192.0.2.1- inet n - n - - smtpd"});
    EXPECT_EQ(mapRecords(), std::vector<std::string>{});
    EXPECT_EQ(scriptCalls(), std::vector<std::string>{"restart"});

    // Now only IPv4 is given, so the IPv6 address set by the previous run is cleared.
    ASSERT_EQ(sync({"--transport-type=explicit-ip", "--ip4-addr=192.0.2.5"}).exitCode, 0);
    EXPECT_EQ(mainCfValue("smtp_bind_address"), "192.0.2.5");
    EXPECT_EQ(mainCfValue("smtp_bind_address6"), "");
}

// The whole set costs one write of master.cf and one postmap run (building
// the new index beside the old one), so Postfix never reads a map that is
// only partly rebuilt; a second write of master.cf takes out the earlier
// services once no record names them.
TEST_F(TransportSync, TheWholeSetIsOneMasterCfWriteAndOnePostmapRun)
{
    plantEarlierState();
    std::string document = R"({"domains": [)";
    for (int i = 0; i < 50; ++i)
        document += std::string(i ? "," : "") + R"({"domain": "d)" + std::to_string(i) +
                    R"(.example", "ip4_addr": "192.0.2.)" + std::to_string(i % 5 + 1) + R"(", "ip6_addr": ""})";
    document += "]}";
    testsupport::ScratchDir dir;
    // The standin script appends each postmap argument list to this file, then runs the real tool
    // through REAL_TOOL.
    const std::string log = dir.file("postmap-runs");
    // The watch is set up before the run so that every rename onto master.cf during it is counted.
    MasterCfWrites writes;
    const testsupport::ForkedRun run = testsupport::run_with_standin(
        "/usr/sbin/postmap", "echo \"$*\" >>'" + log + "'; exec \"$REAL_TOOL\" \"$@\"", [&] {
            const testsupport::RunResult result = sync({"-t", "domain-ip"}, document);
            // The sync runs inside run_with_standin's process, so its status and stderr are
            // printed and read back through run.out.
            std::printf("%d %s", result.exitCode, result.err.c_str());
        });
    // "0 " means status 0 and an empty stderr.
    EXPECT_EQ(run.out, "0 ") << run.err;
    // count() drains the queued events, so it is read once, after the run has finished.
    EXPECT_EQ(writes.count(), 2);
    // Exactly one postmap call: -r on the ".new" table.
    EXPECT_EQ(lines(testsupport::readFile(log)), std::vector<std::string>{std::string("-r ") + mapTable + ".new"});
    EXPECT_EQ(transportLines().size(), 6u);
    EXPECT_EQ(mapRecords().size(), 50u);
}

TEST_F(TransportSync, ARoundTripGivesMasterCfBackByteForByte)
{
    // Four domain-name services are appended, one for each domain in kDocument.
    ASSERT_EQ(sync({"-t", "domain-name"}, kDocument).exitCode, 0);
    ASSERT_EQ(transportLines().size(), 4u);
    // An empty list removes them all, and the file must then match the saved original byte for
    // byte.
    ASSERT_EQ(sync({"-t", "domain-ip"}, R"({"domains": []})").exitCode, 0);
    EXPECT_EQ(testsupport::readFile(masterCf), savedMaster_);
}

// Each refusal is reported with its status before the first change: the
// earlier transport, record and bind address stay, and Postfix is not
// restarted.
TEST_F(TransportSync, RefusalsLeaveTheHostAsItWas)
{
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string input;
        std::string report; // standard error, or its beginning when it ends in "..."
        // Runs before the snapshot, so that a case's own change to the host counts as the state
        // "before".
        std::function<void()> setup = [] {};
    };
    // The valid ok.example element comes first, so the refusal falls on the second element and
    // must leave the first unapplied as well.
    const auto element = [](const std::string& domain, const std::string& ip4, const std::string& ip6) {
        return R"({"domains": [{"domain": "ok.example", "ip4_addr": "192.0.2.1", "ip6_addr": ""}, {"domain": ")" +
               domain + R"(", "ip4_addr": ")" + ip4 + R"(", "ip6_addr": ")" + ip6 + R"("}]})";
    };
    // In the line-feed case, "\\n" in the C++ text is the JSON escape for a real line feed, which
    // the report prints. "OK.example" is lower-cased to the same key as ok.example, which clashes
    // with a different IPv4. The last case breaks master.cf and leaves it broken, so it must run
    // last; TearDown restores the file.
    const Case cases[] = {
        {"help", {"-t", "domain-ip", "--help"}, kDocument, "Options:\n  -t [ --transport-type ] arg Type of..."},
        {"no type",
         {},
         kDocument,
         "Fatal error: boost::wrapexcept<boost::bad_any_cast>(boost::bad_any_cast: failed conversion using "
         "boost::any_cast)\n"},
        {"undefined option",
         {"-t", "domain-ip", "--bogus"},
         kDocument,
         "Fatal error: boost::wrapexcept<boost::program_options::unknown_option>(unrecognised option "
         "'--bogus')\n"},
        {"unknown type",
         {"-t", "domain"},
         kDocument,
         "Fatal error: vantor::SystemError(Unknown transport-type argument: Success)\n"},
        {"document cut short",
         {"-t", "domain-ip"},
         R"({"domains": [)",
         "Fatal error: std::runtime_error(can not parse data from stdin : ..."},
        {"no document",
         {"-t", "domain-name"},
         "",
         "Fatal error: std::runtime_error(can not parse data from stdin : JSON object is expected. ..."},
        {"explicit-ip without address",
         {"-t", "explicit-ip"},
         "",
         "Fatal error: std::runtime_error(either ipv4 and ip6 empty)\n"},
        {"explicit-ip with a bad address",
         {"-t", "explicit-ip", "-4", "192.0.2.300"},
         "",
         "Fatal error: std::invalid_argument(invalid IPv4 address '192.0.2.300')\n"},
        {"element without address",
         {"-t", "domain-ip"},
         element("x.example", "", ""),
         "Fatal error: vantor::SystemError(You should specify at least one non-empty ip adress: Success)\n"},
        {"element without domain",
         {"-t", "domain-name"},
         element("", "192.0.2.1", ""),
         "Fatal error: vantor::SystemError(Empty domain name specified: Success)\n"},
        {"domain like an option",
         {"-t", "domain-name"},
         element("-o.example", "192.0.2.1", ""),
         "Fatal error: std::invalid_argument(invalid sender domain name '-o.example')\n"},
        {"domain with a line feed",
         {"-t", "domain-ip"},
         element("a.example\\nb", "192.0.2.1", ""),
         "Fatal error: std::invalid_argument(invalid sender domain name 'a.example\nb')\n"},
        {"IPv6 address with a zone",
         {"-t", "domain-ip"},
         element("x.example", "", "fe80::1%eth0"),
         "Fatal error: std::invalid_argument(" + ipv6Refused("fe80::1%eth0") + ")\n"},
        {"one domain with two address pairs",
         {"-t", "domain-name"},
         element("OK.example", "192.0.2.2", ""),
         "Fatal error: std::invalid_argument(sender domain 'ok.example' is given twice with different "
         "addresses)\n"},
        {"service name Postfix could not listen on",
         {"-t", "domain-name"},
         element(std::string(60, 'a') + ".example.com", "192.0.2.1", "2001:db8::1"),
         "Fatal error: std::invalid_argument(sender transport service name 'vantor-" + std::string(60, 'a') +
             ".example.com-192.0.2.1-2001-db8--1' is longer than Postfix can listen on)\n"},
        // Last: it leaves master.cf broken.
        {"master.cf Postfix could not read",
         {"-t", "domain-ip"},
         kDocument,
         "Fatal error: vantor::mail::postfix::PostfixConfigurationError(...",
         [] { testsupport::writeFile(masterCf, testsupport::readFile(masterCf) + "Broken Line\n"); }},
    };
    // The earlier state each refusal must keep: a bind address, a transport line and its record.
    setMainCf("smtp_bind_address", "192.0.2.99");
    testsupport::writeFile(masterCf, savedMaster_ + "vantor-198.51.100.1- unix - - n - - smtp\n");
    putRecord("@old.example", "vantor-198.51.100.1-:");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        // The snapshot is taken after the case's setup, so the broken master.cf is part of the
        // expected state.
        const HostState before = hostState();

        const testsupport::RunResult result = sync(c.args, c.input);
        EXPECT_EQ(result.exitCode, 1);
        if (c.report.ends_with("..."))
            EXPECT_EQ(result.err.substr(0, c.report.size() - 3), c.report.substr(0, c.report.size() - 3)) << result.err;
        else
            EXPECT_EQ(result.err, c.report);
        // The last-resort reports go to standard output too, the help text does not.
        EXPECT_EQ(result.out, c.what == "help" ? "" : result.err);
        // master.cf, main.cf, the map source and the index time all stay as they were.
        EXPECT_EQ(hostState(), before);
        // Nothing reached the service script: no restart on any refusal.
        EXPECT_EQ(scriptCalls(), std::vector<std::string>{});
    }
}

} // namespace
