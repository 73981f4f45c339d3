// The sender transport managers on the sandbox's Debian master.cf and a real
// sdd_transport_maps, each case in a child process of its own as every
// program has its own MasterCf: the exact service line and map record of
// every kind, shared and repeated adds, which services a removal takes
// (and which look-alikes it leaves), and every refusal leaving both files
// as they were.
#include "transport/sender_transport.h"

#include "mail/map_store.h"
#include "postfix-server/postfix-control/postconf_test_util.h"
#include "support/postfix_files.h"
#include "support/postmap_records.h"

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace postfix = vantor::mail::postfix;
using postconftest::inChild;
using postconftest::lines;
using postconftest::masterCf;
using postconftest::outcome;
using postconftest::postconfOut;
using postfix::DomainSenderTransport;
using postfix::DomainSenderTransportManager;
using postfix::IpSenderTransportManager;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string mapFile = postfix::mapFilePath(postfix::sddTransportMap);

// master.cf's service lines whose name starts with "vantor-", in file order.
std::vector<std::string> transportLines()
{
    std::vector<std::string> found;
    for (const std::string& line : lines(readFile(masterCf)))
        if (line.starts_with("vantor-"))
            found.push_back(line);
    return found;
}

// The services Postfix reads from master.cf, "name/type" for those of ours.
std::vector<std::string> postfixTransports()
{
    std::vector<std::string> found;
    for (const std::string& line : lines(postconfOut({"-M"})))
        if (line.starts_with("vantor-"))
            found.push_back(line.substr(0, line.find(' ')) + "/" +
                            line.substr(line.find_first_not_of(' ', line.find(' ')), 4));
    return found;
}

// Every record of the map, "key value", sorted.
std::vector<std::string> mapRecords()
{
    return testsupport::postmapRecordLines(postfix::sddTransportMap);
}

ino_t fileInode(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SenderTransportTest : public postconftest::PostfixConfigTest {
protected:
    void SetUp() override
    {
        PostfixConfigTest::SetUp();
        if (IsSkipped())
            return;
        clearMap();
        testsupport::ageFile(postconftest::mainCf);
    }
    void TearDown() override
    {
        PostfixConfigTest::TearDown();
        if (testsupport::inSandbox())
            clearMap();
    }
    static void clearMap()
    {
        fs::remove(mapFile);
        fs::remove(mapFile + ".db");
        fs::remove(postfix::masterCfDisabledPath);
    }
};

// The examples of the exact line and record per kind and address pair.
TEST_F(SenderTransportTest, EveryKindWritesItsExactServiceLineAndMapRecord)
{
    struct Case {
        bool domainKind;
        std::string ip4;
        std::string ip6;
        std::string line;
        std::string record;
    };
    const std::string common = " unix - - n - - smtp";
    const Case cases[] = {
        {false, "192.0.2.1", "2001:db8::1",
         "vantor-192.0.2.1-2001-db8--1" + common +
             " -o smtp_bind_address=192.0.2.1 -o smtp_bind_address6=2001:db8::1 -o smtp_address_preference=ipv4",
         "@d.example vantor-192.0.2.1-2001-db8--1:"},
        {false, "192.0.2.1", "",
         "vantor-192.0.2.1-" + common +
             " -o smtp_bind_address=192.0.2.1 -o smtp_bind_address6= -o smtp_address_preference=ipv4"
             " -o inet_protocols=ipv4",
         "@d.example vantor-192.0.2.1-:"},
        {false, "", "2001:db8::1",
         "vantor--2001-db8--1" + common +
             " -o smtp_bind_address= -o smtp_bind_address6=2001:db8::1 -o smtp_address_preference=ipv6"
             " -o inet_protocols=ipv6",
         "@d.example vantor--2001-db8--1:"},
        {true, "192.0.2.1", "",
         "vantor-d.example-192.0.2.1-" + common +
             " -o smtp_bind_address=192.0.2.1 -o smtp_bind_address6= -o smtp_address_preference=ipv4"
             " -o inet_protocols=ipv4 -o smtp_helo_name=d.example",
         "@d.example vantor-d.example-192.0.2.1-:"},
        {true, "", "2001:db8::1",
         "vantor-d.example--2001-db8--1" + common +
             " -o smtp_bind_address= -o smtp_bind_address6=2001:db8::1 -o smtp_address_preference=ipv6"
             " -o inet_protocols=ipv6 -o smtp_helo_name=d.example",
         "@d.example vantor-d.example--2001-db8--1:"},
        {true, "192.0.2.1", "2001:db8::1",
         "vantor-d.example-192.0.2.1-2001-db8--1" + common +
             " -o smtp_bind_address=192.0.2.1 -o smtp_bind_address6=2001:db8::1"
             " -o smtp_address_preference=ipv4 -o smtp_helo_name=d.example",
         "@d.example vantor-d.example-192.0.2.1-2001-db8--1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::restoreFile(masterCf, savedMaster_);
        clearMap();
        inChild([&] {
            if (c.domainKind)
                DomainSenderTransportManager("d.example", c.ip4, c.ip6).add();
            else
                IpSenderTransportManager("d.example", c.ip4, c.ip6).add();
        });
        EXPECT_EQ(transportLines(), std::vector<std::string>{c.line});
        // What Postfix makes of it: the service and each of its options.
        const std::string name = c.line.substr(0, c.line.find(' '));
        EXPECT_EQ(postfixTransports(), std::vector<std::string>{name + "/unix"});
        const std::vector<std::string> options = lines(postconfOut({"-P", name + "/unix"}));
        EXPECT_EQ(options.size(), c.ip4.empty() == c.ip6.empty() ? 3u + c.domainKind : 4u + c.domainKind);
        EXPECT_EQ(mapRecords(), std::vector<std::string>{c.record});
        // Everything before the new line is the file as it was.
        EXPECT_EQ(readFile(masterCf), savedMaster_ + c.line + "\n");
    }
}

TEST_F(SenderTransportTest, SharedAndRepeatedAddsKeepOneLineInItsPlace)
{
    const std::string first =
        "vantor-192.0.2.1- unix - - n - - smtp -o smtp_bind_address=192.0.2.1 "
        "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4";
    const std::string second =
        "vantor-192.0.2.2- unix - - n - - smtp -o smtp_bind_address=192.0.2.2 "
        "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4";
    inChild([] {
        IpSenderTransportManager("a.example", "192.0.2.1", "").add();
        IpSenderTransportManager("b.example", "192.0.2.2", "").add();
        // The same pair for another domain, and the same data again.
        IpSenderTransportManager("c.example", "192.0.2.1", "").add();
        IpSenderTransportManager("c.example", "192.0.2.1", "").add();
    });
    EXPECT_EQ(transportLines(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(mapRecords(), (std::vector<std::string>{"@a.example vantor-192.0.2.1-:", "@b.example vantor-192.0.2.2-:",
                                                      "@c.example vantor-192.0.2.1-:"}));
    // A domain moved to another pair keeps one record, pointing at the new service.
    inChild([] { IpSenderTransportManager("a.example", "192.0.2.2", "").add(); });
    EXPECT_EQ(mapRecords()[0], "@a.example vantor-192.0.2.2-:");
    EXPECT_EQ(mapRecords().size(), 3u);
}

// A removal takes the services named for the transport and leaves those whose
// names only begin or end alike, the inet services and the map.
TEST_F(SenderTransportTest, RemoveTransportTakesItsOwnServicesAndNoLookAlikes)
{
    const std::vector<std::string> services = {
        "vantor-192.0.2.1-",
        "vantor-192.0.2.1-2001-db8--1",
        "vantor--2001-db8--1",
        "vantor-192.0.2.10-",
        "vantor--db8--1",
        "vantor-shop.example-192.0.2.1-",
        "vantor-shop.example--2001-db8--1",
        "vantor-shop.example-eu.net-192.0.2.1-",
        "vantor-shop-192.0.2.9-",
        "vantor-shop-x.example-192.0.2.9-",
    };
    std::string base = savedMaster_;
    for (const std::string& name : services)
        base += name + " unix - - n - - smtp\n";
    base += "vantor-192.0.2.1- inet n - n - - smtpd\n";
    postfix::putMapRecord(postfix::sddTransportMap, "@shop.example", "vantor-shop.example-192.0.2.1-:");

    struct Case {
        std::string what;
        std::function<void()> remove;
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        {"IPv4 address, whatever the IPv6 part",
         [] { IpSenderTransportManager("", "192.0.2.1", "").removeTransport(); },
         {"vantor-192.0.2.1-", "vantor-192.0.2.1-2001-db8--1"}},
        {"IPv4 address with an IPv6 address beside it",
         [] { IpSenderTransportManager("", "192.0.2.10", "2001:db8::1").removeTransport(); },
         {"vantor-192.0.2.10-"}},
        {"IPv6 address alone, domain transports included",
         [] { IpSenderTransportManager("", "", "2001:db8::1").removeTransport(); },
         {"vantor-192.0.2.1-2001-db8--1", "vantor--2001-db8--1", "vantor-shop.example--2001-db8--1"}},
        {"IPv6 address that ends another one",
         [] { IpSenderTransportManager("", "", "db8::1").removeTransport(); },
         {"vantor--db8--1"}},
        {"domain, every address pair",
         [] { DomainSenderTransportManager("shop.example", "", "").removeTransport(); },
         {"vantor-shop.example-192.0.2.1-", "vantor-shop.example--2001-db8--1"}},
        {"domain that begins another one after a hyphen",
         [] { DomainSenderTransportManager("shop", "192.0.2.7", "").removeTransport(); },
         {"vantor-shop-192.0.2.9-"}},
        {"domain in capitals",
         [] { DomainSenderTransportManager("SHOP.example", "", "").removeTransport(); },
         {"vantor-shop.example-192.0.2.1-", "vantor-shop.example--2001-db8--1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(masterCf, base);
        inChild(c.remove);
        std::string expected = savedMaster_;
        for (const std::string& name : services)
            if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end())
                expected += name + " unix - - n - - smtp\n";
        expected += "vantor-192.0.2.1- inet n - n - - smtpd\n";
        EXPECT_EQ(readFile(masterCf), expected);
        EXPECT_EQ(mapRecords(), std::vector<std::string>{"@shop.example vantor-shop.example-192.0.2.1-:"});
    }

    // Nothing to remove: master.cf is not written at all.
    writeFile(masterCf, base);
    const ino_t before = fileInode(masterCf);
    inChild([] { DomainSenderTransportManager("other.example", "", "").removeTransport(); });
    EXPECT_EQ(fileInode(masterCf), before);
}

TEST_F(SenderTransportTest, RemoveDomainDeletesOnlyTheRecord)
{
    inChild([] {
        DomainSenderTransportManager("a.example", "192.0.2.1", "").add();
        IpSenderTransportManager("b.example", "192.0.2.1", "").add();
        postfix::putMapRecord(postfix::sddTransportMap, "@", "vantor-192.0.2.1-:");
    });
    const std::vector<std::string> services = transportLines();
    inChild([] {
        DomainSenderTransportManager("a.example", "", "").removeDomain();
        // Without a domain the key is "@" alone.
        IpSenderTransportManager("", "", "").removeDomain();
    });
    EXPECT_EQ(transportLines(), services);
    EXPECT_EQ(mapRecords(), std::vector<std::string>{"@b.example vantor-192.0.2.1-:"});
}

// Each refusal comes before the first change: master.cf and the map stay
// byte for byte.
TEST_F(SenderTransportTest, RefusalsChangeNothing)
{
    inChild([] { IpSenderTransportManager("kept.example", "192.0.2.1", "").add(); });
    const std::string masterBefore = readFile(masterCf);
    const std::vector<std::string> mapBefore = mapRecords();

    const std::string empty = "other:Empty domain name specified: Success";
    const std::string noAddress = "other:You should specify at least one non-empty ip adress: Success";
    const auto invalid = [](const char* format, const std::string& value) {
        return "invalid:" + (boost::format(format) % value).str();
    };
    struct Case {
        std::string what;
        std::function<void()> op;
        std::string outcome;
    };
    using Ip = IpSenderTransportManager;
    using Domain = DomainSenderTransportManager;
    const Case cases[] = {
        {"empty domain", [] { Ip("", "192.0.2.1", "").add(); }, empty},
        {"no address", [] { Domain("d.example", "", "").add(); }, noAddress},
        {"domain with a blank", [] { Ip("d .example", "192.0.2.1", "").add(); },
         invalid(postfix::msg::invalidSenderDomain, "d .example")},
        {"domain like an option", [] { Domain("-o.example", "192.0.2.1", "").add(); },
         invalid(postfix::msg::invalidSenderDomain, "-o.example")},
        {"domain with a line feed", [] { Domain("a.example\nb", "192.0.2.1", "").add(); },
         invalid(postfix::msg::invalidSenderDomain, "a.example\nb")},
        {"short IPv4 address", [] { Ip("d.example", "192.0.2", "").add(); },
         invalid(postfix::msg::invalidIpv4Address, "192.0.2")},
        {"IPv6 address as IPv4", [] { Ip("d.example", "::1", "").add(); },
         invalid(postfix::msg::invalidIpv4Address, "::1")},
        {"IPv6 address in capitals", [] { Ip("d.example", "", "2001:DB8::1").add(); },
         "invalid:" + (boost::format(postfix::msg::ipv6NotCanonical) % "2001:DB8::1" % "2001:db8::1").str()},
        {"IPv6 address with a zone", [] { Domain("d.example", "", "fe80::1%eth0").add(); },
         invalid(postfix::msg::invalidIpv6Address, "fe80::1%eth0")},
        {"IPv4 address as IPv6", [] { Ip("d.example", "", "192.0.2.1").add(); },
         invalid(postfix::msg::invalidIpv6Address, "192.0.2.1")},
        {"bad address in a removal", [] { Ip("", "192.0.2.1/8", "").removeTransport(); },
         invalid(postfix::msg::invalidIpv4Address, "192.0.2.1/8")},
        {"bad domain in a record removal", [] { Domain("a b", "", "").removeDomain(); },
         invalid(postfix::msg::invalidSenderDomain, "a b")},
        {"service name longer than Postfix can listen on",
         [] { Domain(std::string(60, 'a') + ".example.com", "192.0.2.1", "2001:db8::1").add(); },
         invalid(postfix::msg::serviceNameTooLong,
                 "vantor-" + std::string(60, 'a') + ".example.com-192.0.2.1-2001-db8--1")},
        {"IP transport removal without address", [] { Ip("d.example", "", "").removeTransport(); },
         std::string("other:") + postfix::msg::ipMatchWithoutAddress + ": Success"},
        {"domain transport removal without domain", [] { Domain("", "192.0.2.1", "").removeTransport(); },
         std::string("other:") + postfix::msg::domainMatchWithoutDomain + ": Success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&] { EXPECT_EQ(outcome(c.op), c.outcome); });
        EXPECT_EQ(readFile(masterCf), masterBefore);
        EXPECT_EQ(mapRecords(), mapBefore);
    }
}

// The longest service name Postfix can listen on is written; one more
// character is refused (see RefusalsChangeNothing).
TEST_F(SenderTransportTest, TheLongestServiceNameThatFitsIsWritten)
{
    // "vantor-" + domain + "-192.0.2.1-": 99 characters.
    const std::string domain = std::string(63, 'a') + "." + std::string(17, 'b');
    inChild([&] { DomainSenderTransportManager(domain, "192.0.2.1", "").add(); });
    const std::vector<std::string> written = transportLines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].find(' '), postfix::senderTransportNameMax);
    inChild([&] {
        EXPECT_EQ(outcome([&] { DomainSenderTransportManager(domain + "b", "192.0.2.1", "").add(); }),
                  "invalid:" +
                      (boost::format(postfix::msg::serviceNameTooLong) % ("vantor-" + domain + "b-192.0.2.1-")).str());
    });
}

// A caller that does not lower-case: the service name and HELO name keep the
// domain as given, the record's own domain is lower case.
TEST(DomainSenderTransport, NamesItsServiceWithTheDomainAsGiven)
{
    const DomainSenderTransport transport("Shop.Example", "192.0.2.1", "");
    EXPECT_EQ(transport.name, "vantor-Shop.Example-192.0.2.1-");
    EXPECT_EQ(transport.command.back(), "-o smtp_helo_name=Shop.Example");
    EXPECT_EQ(transport.domain, "shop.example");
}

} // namespace

// Every spelling of an IPv6 address is the one inet_ntop gives, so that it
// names one service and one record; what is no address stays as it was for
// the checks to refuse.
TEST(SenderTransportAddresses, EverySpellingOfAnIpv6AddressIsOne)
{
    const std::pair<std::string, std::string> cases[] = {
        {"2001:db8::10", "2001:db8::10"},
        {"2001:DB8::10", "2001:db8::10"},
        {"2001:db8:0::10", "2001:db8::10"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0010", "2001:db8::10"},
        {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
        {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"}, // longer than as given
        {"", ""},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8::1 -o x=y", "2001:db8::1 -o x=y"},
    };
    for (const auto& [given, spelt] : cases)
        EXPECT_EQ(postfix::canonicalIpv6Address(given), spelt) << given;

    // The manager both programs build: its domain in lower case and its
    // address in that spelling, so that the check passes.
    const auto manager = postfix::makeSenderTransportManager("domain-name", "Shop.EXAMPLE", "", "2001:DB8:0::10");
    ASSERT_NE(manager, nullptr);
    const auto& domainManager = dynamic_cast<const DomainSenderTransportManager&>(*manager);
    EXPECT_EQ(domainManager.domain, "shop.example");
    EXPECT_EQ(domainManager.ip6, "2001:db8::10");
    EXPECT_NO_THROW(manager->check());
    EXPECT_NE(dynamic_cast<const IpSenderTransportManager*>(
                  postfix::makeSenderTransportManager("domain-ip", "a.example", "192.0.2.1", "").get()),
              nullptr);
    EXPECT_EQ(postfix::makeSenderTransportManager("explicit-ip", "a.example", "192.0.2.1", ""), nullptr);
    // Another spelling given straight to a manager would name a second
    // service for the address.
    EXPECT_THROW(IpSenderTransportManager("a.example", "", "2001:db8:0::10").check(), std::invalid_argument);
}
