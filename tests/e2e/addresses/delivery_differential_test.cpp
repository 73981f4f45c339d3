// Every spelling of an address, read by the milter and by the sendmail
// wrapper, selects the handlers of the address Postfix delivers to: spellings
// are generated from parts (local parts plain, quoted, with blanks,
// comments, routing and case, upper case beyond ASCII too; domains in case, quoted, with a trailing dot
// or '@', escaped, as the host's own address literal in several spellings,
// through localhost, $myhostname and a mydestination table; routes, brackets,
// display names, groups and trailing punctuation), handed to the sandbox's
// Postfix through SMTP and through the wrapper, and the addresses that
// Postfix's discard agent reports delivered (to=<...>) are compared with the
// addresses an all-recipients handler was given. Postfix is the oracle: the
// test knows no expected address of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/addresses/postfix_oracle.h"
#include "e2e/mail_handler_fixture.h"
#include "e2e/vnt-pc-remote/milter_fixture.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/loopback_port.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace deliverytest {
namespace {

namespace fs = std::filesystem;
using addresstest::kWrapper;
using addresstest::lower;
using addresstest::MailLog;
using addresstest::replaced;
using addresstest::unquoted;
using handlertest::kRecords;
using handlertest::splitLines;
using handlertest::splitTabs;

constexpr char kMyHostname[] = "mx.diff.test";
constexpr char kTableDomain[] = "local.example";
// Domains of the host by the table that are no valid host names: Postfix
// delivers to them all the same.
const std::vector<std::string> kOddTableDomains = {"under_score.local", "4.3.2.1", std::string(64, 'l') + ".local",
                                                   "-dash.local", "dot..local"};
constexpr int kBeforeQueue = 1;
constexpr int kBeforeSendmail = 4;
// Recipients per SMTP transaction: Postfix's own default limit is 1000.
constexpr size_t kPerMessage = 400;

// Mailboxes named with letters beyond ASCII, spelt as a panel may spell
// them. Postfix reaches them through a virtual alias table keyed by its own
// folding of these names (postmap -s shows the keys it stored), each mapped
// to itself, so Postfix logs a delivery to one of them by that key
// whichever spelling named it: the spellings below prove the folding.
const std::vector<std::string> kFoldedMailboxes = {"vïctim@exämple.org", "Straße@Exämple.org", "σοφος@exämple.org",
                                                   "İnci@exämple.org"};

// The spellings, each naming a mailbox of its own (victimN, where {v}
// stands) so that a failure points at its spelling; {d} is a domain of the
// host, {a} the address in its outer form, {n} the spelling's number. The
// spellings of the report come every time, the generated ones sample at a
// time.
std::vector<std::string> generateSpellings(bool smtp, size_t sample = 1)
{
    const std::vector<std::string> locals = {"{v}",     "\"{v}\"",          "Vic{v}", "VIC{v}",     "{v}(comment)",
                                             "(c){v}",  "\"vic tim {v}\"",  "{v}+tag", "\"{v}\"(c)", "{v}.dot",
                                             "\"{v} \""};
    const std::vector<std::string> domains = {"example.org",     "Example.ORG",    "example.org.",    "\"example.org\"",
                                              "example.\"org\"", "example.org(c)", "(c) example.org", "example\\.org",
                                              "example.org@",    "EXAMPLE.ORG.",   "example . org"};
    // The host's own domains and address literals, spelt several ways, and
    // literals of other hosts.
    const std::vector<std::string> localDomains = {"localhost",
                                                   "LOCALHOST.",
                                                   "[127.0.0.1]",
                                                   "[127.000.000.001]",
                                                   "[IPv6:::1]",
                                                   kMyHostname,
                                                   kTableDomain,
                                                   "Local.Example.",
                                                   "localhost.diff.test",
                                                   "[127.0.0.2]",
                                                   "[192.0.2.7]",
                                                   "[ipv6:0:0:0:0:0:0:0:1]",
                                                   "\"localhost\""};
    const std::vector<std::string> routes = {"{v}%example.org@{d}",          "example.org!{v}@{d}",
                                             "\"{v}@example.org\"@{d}",      "\"{v}@example.org \"@{d}",
                                             "{v}%example.org%localhost@{d}", "\"{v}%example.org\"@{d}",
                                             "{v}@{d}",                      "{v}%example.org%@{d}",
                                             "\"example.org!{v}\"@{d}",      "{v}%example.org@{d}."};
    // As an SMTP argument a blank outside brackets starts an ESMTP option,
    // so the SMTP forms hold theirs inside; as a list, every form is text.
    const std::vector<std::string> outer =
        smtp ? std::vector<std::string>{"{a}",           "<{a}>",           "<<{a}>>",      "<@a.test:{a}>",
                                        "<@a.test,@b.test:{a}>", "<{a},>",  "<{a};>",       "<{a}<x{n}>>",
                                        "<{a}>x",        "<Name <{a}>>",    "<grp: {a};>",  "<{a} (c)>"}
             : std::vector<std::string>{"{a}",      "Name <{a}>",    "<{a}> (c)",     "grp: {a};", "{a},",
                                        "{a};",     "<<{a}>>",       "<@a.test:{a}>", "<@a.test,@b.test:{a}>",
                                        "\"Name\" <{a}>"};
    std::vector<std::string> spellings;
    int n = 0;
    const auto add = [&](const std::string& address, const std::string& form) {
        ++n;
        spellings.push_back(replaced(replaced(replaced(form, "{a}", address), "{n}", std::to_string(n)), "{v}",
                                     "victim" + std::to_string(n)));
    };
    // Every local part with every domain, and every route through every
    // host domain, in every outer form; with sample above 1 only every
    // sample-th of them.
    size_t made = 0;
    const auto addSome = [&](const std::string& address, const std::string& form) {
        if (made++ % sample == 0)
            add(address, form);
    };
    for (const std::string& form : outer) {
        for (const std::string& local : locals) {
            for (const std::string& domain : domains)
                addSome(local + "@" + domain, form);
        }
        for (const std::string& route : routes) {
            for (const std::string& host : localDomains)
                addSome(replaced(route, "{d}", host), form);
        }
    }
    // The spellings of the report, each once.
    for (const char* text :
         {"{v}(x)@example.org", "{v}@example.org(x)", "(x){v}@example.org", "{v} @example.org", "{v}@example.org@",
          "{v}@example.org,", "{v}@example.org;", "\"{v}\"@\"example.org\"", "{v}@example.\"org\"",
          "@a.test:@b.test:{v}@example.org", "{v}%example.org@[127.000.000.001]", "{v}%example.org%@localhost",
          "\"{v}@example.org \"@localhost", "{v}@example\\.org", "\"vic\"{v}@example.org", "Boss{v}@example.net",
          "BOSS{v}@EXAMPLE.NET.", "{v}%example.org@local.example", "example.org!{v}@local.example",
          "\"{v}@example.org\"@local.example", "{v}@example.org<x>", "{v}", "{v}@"})
        add(text, "{a}");
    // Upper case beyond ASCII, for the mailboxes of kFoldedMailboxes: sharp
    // s capital and small, final and medial sigma, the dotted capital I.
    for (const char* text : {"VÏCTIM@EXÄMPLE.ORG", "Vïctim@exämple.org", "vÏctim@Exämple.ORG", "STRAẞE@exämple.org",
                             "straße@EXÄMPLE.ORG", "STRASSE@exämple.org", "ΣΟΦΟΣ@exämple.org", "σοφοσ@EXÄMPLE.ORG",
                             "İnci@EXÄMPLE.ORG", "İNCI@exämple.org"})
        add(text, "{a}");
    // Mixed, so that no message gets only spellings that Postfix refuses.
    std::shuffle(spellings.begin(), spellings.end(), std::mt19937(1));
    return spellings;
}

class DeliveryDifferential : public handlertest::HandlerFixture<kBeforeQueue> {
protected:
    static inline miltere2e::Daemon* daemon = nullptr;
    static inline int macroSmtp = 0;   // Postfix sends the address macros
    static inline int noMacroSmtp = 0; // it sends none: the milter reads the argument
    static inline std::string log;

    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        log = testsupport::sandboxFile("maillog");
        std::string localDomains = std::string(kTableDomain) + " OK\n";
        for (const std::string& domain : kOddTableDomains)
            localDomains += domain + " OK\n";
        testsupport::writeFile("/etc/postfix/localdomains", localDomains);
        EXPECT_EQ(testsupport::run({"/usr/sbin/postmap", "/etc/postfix/localdomains"}).exitCode, 0);
        // postconf -e replaces a parameter where main.cf sets it: a second
        // setting would make every Postfix process warn at its start, and
        // postlogd stalls on more warnings than its socket queues at once.
        const testsupport::RunResult configured = testsupport::run(
            {"/usr/sbin/postconf", "-e", std::string("myhostname = ") + kMyHostname, "mydomain = diff.test",
             "mydestination = $myhostname, localhost.$mydomain, localhost, hash:/etc/postfix/localdomains",
             "inet_interfaces = loopback-only", "inet_protocols = all", "default_transport = discard",
             "relay_transport = discard", "local_transport = discard", "virtual_transport = discard",
             "alias_maps =", "local_recipient_maps =", "smtpd_relay_restrictions = permit_mynetworks, reject",
             "smtpd_recipient_limit = 1000",
             // Many spellings are refused: no limit, no pause.
             "smtpd_soft_error_limit = 100000", "smtpd_hard_error_limit = 100000", "smtpd_error_sleep_time = 0",
             "milter_default_action = tempfail", "smtpd_peername_lookup = no",
             "maillog_file = " + log, "maillog_file_prefixes = " + fs::path(log).parent_path().string(),
             "virtual_alias_maps = hash:/etc/postfix/foldedaliases",
             // The discard agent logs the address it was given, extension
             // and all, while the handlers get the address of the mailbox an
             // extension leads to: these spellings prove routing and are
             // compared whole, the mailbox differential proves extensions.
             "recipient_delimiter ="});
        EXPECT_EQ(configured.exitCode, 0) << configured.err;
        std::string mailboxes;
        for (const std::string& mailbox : kFoldedMailboxes)
            mailboxes += mailbox + " x\n";
        testsupport::writeFile("/etc/postfix/foldedmailboxes", mailboxes);
        EXPECT_EQ(testsupport::run({"/usr/sbin/postmap", "/etc/postfix/foldedmailboxes"}).exitCode, 0);
        const testsupport::RunResult keys =
            testsupport::run({"/usr/sbin/postmap", "-s", "hash:/etc/postfix/foldedmailboxes"});
        std::string aliases;
        for (const std::string& line : splitLines(keys.out)) {
            const std::string key = line.substr(0, line.find('\t'));
            aliases += key + " " + key + "\n";
        }
        EXPECT_EQ(splitLines(aliases).size(), kFoldedMailboxes.size()) << keys.err;
        testsupport::writeFile("/etc/postfix/foldedaliases", aliases);
        EXPECT_EQ(testsupport::run({"/usr/sbin/postmap", "/etc/postfix/foldedaliases"}).exitCode, 0);
        testsupport::ageFile();
        const int milter = testsupport::freePort();
        daemon = new miltere2e::Daemon(milter, {});
        macroSmtp = testsupport::freePort();
        noMacroSmtp = testsupport::freePort();
        addresstest::writeListeners(testsupport::readFile("/etc/postfix/master.cf"), macroSmtp, noMacroSmtp, milter);
        addresstest::startPostfix(macroSmtp, noMacroSmtp);
    }

    static void TearDownTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        testsupport::run({"/usr/sbin/postfix", "stop"});
        delete daemon;
        daemon = nullptr;
    }

    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        resetHandlers();
        addHandler({.name = "milter", .queue = kBeforeQueue, .address = "all-recipients"});
        addHandler({.name = "wrapper", .queue = kBeforeSendmail, .address = "all-recipients"});
    }

    // The recipients of the handler's newest run, in Postfix's internal
    // form and lower case.
    static std::set<std::string> handlerRecipients(const std::string& handler, size_t runsBefore)
    {
        const auto runs = handlerRuns(handler);
        EXPECT_EQ(runs.size(), runsBefore + 1) << handler << " did not run once more";
        std::set<std::string> recipients;
        if (runs.size() == runsBefore + 1) {
            for (size_t i = 3; i < runs.back().size(); ++i)
                recipients.insert(unquoted(runs.back()[i]));
        }
        return recipients;
    }

    // Each address Postfix delivered to without the handlers having been
    // given it, and each address the handlers were given that Postfix did
    // not deliver to (a run too many is as wrong as one missing), with the
    // spellings that named its mailbox.
    static std::string differences(const std::set<std::string>& delivered, const std::set<std::string>& handled,
                                   const std::vector<std::string>& spellings)
    {
        std::string report;
        const auto spellingsOf = [&](const std::string& address) {
            std::string found;
            for (const std::string& spelling : spellings) {
                const size_t at = lower(spelling).find("victim");
                if (at == std::string::npos)
                    continue;
                const size_t end = lower(spelling).find_first_not_of("0123456789", at + 6);
                const std::string name = lower(spelling).substr(at, end - at);
                if (address.find(name + "@") != std::string::npos || address.find(name + "%") != std::string::npos ||
                    address.find(name + " ") != std::string::npos || address.find(name + "+") != std::string::npos ||
                    address.find(name + ".") != std::string::npos || address.find("!" + name) != std::string::npos)
                    found += " [" + spelling + "]";
            }
            return found;
        };
        for (const std::string& address : delivered) {
            if (!handled.count(address))
                report += "delivered without its handlers: <" + address + ">" + spellingsOf(address) + "\n";
        }
        for (const std::string& address : handled) {
            if (!delivered.count(address))
                report += "handlers run but not delivered: <" + address + ">" + spellingsOf(address) + "\n";
        }
        return report;
    }

    // The spellings as RCPT TO arguments, kPerMessage to a transaction;
    // with sample above 1 only every sample-th generated one.
    static void sendBySmtp(int port, size_t sample = 1)
    {
        const std::vector<std::string> spellings = generateSpellings(true, sample);
        const MailLog mail(log);
        for (size_t first = 0; first < spellings.size(); first += kPerMessage) {
            const std::vector<std::string> batch(spellings.begin() + static_cast<long>(first),
                                                 spellings.begin() +
                                                     static_cast<long>(std::min(spellings.size(), first + kPerMessage)));
            const size_t runsBefore = handlerRuns("milter").size();
            miltere2e::SmtpClient client(port);
            // SMTPUTF8: Postfix refuses an address beyond ASCII without it.
            std::vector<std::string> commands = {"MAIL FROM:<sender@example.net> SMTPUTF8"};
            for (const std::string& spelling : batch)
                commands.push_back("RCPT TO:" + spelling);
            commands.push_back("DATA");
            const std::vector<std::string> replies = client.pipeline(commands);
            ASSERT_EQ(replies.back().substr(0, 3), "354")
                << replies.back() << "\n" << replies.front() << "\n" << replies[1] << "\n"
                << testsupport::readFile(log).substr(0, 3000);
            const std::string reply = client.command("Subject: spellings\r\n\r\nbody\r\n.");
            const std::string id = miltere2e::SmtpClient::queuedAs(reply);
            ASSERT_FALSE(id.empty()) << reply;
            const std::set<std::string> delivered = mail.delivered(id);
            EXPECT_GT(delivered.size(), batch.size() / 2) << "too few spellings were accepted to prove anything";
            EXPECT_EQ(differences(delivered, handlerRecipients("milter", runsBefore), batch), "");
        }
    }

    // The spellings handed to the wrapper, as operands (each an address
    // list to Postfix's sendmail) or as To: headers with -t.
    static void sendThroughWrapper(bool headers)
    {
        // A few hundred: the wrapper reads them as the milter's fallback does.
        const std::vector<std::string> chosen = generateSpellings(false, headers ? 7 : 5);
        for (size_t first = 0; first < chosen.size(); first += 150) {
            const std::vector<std::string> batch(
                chosen.begin() + static_cast<long>(first),
                chosen.begin() + static_cast<long>(std::min(chosen.size(), first + 150)));
            const std::set<std::string> delivered =
                wrapperBatch(batch, "diff." + std::to_string(first) + (headers ? ".t" : ".o"), headers);
            EXPECT_GT(delivered.size(), batch.size() / 2) << "too few spellings were accepted to prove anything";
        }
    }

    // One message through the wrapper to the spellings; the addresses
    // Postfix delivered to, once checked against the handler's.
    // Where Postfix's sendmail may refuse the message (mayRefuse), a
    // refusal is no difference: nothing was delivered.
    static std::set<std::string> wrapperBatch(const std::vector<std::string>& batch, const std::string& tag,
                                              bool headers, bool mayRefuse = false)
    {
        const MailLog mail(log);
        const size_t runsBefore = handlerRuns("wrapper").size();
        const std::string messageId = tag + "@diff.test";
        std::string message = "Message-ID: <" + messageId + ">\nSubject: spellings\n";
        std::vector<std::string> command = {kWrapper, "-i", "-f", "sender@example.net"};
        if (headers)
            command.push_back("-t");
        // Every third operand or header names two mailboxes: to
        // Postfix both are lists.
        for (size_t i = 0; i < batch.size(); ++i) {
            std::string text = batch[i];
            if (i % 3 == 2 && i + 1 < batch.size())
                text += ", " + batch[++i];
            if (headers)
                message += "To: " + text + "\n";
            else
                command.push_back(text);
        }
        message += "\nbody\n";
        const testsupport::RunResult sent = testsupport::run(command, message);
        if (sent.exitCode != 0) {
            EXPECT_TRUE(mayRefuse) << sent.err;
            return {};
        }
        const std::string id = mail.queueIdOf(messageId);
        EXPECT_FALSE(id.empty());
        if (id.empty())
            return {};
        const std::set<std::string> delivered = mail.delivered(id);
        EXPECT_EQ(differences(delivered, handlerRecipients("wrapper", runsBefore), batch), "");
        return delivered;
    }
};

TEST_F(DeliveryDifferential, WrapperHeaderAsLongAsPostfixKeeps)
{
    // Postfix keeps a header up to the first line that ends past
    // header_size_limit (102400 bytes), and sendmail -t delivers to what it
    // kept: an address that straddles the limit is whole to Postfix.
    const std::string victim = "victim.long@example.org";
    std::string value = "(";
    while (value.size() < 102390)
        value += std::string(std::min<size_t>(900, 102390 - value.size()), 'c') + "\n ";
    value += ") " + victim;
    const std::string messageId = "diff.long.t@diff.test";
    const std::string message = "Message-ID: <" + messageId + ">\nTo: " + value + "\n\nbody\n";
    const MailLog mail(log);
    const size_t runsBefore = handlerRuns("wrapper").size();
    const testsupport::RunResult sent =
        testsupport::run({kWrapper, "-i", "-t", "-f", "sender@example.net"}, message);
    // Refusing the message keeps the rule too: nothing is delivered.
    if (sent.exitCode != 0) {
        EXPECT_EQ(handlerRuns("wrapper").size(), runsBefore);
        return;
    }
    const std::string id = mail.queueIdOf(messageId);
    ASSERT_FALSE(id.empty());
    const std::set<std::string> delivered = mail.delivered(id);
    EXPECT_EQ(delivered, (std::set<std::string>{victim}));
    EXPECT_EQ(differences(delivered, handlerRecipients("wrapper", runsBefore), {victim}), "");
}

TEST_F(DeliveryDifferential, MilterWithPostfixsAddressMacros)
{
    sendBySmtp(macroSmtp);
}

TEST_F(DeliveryDifferential, MilterReadingTheArgumentItself)
{
    // The wrapper's tests read their spellings the same way: a third of
    // them here.
    sendBySmtp(noMacroSmtp, 3);
}

TEST_F(DeliveryDifferential, WrapperOperands)
{
    sendThroughWrapper(false);
}

TEST_F(DeliveryDifferential, WrapperHeaders)
{
    sendThroughWrapper(true);
}

TEST_F(DeliveryDifferential, WrapperDomainsAtTheEdgeOfHostNameSyntax)
{
    // Postfix bounces a recipient whose domain is neither one of the host's
    // nor a valid host name or address literal, and the wrapper leaves it
    // out of the handlers' run; any domain it wrongly took for such would
    // pass its mailbox's handlers by.
    const std::string label63(63, 'a');
    std::vector<std::string> domains = {
        "under_score.example", "_.example", "example._", "123.example", "1.2.3.4", "1.2.3.4.", "0x7f.example",
        "a..example", ".example.org", "example.org..", "-a.example", "a-.example", "a--b.example",
        label63 + ".example", label63 + "a.example", "xn--exmple-cua.org", "XN--EXMPLE-CUA.ORG.",
        "[ipv6:::1]", "[IPv6:0::1]", "[ipv6:::1].", "[127.0.0.1]", "[127.1]", "[192.0.2.300]", "[1.2.3.4]",
        "[IPv6:fe80::1%lo]", "[localhost]", "[]", "localhost.", "localhost..", "LocalHost", "Local.Example.",
        "local.example..", "x", "exa_mple", "", std::string(250, 'b') + ".example"};
    domains.insert(domains.end(), kOddTableDomains.begin(), kOddTableDomains.end());
    domains.push_back("UNDER_SCORE.LOCAL.");
    // A local part with a leading '-' is bounced too, as no option.
    std::vector<std::string> spellings = {"victim0@example.org", "-victim1@example.org", "-victim2@localhost"};
    for (const std::string& domain : domains) {
        const std::string v = "victim" + std::to_string(spellings.size());
        spellings.push_back(v + "@" + domain);
        // Routed through a domain of the host, the domain is read again.
        spellings.push_back("victim" + std::to_string(spellings.size()) + "%" + domain + "@localhost");
    }
    wrapperBatch(spellings, "diff.syntax.o", false);
}

TEST_F(DeliveryDifferential, WrapperSenderAsPostfixQueuesIt)
{
    // Each -f spelling reaches the handlers as the sender Postfix queues,
    // null where cleanup takes it for MAILER-DAEMON and nowhere else: a
    // sender handler for the host's domain is not passed by with a
    // spelling nulled for the handlers alone.
    const testsupport::RunResult origin = testsupport::run({"/usr/sbin/postconf", "-hx", "myorigin"});
    ASSERT_EQ(origin.exitCode, 0) << origin.err;
    std::string o = splitLines(origin.out).at(0);
    if (o.rfind('/', 0) == 0)
        o = splitLines(testsupport::readFile(o)).at(0);
    std::string upper = o;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::vector<std::string> senders = {
        "MAILER-DAEMON", "mailer-daemon", "MAILER-DAEMON@" + o, "Mailer-Daemon@" + upper, "MAILER-DAEMON@" + o + ".",
        "MAILER-DAEMON@" + o + "..", "<MAILER-DAEMON@" + o + ">", "\"MAILER-DAEMON\"", "\"MAILER-DAEMON\"@" + o,
        "\"MAILER-DAEMON@" + o + "\"", "MAILER-DAEMON (comment)", "Name <mailer-daemon>", "mailer-daemon@[127.0.0.1]",
        "MAILER-DAEMON@localhost", "MAILER-DAEMON%" + o, o + "!MAILER-DAEMON", "@a.test:MAILER-DAEMON@" + o,
        "MAILER-DAEMON@" + o + "@", "MAILER-DAEMON.", "\"MAILER-DAEMON \"", "mailer\\-daemon", "MAILER-DAEMON@",
        "MAILER-DAEMON, sender@example.net", "sender@example.net, MAILER-DAEMON", "<>", " <>", "<> ", "\"\"",
        "<\"\">", "(c)", "Name <>", "MAILER-DAEMON@" + o + "(c)", "mailer-daemon+x", "postmaster", "user@" + o,
        // Beyond ASCII, Postfix's comparison folds as its look-ups do: a
        // long s is an s.
        "MAILER-DAEMON@" + replaced(o, "s", "\u017f"), "MAILER-DAEMON@" + replaced(upper, "I", "\u0130"),
        "MA\u0130LER-DAEMON@" + o, "MAILER-DAEMON@" + o + "\u0307"};
    const MailLog mail(log);
    for (size_t i = 0; i < senders.size(); ++i) {
        const size_t runsBefore = handlerRuns("wrapper").size();
        const std::string messageId = "diff.sender." + std::to_string(i) + "@diff.test";
        const testsupport::RunResult sent =
            testsupport::run({kWrapper, "-i", "-f", senders[i], "victim@example.org"},
                             "Message-ID: <" + messageId + ">\nSubject: sender\n\nbody\n");
        ASSERT_EQ(sent.exitCode, 0) << senders[i] << ": " << sent.err;
        const std::string id = mail.queueIdOf(messageId);
        ASSERT_FALSE(id.empty());
        mail.delivered(id);
        std::string queued;
        for (const std::string& line : splitLines(testsupport::readFile(log))) {
            const std::string marker = " " + id + ": from=<";
            const size_t at = line.find(marker);
            if (at != std::string::npos && line.find("postfix/qmgr[") != std::string::npos)
                queued = line.substr(at + marker.size(), line.find(">, size=", at) - at - marker.size());
        }
        const auto runs = handlerRuns("wrapper");
        ASSERT_EQ(runs.size(), runsBefore + 1) << senders[i];
        EXPECT_EQ(runs.back().at(2).empty(), queued.empty()) << "-f " << senders[i];
    }
}

TEST_F(DeliveryDifferential, WrapperTextBeyondAscii)
{
    // Postfix bounces an address that is not UTF-8 (smtputf8_enable is on
    // here), as bad syntax, and the wrapper gives it no handler; marks
    // without case stay as they are; an address too long for Postfix's
    // sendmail has the message refused. One spelling to a message, so that
    // a refusal leaves the others to be compared.
    const std::vector<std::string> forms = {
        "{v}\xC3@example.org",         "{v}@ex\xC3mple.org",   "{v}\xC0\xAF@example.org", "{v}\xED\xA0\x80@example.org",
        "{v}\xF4\x90\x80\x80@example.org", "{v}\xCC\x81@example.org", "{v}@exa\xCC\x81mple.org",
        "\xCC\x81{v}@example.org",     "{v}\xEF\xBF\xBF@example.org"};
    std::vector<std::string> spellings = {"victim0@example.org"};
    for (const std::string& form : forms)
        spellings.push_back(replaced(form, "{v}", "victim" + std::to_string(spellings.size())));
    std::string longLocal = "victim" + std::to_string(spellings.size());
    for (int i = 0; i < 3000; ++i)
        longLocal += "\xC3\xA4";
    spellings.push_back(longLocal + "@example.org");
    std::string longDomain;
    for (int i = 0; i < 30; ++i)
        longDomain += "\xC3\xA4";
    spellings.push_back("victim" + std::to_string(spellings.size()) + "@" + longDomain + ".example");
    for (size_t i = 1; i < spellings.size(); ++i)
        wrapperBatch({spellings[0], spellings[i]}, "diff.beyond." + std::to_string(i), false, true);
}

TEST_F(DeliveryDifferential, WrapperHeaderBlocksAsPostfixReadsThem)
{
    // With -t, Postfix's sendmail takes recipients from the header block as
    // cleanup reads it: line endings, control characters, lines that are no
    // header, Resent- headers and a blank line decide where the block ends
    // and which headers count. A value that ends inside a quoted string or a
    // domain literal, or with a backslash, keeps what stands before its end:
    // blanks, blank folded lines and CRs that end no line; a CR inside a
    // folded line parts two addresses as a blank does. {m} is the Message-ID
    // header.
    using namespace std::string_literals;
    const std::vector<std::string> messages = {
        "{m}\r\nTo: victim1@example.org\r\nCc: victim2@example.org\r\n\r\nTo: victim3@example.org\r\n",
        "{m}\nTo: victim4@example.org\rCc: victim5@example.org\n\nbody\n",
        "{m}\nTo: victim6@example.org\0, victim7@example.org\nCc: victim8@example.org\n\nbody\n"s,
        "{m}\nX\x01Y: z\nTo: victim9@example.org\n\nbody\n",
        "{m}\nX-\xC3\x9C: z\nTo: victim10@example.org\n\nbody\n",
        "{m}\nSubject: s\n  more\nTo: victim11@example.org,\n\tvictim12@example.org\n\nbody\n",
        "From victim13@example.org Mon Dec 14 10:00:00 2026\n{m}\nTo: victim14@example.org\n\nbody\n",
        "{m}\nno header here\nTo: victim15@example.org\n\nbody\n",
        "{m}\nResent-To: victim16@example.org\nTo: victim17@example.org\n\nbody\n",
        "{m}\nTo: victim18@example.org\nResent-Cc: victim19@example.org\nResent-Bcc: victim20@example.org\n\nbody\n",
        "{m}\nTO : victim21@example.org\nbcc:victim22@example.org\n\nTo: victim23@example.org\n",
        "{m}\nTo: <victim24@example.org>, (c, victim25@example.org) victim26@example.org\n\nbody\n",
        "{m}\nTo: victim27@example.org\n \nCc: victim28@example.org\n\nbody\n",
        "{m}\nTo: victim29@example.org\n\t\r\nCc: victim30@example.org\n\nbody\n",
        "{m}\n>From: x\nTo: victim31@example.org\n\nbody\n",
        "From a Mon Dec 14 10:00:00 2026\n>From b\n>>From c\n{m}\nTo: victim32@example.org\n\nbody\n",
        "{m}\r\r\nTo: victim33@example.org\r\r\nCc: victim34@example.org\r\n\r\r\nTo: victim35@example.org\n",
        "{m}\nTo: victim36@example.org\n\r\nCc: victim37@example.org\n\nbody\n",
        "{m}\nTo: \"victim38 \nSubject: s\n\nbody\n",
        "{m}\nTo: \"victim39\n \n  \nCc: victim40@example.org\n\nbody\n",
        "{m}\nTo: \"victim41 \r \r\n\nbody\n",
        "{m}\r\nTo: \"victim42\r\n \r \r\n\r\nbody\r\n",
        "{m}\nTo: [victim43 \nCc: victim44@example.org\n\nbody\n",
        "{m}\nTo: victim45@[127.0.0.1 \n\nbody\n",
        "{m}\nTo: victim46\\ \n\nbody\n",
        "{m}\nTo: victim47@example.org,\n victim48@example.org,\rvictim49@example.org\n\nbody\n",
    };
    const MailLog mail(log);
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string messageId = "diff.block." + std::to_string(i) + "@diff.test";
        // A recipient on the command line too, so that the handlers run
        // whatever the headers hold.
        const std::string companion = "victim0." + std::to_string(i) + "@example.org";
        const size_t runsBefore = handlerRuns("wrapper").size();
        const testsupport::RunResult sent =
            testsupport::run({kWrapper, "-i", "-t", "-f", "sender@example.net", companion},
                             replaced(messages[i], "{m}", "Message-ID: <" + messageId + ">"));
        ASSERT_EQ(sent.exitCode, 0) << i << ": " << sent.err;
        const std::string id = mail.queueIdOf(messageId);
        ASSERT_FALSE(id.empty()) << i;
        const std::set<std::string> delivered = mail.delivered(id);
        EXPECT_EQ(differences(delivered, handlerRecipients("wrapper", runsBefore), {testing::PrintToString(messages[i])}),
                  "")
            << testing::PrintToString(messages[i]);
    }
}

TEST_F(DeliveryDifferential, WrapperHeadersAroundPostfixsSizeLimit)
{
    // A To: header of every size around header_size_limit, its lines joined
    // by LF or by CRLF, the recipient at its very end: where the wrapper
    // takes the message Postfix delivers to the recipient its handlers got,
    // and where the wrapper refuses it Postfix's own sendmail -t refuses it
    // too.
    const MailLog mail(log);
    int n = 0;
    for (const std::string eol : {"\n", "\r\n"}) {
        for (size_t size = 102396; size <= 102404; ++size, ++n) {
            const std::string victim = "victim" + std::to_string(n) + "@example.org";
            const std::string end = ") " + victim;
            std::string header = "To: (";
            while (header.size() + end.size() < size) {
                const size_t room = size - end.size() - header.size();
                if (room > 2)
                    header += std::string(std::min<size_t>(900, room - 2), 'c') + "\n ";
                else
                    header += std::string(room, 'c');
            }
            header += end;
            ASSERT_EQ(header.size(), size);
            const std::string text = replaced(header, "\n", eol);
            const auto message = [&](const std::string& messageId) {
                return "Message-ID: <" + messageId + ">" + eol + text + eol + "Subject: s" + eol + eol + "body" + eol;
            };
            const std::string messageId = "diff.size." + std::to_string(n) + "@diff.test";
            const size_t runsBefore = handlerRuns("wrapper").size();
            const testsupport::RunResult sent =
                testsupport::run({kWrapper, "-i", "-t", "-f", "sender@example.net"}, message(messageId));
            if (sent.exitCode != 0) {
                const testsupport::RunResult postfix = testsupport::run(
                    {"/usr/sbin/sendmail", "-i", "-t", "-f", "sender@example.net"}, message("direct." + messageId));
                EXPECT_NE(postfix.exitCode, 0) << size << " bytes refused by the wrapper alone: " << sent.err;
                continue;
            }
            const std::string id = mail.queueIdOf(messageId);
            ASSERT_FALSE(id.empty());
            const std::set<std::string> delivered = mail.delivered(id);
            EXPECT_EQ(differences(delivered, handlerRecipients("wrapper", runsBefore), {victim}), "") << size;
        }
    }
}

} // namespace
} // namespace deliverytest
