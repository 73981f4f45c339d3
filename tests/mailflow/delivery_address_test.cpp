// Where Postfix delivers an address, as the handlers are given it: the
// routing paths with fixed settings, what is asked of Postfix and when, the
// readings Postfix could not finish either. (That every spelling agrees
// with Postfix itself is shown end to end, in tests/e2e/addresses.)
#include "mailflow/delivery_address.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mailflow/address_tokens.h"
#include "support/log_capture.h"

namespace {

using vantor::mailflow::DeliveryAddresses;
using vantor::mailflow::PostfixLookups;
using vantor::mailflow::PostfixSettings;

constexpr char kTable[] = "hash:/etc/postfix/local-test";

class FixedPostfix final : public PostfixLookups {
public:
    FixedPostfix()
    {
        values.myorigin = "origin.example";
        values.myhostname = "mx.example.net";
        values.mydomain = "example.net";
        values.mydestination = std::string("mx.example.net, localhost.example.net, localhost, ") + kTable;
        values.inetInterfaces = "loopback-only";
        tables[kTable] = {"local.example", "l1.example", "l2.example"};
    }

    const PostfixSettings* settings() override
    {
        ++settingsAsked;
        return readable ? &values : nullptr;
    }
    int lookup(const std::string& table, const std::string& key) override
    {
        ++lookups;
        if (broken)
            return -1;
        return tables[table].count(key) ? 1 : 0;
    }
    std::optional<std::map<std::string, std::string>> find(const std::string& table,
                                                           const std::vector<std::string>& keys) override
    {
        ++finds;
        if (broken)
            return std::nullopt;
        std::map<std::string, std::string> found;
        for (const std::string& key : keys) {
            if (const auto entry = entries[table].find(key); entry != entries[table].end())
                found.insert(*entry);
        }
        return found;
    }

    PostfixSettings values;
    std::map<std::string, std::set<std::string>> tables;
    // Tables with values, for find.
    std::map<std::string, std::map<std::string, std::string>> entries;
    int finds = 0;
    bool readable = true;
    bool broken = false;
    int settingsAsked = 0;
    int lookups = 0;
};

// The recipient of a one-address list, or "(undecided)".
std::string recipientOf(FixedPostfix& postfix, const std::string& text)
{
    const std::vector<std::string> listed = vantor::mailflow::listAddresses(text);
    DeliveryAddresses delivery(postfix);
    const auto read = delivery.recipient(listed.empty() ? "" : listed[0]);
    return read ? *read : "(undecided)";
}

TEST(DeliveryAddress, FollowsPostfixsRouting)
{
    struct Case {
        const char* given;
        const char* delivered;
    };
    const Case cases[] = {
        {"victim@example.org", "victim@example.org"},
        {"\"victim\"@Example.ORG.", "victim@example.org"},
        {"Victim(x)@example.org", "victim@example.org"},
        {"<@relay.example,@r2:victim@example.org>", "victim@example.org"},
        // A local domain is stripped and its local part routed on.
        {"victim%example.org@localhost", "victim@example.org"},
        {"victim%example.org@LOCALHOST.", "victim@example.org"},
        {"example.org!victim@mx.example.net", "victim@example.org"},
        {"\"victim@example.org \"@localhost", "victim@example.org"},
        {"victim%example.org%localhost@localhost", "victim@example.org"},
        {"victim%example.org@local.example", "victim@example.org"},
        {"victim%example.org@[127.0.0.1]", "victim@example.org"},
        {"victim%example.org@[127.000.000.001]", "victim@example.org"},
        {"victim%example.org@[IPv6:::1]", "victim@example.org"},
        // Not this host: the routing stays for the next one.
        {"victim%example.org@other.example", "victim%example.org@other.example"},
        {"victim%example.org@[127.0.0.2]", "victim%example.org@[127.0.0.2]"},
        {"victim@localhost", "victim@localhost"},
        // Without a domain Postfix adds $myorigin, after the routing.
        {"victim", "victim@origin.example"},
        {"victim%example.org", "victim@example.org"},
        {"example.org!victim", "victim@example.org"},
        {"a!b!victim", "b!victim@a"},
        {"", "mailer-daemon@origin.example"},
        // The local part keeps the quotes it needs.
        {"\"vic tim\"@Example.org", "\"vic tim\"@example.org"},
        {"\"vic.tim\"@example.org", "vic.tim@example.org"},
        {"\"a\\\"b\"@example.org", "\"a\\\"b\"@example.org"},
        // What the SMTP server would refuse still reads the way Postfix reads it.
        {"victim@example.org..", "victim@example.org.."},
    };
    for (const Case& c : cases) {
        FixedPostfix postfix;
        EXPECT_EQ(recipientOf(postfix, c.given), c.delivered) << c.given;
    }
}

// Postfix bounces mail as "bad address syntax" when the domain it ends at is
// no host name or address literal, even where mydestination lists it; with
// smtputf8_enable when the address is not UTF-8, without it when the domain
// is beyond ASCII; and when the local part starts with '-' and
// allow_min_user is off. No handler needs to see such a recipient.
TEST(DeliveryAddress, TellsTheRecipientsPostfixBouncesForTheirSyntax)
{
    struct Case {
        const char* read;
        bool bad;
    };
    const Case cases[] = {
        {"victim@example.org", false},
        {"victim@ex_ample-1.example.org", false},
        {"victim@[192.0.2.7]", false},
        {"victim@[ipv6:2001:db8::1]", false},
        {"victim@localhost", false},
        {"victim@local.example", false},
        // Listed in mydestination, yet no host name: Postfix bounces it.
        {"victim@4.3.2.1", true},
        {"victim@-dash.local", true},
        {"victim", false},
        {"victim@", true},
        {"victim@example.org>", true},
        {"victim@example.org.", true},
        {"victim@example..org", true},
        {"victim@.example.org", true},
        {"victim@-example.org", true},
        {"victim@example-.org", true},
        {"victim@192.0.2.7", true},
        {"victim@[192.0.2.7]>", true},
        {"victim@[192.0.2.300]", true},
        {"victim@[example.org]", true},
        {"\"victim@x\"@example.org(", true},
    };
    FixedPostfix postfix;
    postfix.tables[kTable].insert({"4.3.2.1", "-dash.local"});
    DeliveryAddresses delivery(postfix);
    for (const Case& c : cases)
        EXPECT_EQ(delivery.badSyntax(c.read), c.bad) << c.read;
    const std::string longLabel = "victim@" + std::string(63, 'a') + ".example";
    EXPECT_EQ(delivery.badSyntax(longLabel), false);
    EXPECT_EQ(delivery.badSyntax("victim@a" + longLabel.substr(7)), true);
    // In ASCII the form alone decides: Postfix is never asked.
    EXPECT_EQ(postfix.settingsAsked + postfix.lookups, 0);

    // A leading '-', quoted or not, is bounced unless allow_min_user is set;
    // Postfix must be asked whether it is.
    for (const bool allowed : {false, true}) {
        FixedPostfix minUser;
        minUser.values.allowMinUser = allowed;
        DeliveryAddresses minUserDelivery(minUser);
        for (const char* read : {"-victim@example.org", "\"-victim x\"@example.org"})
            EXPECT_EQ(minUserDelivery.badSyntax(read), !allowed) << read;
        EXPECT_EQ(minUserDelivery.badSyntax("victim-@example.org"), false);
    }
    FixedPostfix unreadable;
    unreadable.readable = false;
    DeliveryAddresses undecided(unreadable);
    EXPECT_EQ(undecided.badSyntax("-victim@example.org"), std::nullopt);
    EXPECT_EQ(undecided.badSyntax("v\xC3\xAF" "ctim@example.org"), std::nullopt);

    // Beyond ASCII: text that is not UTF-8 is bounced where Postfix reads
    // UTF-8, a domain beyond ASCII where it does not; an address literal
    // is judged by its form alone.
    const struct {
        const char* read;
        bool utf8;
        bool ascii;
    } beyond[] = {
        {"v\xC3\xAF" "ctim@example.org", false, false},
        {"victim@b\xC3\xBC" "cher.example", false, true},
        {"victim\xC3@example.org", true, false},
        {"victim@ex\xC3" "ample.org", true, true},
        {"victim\xC0\xAF@example.org", true, false},
        {"victim\xED\xA0\x80@example.org", true, false},
        {"victim\xC3@[192.0.2.7]", false, false},
        {"v\xC3\xAF" "ctim@exa_mple-.org", true, true},
    };
    for (const bool utf8 : {true, false}) {
        FixedPostfix postfix8;
        postfix8.values.smtputf8 = utf8;
        DeliveryAddresses delivery8(postfix8);
        for (const auto& c : beyond)
            EXPECT_EQ(delivery8.badSyntax(c.read), utf8 ? c.utf8 : c.ascii) << testing::PrintToString(c.read) << utf8;
    }
}

TEST(DeliveryAddress, SendersAndMydestinationPatterns)
{
    FixedPostfix postfix;
    DeliveryAddresses delivery(postfix);
    EXPECT_EQ(delivery.sender(""), "");
    EXPECT_EQ(delivery.sender("bob%example.net@localhost"), "bob@example.net");

    // Postfix matches mydestination's names whole, and a '!' excludes.
    FixedPostfix patterns;
    patterns.values.mydestination = ".example.net, !localhost, localhost";
    EXPECT_EQ(recipientOf(patterns, "v%example.org@mx.example.net"), "v%example.org@mx.example.net");
    EXPECT_EQ(recipientOf(patterns, "v%example.org@localhost"), "v%example.org@localhost");
    // ... but never the host's own address literal.
    EXPECT_EQ(recipientOf(patterns, "v%example.org@[127.0.0.1]"), "v@example.org");
}

// A plain address costs no postmap, and as a sender no postconf either; a
// recipient needs the settings for its extension. Every reading that needs
// Postfix's answer and cannot get it is undecided.
TEST(DeliveryAddress, AsksPostfixOnlyWhenTheAddressNeedsIt)
{
    FixedPostfix plain;
    plain.readable = false;
    DeliveryAddresses senders(plain);
    EXPECT_EQ(senders.sender("Victim@Example.ORG."), "victim@example.org");
    EXPECT_EQ(senders.sender("vic tim@example.org"), "\"vic tim\"@example.org");
    EXPECT_EQ(plain.settingsAsked, 0);
    EXPECT_EQ(recipientOf(plain, "Victim@Example.ORG."), "(undecided)");
    EXPECT_EQ(plain.lookups, 0);
    EXPECT_EQ(recipientOf(plain, "victim%example.org@localhost"), "(undecided)");
    EXPECT_EQ(recipientOf(plain, "victim"), "(undecided)");
    FixedPostfix settingsOnly;
    EXPECT_EQ(recipientOf(settingsOnly, "Victim+Tag@Example.ORG."), "victim+tag@example.org");
    EXPECT_EQ(settingsOnly.lookups, 0);

    FixedPostfix broken;
    broken.broken = true;
    EXPECT_EQ(recipientOf(broken, "victim@example.org"), "victim@example.org");
    EXPECT_EQ(recipientOf(broken, "victim%example.org@localhost"), "victim@example.org");
    EXPECT_EQ(recipientOf(broken, "victim%example.org@elsewhere.example"), "(undecided)");

    // Each domain is looked up once; an address that would need more than
    // a few distinct look-ups is undecided.
    FixedPostfix counted;
    DeliveryAddresses delivery(counted);
    EXPECT_EQ(delivery.recipient("v%example.org@local.example"), "v@example.org");
    EXPECT_EQ(delivery.recipient("w%example.org@local.example"), "w@example.org");
    EXPECT_EQ(counted.lookups, 1);
    std::string chain = "v%example.org";
    for (int i = 0; i < 20; ++i) {
        const std::string domain = "d" + std::to_string(i) + ".example";
        counted.tables[kTable].insert(domain);
        chain += "%" + domain;
    }
    EXPECT_EQ(delivery.recipient(chain + "@local.example"), std::nullopt);
    // However many addresses a message has, its readings look up so many
    // domains in all: each look-up is a postmap run.
    FixedPostfix many;
    DeliveryAddresses message(many);
    for (int i = 0; i < 64; ++i) {
        const std::string domain = "r" + std::to_string(i) + ".example";
        EXPECT_EQ(message.recipient("v%example.org@" + domain), "v%example.org@" + domain);
    }
    EXPECT_EQ(message.recipient("v%example.org@one-more.example"), std::nullopt);
    EXPECT_EQ(message.recipient("plain@one-more.example"), "plain@one-more.example");
    EXPECT_EQ(many.lookups, 64);
}

// Each routing step rereads the address: a header-long address that routes
// at every character would take minutes, so past a bound of work it is
// undecided (its message waits); a long address that routes a few times,
// or a short one that routes many, is read as Postfix reads it.
TEST(DeliveryAddress, LongRoutingIsBounded)
{
    std::string hops = "victim%example.org";
    for (int i = 0; i < 400; ++i)
        hops += "%localhost";
    const std::string longLocal(100000, 'v');
    const struct {
        std::string given;
        std::optional<std::string> delivered;
    } cases[] = {
        {"u" + std::string(100000, '@'), std::nullopt},
        {"u" + std::string(100000, '%') + "@localhost", std::nullopt},
        {longLocal + "%example.org@localhost", longLocal + "@example.org"},
        {hops + "@localhost", "victim@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 40));
        FixedPostfix postfix;
        DeliveryAddresses delivery(postfix);
        const testsupport::LogCapture log;
        EXPECT_EQ(delivery.recipient(c.given), c.delivered);
        // Given up on for the work it would take, not after it.
        const bool cutShort = !log.messages().empty() && log.messages().back().text.starts_with("An address of ");
        EXPECT_EQ(cutShort, !c.delivered);
    }
}

TEST(DeliveryAddress, MacroValuesInHandlerForm)
{
    FixedPostfix postfix;
    DeliveryAddresses read(postfix);
    EXPECT_EQ(read.recipientOfMacro("Victim@Example.ORG"), "victim@example.org");
    EXPECT_EQ(read.recipientOfMacro("\"vic tim\"@example.org"), "\"vic tim\"@example.org");
    EXPECT_EQ(read.recipientOfMacro("\"victim@example.org \"@[192.0.2.1]"), "\"victim@example.org \"@[192.0.2.1]");
    EXPECT_EQ(read.recipientOfMacro(""), "");
    // An ASCII sender needs none of Postfix's settings; a recipient needs
    // them for its extension.
    FixedPostfix plain;
    plain.readable = false;
    DeliveryAddresses delivery(plain);
    EXPECT_EQ(delivery.senderOfMacro("Bob@Example.NET", "Bob@Example.NET"), "bob@example.net");
    EXPECT_EQ(plain.settingsAsked, 0);
    EXPECT_EQ(delivery.recipientOfMacro("Victim@Example.ORG"), std::nullopt);
    EXPECT_EQ(read.recipientOfMacro("V\xC3\x8F@EX\xC3\x84MPLE.ORG"), "v\xC3\xAF@ex\xC3\xA4mple.org");
    // {mail_addr} is Postfix's reading before the cleanup server, which
    // turns MAILER-DAEMON into the null sender.
    EXPECT_EQ(read.senderOfMacro("MAILER-DAEMON@origin.example", "MAILER-DAEMON"), "");
    EXPECT_EQ(read.senderOfMacro("mailer-daemon@elsewhere.example", "mailer-daemon@elsewhere.example"),
              "mailer-daemon@elsewhere.example");
}

// The cleanup server replaces a sender that rewrites to
// MAILER-DAEMON@$myorigin (in any case) by the null sender; a recipient of
// that name stays, and so does the name at another domain.
TEST(DeliveryAddress, MailerDaemonSenderIsTheNullSender)
{
    const struct {
        const char* given;
        const char* sender;
    } cases[] = {
        {"MAILER-DAEMON", ""},
        {"mailer-daemon", ""},
        {"Mailer-Daemon@Origin.Example", ""},
        {"MAILER-DAEMON@origin.example.", ""},
        {"origin.example!MAILER-DAEMON", ""},
        {"MAILER-DAEMON%origin.example", ""},
        {"MAILER-DAEMON@mx.example.net", "mailer-daemon@mx.example.net"},
        {"MAILER-DAEMON@other.example", "mailer-daemon@other.example"},
        {"MAILER-DAEMONS", "mailer-daemons@origin.example"},
        // Routed there only after cleanup: a sender that bounces to it.
        {"MAILER-DAEMON%origin.example@localhost", "mailer-daemon@origin.example"},
        {"postmaster", "postmaster@origin.example"},
        {"alice", "alice@origin.example"},
    };
    for (const auto& c : cases) {
        FixedPostfix postfix;
        DeliveryAddresses delivery(postfix);
        EXPECT_EQ(delivery.sender(c.given), c.sender) << c.given;
    }
    FixedPostfix postfix;
    DeliveryAddresses delivery(postfix);
    EXPECT_EQ(delivery.recipient("MAILER-DAEMON"), "mailer-daemon@origin.example");
    // Without @$myorigin appended, the bare name is no null sender.
    postfix.values.appendAtMyorigin = false;
    DeliveryAddresses unqualified(postfix);
    EXPECT_EQ(unqualified.sender("MAILER-DAEMON@origin.example"), "mailer-daemon@origin.example");

    // A plain sender costs no settings.
    FixedPostfix plain;
    plain.readable = false;
    DeliveryAddresses cheap(plain);
    EXPECT_EQ(cheap.sender("Bob@Example.NET"), "bob@example.net");
    EXPECT_EQ(plain.settingsAsked, 0);
}

// Letters beyond ASCII fold as Postfix's look-ups fold them: through
// Unicode's case folding where smtputf8_enable is on, in ASCII only where
// it is off; local domains match in that form too.
TEST(DeliveryAddress, CaseFoldsAsPostfixLookupsFold)
{
    const struct {
        const char* given;
        const char* utf8;  // smtputf8_enable = yes
        const char* ascii; // smtputf8_enable = no
    } cases[] = {
        {"V\xC3\x8F" "CTIM@example.net", "v\xC3\xAF" "ctim@example.net", "v\xC3\x8F" "ctim@example.net"},
        {"victim@EX\xC3\x84MPLE.ORG", "victim@ex\xC3\xA4mple.org", "victim@ex\xC3\x84mple.org"},
        // Sharp s, capital or small, folds to ss; final sigma to sigma.
        {"STRA\xE1\xBA\x9E" "E@example.org", "strasse@example.org", "stra\xE1\xBA\x9E" "e@example.org"},
        {"stra\xC3\x9F" "e@example.org", "strasse@example.org", "stra\xC3\x9F" "e@example.org"},
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3@example.org",
         "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x83@example.org",
         "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3@example.org"},
        // Turkish dotted capital I: i and a combining dot, not the Turkish i.
        {"\xC4\xB0nci@example.org", "i\xCC\x87nci@example.org", "\xC4\xB0nci@example.org"},
        // Not UTF-8: Postfix's look-ups find nothing for it; ASCII folds.
        {"V\xC3ICTIM@example.org", "v\xC3ictim@example.org", "v\xC3ictim@example.org"},
        // A local domain in upper case beyond ASCII is still local.
        {"v%example.org@L\xC3\x96" "CAL.example", "v@example.org", "v%example.org@l\xC3\x96" "cal.example"},
    };
    for (const auto& c : cases) {
        for (const bool utf8 : {true, false}) {
            FixedPostfix postfix;
            postfix.values.smtputf8 = utf8;
            postfix.tables[kTable].insert("l\xC3\xB6" "cal.example");
            EXPECT_EQ(recipientOf(postfix, c.given), utf8 ? c.utf8 : c.ascii) << c.given << " utf8 " << utf8;
        }
    }
    // The setting is asked for only by text beyond ASCII.
    FixedPostfix plain;
    plain.readable = false;
    EXPECT_EQ(recipientOf(plain, "V\xC3\x8F" "CTIM@example.net"), "(undecided)");
    EXPECT_EQ(vantor::mailflow::handlerAddress("V\xC3\x8F@x.example", true), "v\xC3\xAF@x.example");
    EXPECT_EQ(vantor::mailflow::handlerAddress("V\xC3\x8F@x.example", false), "v\xC3\x8F@x.example");
}

// Postfix's look-ups try user+tag@domain, then user@domain: mail for an
// extended name goes where the name goes unless the tables hold the whole
// extended address. The handlers get the address the look-ups found, quoted
// only where what is left needs it; the tables decide, in Postfix's order:
// the cleanup server's aliases (through a domain alias), then the virtual
// agent's mailboxes or the local agent's aliases.
class ExtensionTables {
public:
    static constexpr char kAliases[] = "hash:/etc/postfix/virtual";
    static constexpr char kMailboxes[] = "hash:/etc/postfix/vmailbox";
    static constexpr char kLocalAliases[] = "hash:/etc/aliases";

    static void fill(FixedPostfix& postfix, const char* delimiter)
    {
        postfix.values.recipientDelimiter = delimiter;
        postfix.values.virtualAliasMaps = kAliases;
        postfix.values.virtualMailboxMaps = kMailboxes;
        postfix.values.aliasMaps = kLocalAliases;
        for (const char* mailbox : {"victim", "keep+box", "keep", "\"vic tim\"", "v\xC3\xAF" "ctim", "postmaster",
                                    "owner", "owner-list", "mailer", "double", "list", "x", "sales"})
            postfix.entries[kMailboxes][std::string(mailbox) + "@example.org"] = "example.org/box/";
        // $myorigin takes the local-part keys of the aliasing, yet is no
        // domain of the local agent.
        postfix.entries[kMailboxes]["info-desk@origin.example"] = "origin.example/info-desk/";
        postfix.entries[kAliases] = {{"sales+eu@example.org", "victim@example.org"},
                                     {"info-desk@example.org", "victim@example.org"},
                                     {"alias@example.org", "victim@example.org"},
                                     {"@alias.example", "@example.org"},
                                     {"@catchall.example", "victim@example.org"}};
        postfix.entries[kLocalAliases] = {{"list+x", "root"}, {"postmaster", "root"}};
    }
};

TEST(DeliveryAddress, ExtensionsSplitAsPostfixsLookupsSplitThem)
{
    struct Case {
        const char* delimiter;
        const char* given;
        const char* found;
    };
    const Case cases[] = {
        {"+", "victim+tag@example.org", "victim@example.org"},
        {"+", "victim+@example.org", "victim@example.org"},
        {"+", "victim++a+b@example.org", "victim@example.org"},
        {"+", "VICTIM+Tag@EXAMPLE.ORG.", "victim@example.org"},
        {"+", "V\xC3\x8F" "CTIM+T\xC3\x84G@example.org", "v\xC3\xAF" "ctim@example.org"},
        // Nothing before the delimiter: Postfix keeps the name whole.
        {"+", "+victim@example.org", "+victim@example.org"},
        {"+", "+@example.org", "+@example.org"},
        {"+", "victim-tag@example.org", "victim-tag@example.org"},
        {"", "victim+tag@example.org", "victim+tag@example.org"},
        // The tag of a quoted local part goes with whatever it holds; what
        // is left is quoted only where it needs to be.
        {"+", "\"victim+x y\"@example.org", "victim@example.org"},
        {"+", "\"victim+ \"@example.org", "victim@example.org"},
        {"+", "\"victim+x\\\"y\"@example.org", "victim@example.org"},
        {"+", "\"victim+a\\\\b\"@example.org", "victim@example.org"},
        {"+", "\"vic tim+x\"@example.org", "\"vic tim\"@example.org"},
        {"+", "\"victim+a@b\"@example.org", "victim@example.org"},
        // Routed first, then split.
        {"+", "victim+tag%example.org@localhost", "victim@example.org"},
        // The whole extended address in a table keeps its extension.
        {"+", "keep+box@example.org", "keep+box@example.org"},
        {"+", "KEEP+Box@Example.ORG", "keep+box@example.org"},
        {"+", "keep+other@example.org", "keep@example.org"},
        {"+", "sales+eu@example.org", "sales+eu@example.org"},
        {"+", "alias+x@example.org", "alias@example.org"},
        // Found under neither name (another host's recipient, an unknown
        // name, a catch-all): delivered to as it is.
        {"+", "someone+tag@remote.example", "someone+tag@remote.example"},
        {"+", "sales+xx@example.org", "sales@example.org"},
        {"+", "nobody+x@example.org", "nobody+x@example.org"},
        // Routed through a domain of this host, an alias's name was looked
        // up at that domain only: the mailbox look-up splits it.
        {"+", "sales+eu%example.org@localhost", "sales@example.org"},
        {"+-", "info-desk@origin.example", "info-desk@origin.example"},
        {"+", "nobody+x@catchall.example", "nobody+x@catchall.example"},
        // A domain alias keeps the extension, which the mailbox look-up at
        // its target drops.
        {"+", "victim+tag@alias.example", "victim@alias.example"},
        {"+", "team+eu@alias.example", "team+eu@alias.example"},
        // A domain of this host: its aliases are local parts, its users are
        // found without the extension.
        {"+", "root+x@localhost", "root@localhost"},
        {"+", "list+x@localhost", "list+x@localhost"},
        {"+-", "victim-tag@example.org", "victim@example.org"},
        {"+-", "victim-a+b@example.org", "victim@example.org"},
        {"+-", "victim+a-b@example.org", "victim@example.org"},
        {"+-", "info-desk@example.org", "info-desk@example.org"},
        // Names Postfix never splits.
        {"+-", "owner-list2@example.org", "owner-list2@example.org"},
        {"+-", "Owner-List2@example.org", "owner-list2@example.org"},
        {"+-", "list-request@example.org", "list-request@example.org"},
        {"+-", "list-Request@example.org", "list-request@example.org"},
        {"+-", "-request@example.org", "-request@example.org"},
        {"+-", "x-request+y@example.org", "x@example.org"},
        {"+-", "MAILER-DAEMON@example.org", "mailer-daemon@example.org"},
        {"+-", "double-bounce@example.org", "double-bounce@example.org"},
        {"+-", "postmaster@example.org", "postmaster@example.org"},
        {"+-", "postmaster+x@example.org", "postmaster@example.org"},
        {"+-", "mailer-daemon-x@example.org", "mailer@example.org"},
        // owner-* only with '-' among the delimiters.
        {"+", "owner-list+x@example.org", "owner-list@example.org"},
    };
    for (const Case& c : cases) {
        FixedPostfix postfix;
        ExtensionTables::fill(postfix, c.delimiter);
        const std::vector<std::string> listed = vantor::mailflow::listAddresses(c.given);
        ASSERT_EQ(listed.size(), 1u) << c.given;
        DeliveryAddresses delivery(postfix);
        EXPECT_EQ(delivery.recipient(listed[0]), c.found) << c.delimiter << " " << c.given;
        // The same from Postfix's own reading of the recipient, where that
        // is the address as given.
        if (std::string_view(c.given).find('%') == std::string_view::npos && !std::string_view(c.given).ends_with('.')) {
            EXPECT_EQ(delivery.recipientOfMacro(vantor::mailflow::quoteLocalPart(listed[0])), c.found)
                << c.delimiter << " " << c.given;
        }
    }

    FixedPostfix postfix;
    ExtensionTables::fill(postfix, "+-");
    DeliveryAddresses delivery(postfix);
    // Senders keep their extensions: bounces go to the address as given.
    EXPECT_EQ(delivery.sender("victim+tag@example.org"), "victim+tag@example.org");
    // An address without a delimiter costs no look-up; one named again
    // costs none again.
    EXPECT_EQ(delivery.recipient("plain@example.org"), "plain@example.org");
    EXPECT_EQ(postfix.finds, 0);
    EXPECT_EQ(delivery.recipient("victim+a@example.org"), "victim@example.org");
    const int finds = postfix.finds;
    EXPECT_EQ(delivery.recipient("victim+a@example.org"), "victim@example.org");
    EXPECT_EQ(postfix.finds, finds);
    // Postfix's settings for the names it keeps whole.
    postfix.values.ownerRequestSpecial = false;
    postfix.values.doubleBounceSender = "Bounce-Twice";
    DeliveryAddresses other(postfix);
    EXPECT_EQ(other.recipient("owner-list2@example.org"), "owner@example.org");
    EXPECT_EQ(other.recipient("owner-list@example.org"), "owner-list@example.org");
    EXPECT_EQ(other.recipient("list-request@example.org"), "list@example.org");
    EXPECT_EQ(other.recipient("bounce-twice@example.org"), "bounce-twice@example.org");
    EXPECT_EQ(other.recipient("double-bounce@example.org"), "double@example.org");
    // Text Postfix cannot fold, it finds nothing for: nothing is split.
    EXPECT_EQ(other.recipient("v\xC3+x@example.org"), "v\xC3+x@example.org");

    // A pattern table is asked for the whole address only.
    FixedPostfix patterns;
    ExtensionTables::fill(patterns, "+");
    patterns.values.virtualAliasMaps = std::string("regexp:/etc/postfix/virtual.re, ") + ExtensionTables::kAliases;
    patterns.entries["regexp:/etc/postfix/virtual.re"] = {{"lone@example.org", "victim@example.org"},
                                                          {"regexp+x@example.org", "victim@example.org"}};
    DeliveryAddresses patterned(patterns);
    EXPECT_EQ(patterned.recipient("lone+x@example.org"), "lone+x@example.org");
    EXPECT_EQ(patterned.recipient("regexp+x@example.org"), "regexp+x@example.org");
    // So is a union that a pattern table leads.
    FixedPostfix union_;
    ExtensionTables::fill(union_, "+");
    const std::string unionTable = "unionmap:{regexp:/etc/postfix/virtual.re, hash:/etc/postfix/more}";
    union_.values.virtualAliasMaps = unionTable;
    union_.entries[unionTable] = {{"lone@example.org", "victim@example.org"}};
    DeliveryAddresses unioned(union_);
    EXPECT_EQ(unioned.recipient("lone+x@example.org"), "lone+x@example.org");
    // A table behind proxymap is read itself: the milter's account may not
    // reach the service.
    FixedPostfix proxied;
    ExtensionTables::fill(proxied, "+");
    proxied.values.virtualAliasMaps = std::string("proxy:") + ExtensionTables::kAliases;
    DeliveryAddresses throughProxy(proxied);
    EXPECT_EQ(throughProxy.recipient("sales+eu@example.org"), "sales+eu@example.org");
    EXPECT_EQ(throughProxy.recipient("alias+x@example.org"), "alias@example.org");

    // A table that cannot be read, or domain aliases without end, leave
    // the mailbox undecided (the message waits); without an extension the
    // tables are not asked.
    FixedPostfix broken;
    ExtensionTables::fill(broken, "+");
    broken.broken = true;
    DeliveryAddresses undecided(broken);
    EXPECT_EQ(undecided.recipient("victim@example.org"), "victim@example.org");
    EXPECT_EQ(undecided.recipient("victim+tag@example.org"), std::nullopt);
    FixedPostfix looping;
    ExtensionTables::fill(looping, "+");
    looping.entries[ExtensionTables::kAliases]["@loop.example"] = "@loop.example";
    DeliveryAddresses endless(looping);
    EXPECT_EQ(endless.recipient("victim+tag@loop.example"), std::nullopt);
}

} // namespace
