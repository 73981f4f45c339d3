// Every mailbox that Postfix delivers a message to has had its recipient
// handlers run for that message, whichever spelling of an address with an
// extension named it: the sandbox's Postfix delivers a virtual domain into
// Maildirs in the mailbox tree's layout, under recipient_delimiter "+" and
// "+-", with the subaddressing control flag absent and present; the
// spellings (extensions after every delimiter, empty ones, delimiters first,
// last and repeated, quoted local parts whose extension holds blanks,
// quotes and backslashes, owner-, -request, MAILER-DAEMON and double-bounce,
// a mailbox with an extended mailbox of its own, upper case and letters
// beyond ASCII, routing through a domain of the host) reach it through the
// milter, with Postfix's address macros and without, and through the
// wrapper, as operands and as -t headers. Postfix is the oracle: which
// Maildirs hold the message is compared with the addresses an
// all-recipients handler was given, and the test knows no split of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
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

namespace mailboxtest {
namespace {

namespace fs = std::filesystem;
using addresstest::kWrapper;
using addresstest::lower;
using addresstest::MailLog;
using addresstest::replaced;
using addresstest::unquoted;
using handlertest::splitLines;

// A domain of its own, so that the discard differential's domains keep
// their meaning whichever suite configured Postfix last.
constexpr char kDomain[] = "box.example";
constexpr int kBeforeQueue = 1;
constexpr int kBeforeSendmail = 4;
const std::string kMailboxMap = "/etc/postfix/boxmailboxes";
const std::string kDomainDir = miltere2e::kMailnames + "/" + kDomain;

// A recipient as a client spells it, and the mailboxes (their names as a
// panel gives them) that it may reach or that a wrong reading of it would
// reach: the mailbox without the extension, the part before a later
// delimiter, owner, mailer, double.
struct RecipientSpelling {
    std::string address;
    std::vector<std::string> mailboxes;
};

// The spellings, each naming mailboxes of its own where Postfix's rules let
// it (victimN where {v} stands, N where {n}) so that a failure points at its
// spelling. They do not depend on the delimiter in force: which mailbox
// Postfix picks does.
std::vector<RecipientSpelling> generateSpellings()
{
    std::vector<RecipientSpelling> all;
    const auto add = [&](const std::string& form, const std::vector<std::string>& mailboxes) {
        const std::string n = std::to_string(all.size() + 1);
        const auto expand = [&](const std::string& text) {
            return replaced(replaced(replaced(text, "{v}", "victim{n}"), "{n}", n), "{D}", kDomain);
        };
        RecipientSpelling spelling{expand(form), {}};
        for (const std::string& mailbox : mailboxes)
            spelling.mailboxes.push_back(expand(mailbox));
        all.push_back(spelling);
    };
    for (const std::string d : {"+", "-"}) {
        const auto with = [&](const std::string& form) { return replaced(form, "{d}", d); };
        add(with("{v}{d}tag@{D}"), {"{v}"});
        // Empty extensions: the delimiter last in the local part.
        add(with("{v}{d}@{D}"), {"{v}"});
        // A delimiter first leaves nothing to look up before it.
        add(with("{d}{v}@{D}"), {"{v}"});
        add(with("{d}{v}{d}tag@{D}"), {"{v}"});
        // Several delimiters: a mailbox named by the part before the last
        // one waits for a split in the wrong place.
        for (const std::string e : {"+", "-"})
            add(with("{v}{d}a" + e + "b@{D}"), {"{v}", with("{v}{d}a")});
        add(with("{v}{d}+-@{D}"), {"{v}"});
        // Quoted local parts whose extension holds what needs the quotes.
        add(with("\"{v}{d}x y\"@{D}"), {"{v}"});
        add(with("\"{v}{d} \"@{D}"), {"{v}"});
        add(with("\"{v}{d}x\\\"y\"@{D}"), {"{v}"});
        add(with("\"{v}{d}a\\\\b\"@{D}"), {"{v}"});
        add(with("\"{v}{d}tag\"@{D}"), {"{v}"});
        // A mailbox whose own name needs the quotes.
        add(with("\"vic,tim{n}{d}x\"@{D}"), {"vic,tim{n}"});
        // A mailbox of the extended name takes its mail itself; another
        // extension goes to the mailbox without it.
        add(with("{v}{d}own@{D}"), {"{v}", with("{v}{d}own")});
        add(with("{v}{d}other@{D}"), {"{v}", with("{v}{d}own")});
        // Case, and letters beyond ASCII that Postfix folds as its table
        // keys are folded.
        add(with("VICTIM{n}{d}Tag@BOX.EXAMPLE"), {"{v}"});
        add(with("VÏCTIM{n}{d}Tag@BOX.EXAMPLE"), {"vïctim{n}"});
        add(with("STRAẞE{n}{d}x@{D}"), {"straße{n}"});
        // Routed through a domain of the host.
        add(with("{v}{d}tag%{D}@localhost"), {"{v}"});
        add(with("{D}!{v}{d}tag@localhost"), {"{v}"});
    }
    add("{v}@{D}", {"{v}"});
    // Names that Postfix never splits at '-' while owner_request_special is
    // on, and that it never splits at all; each beside the mailbox that
    // splitting it would name.
    add("{v}-request@{D}", {"{v}"});
    add("{v}-Request@{D}", {"{v}"});
    add("{v}-request+tag@{D}", {"{v}", "{v}-request"});
    add("owner-{v}@{D}", {"owner"});
    add("Owner-{v}+tag@{D}", {"owner", "owner-{v}"});
    add("MAILER-DAEMON@{D}", {"mailer"});
    add("Mailer-Daemon+{v}@{D}", {"mailer"});
    add("double-bounce@{D}", {"double"});
    add("Double-Bounce+{v}@{D}", {"double"});
    return all;
}

// Messages of spellings whose mailboxes no other spelling of the same
// message names: a mailbox that one spelling rightly reached would hide a
// wrong handler run for another.
std::vector<std::vector<RecipientSpelling>> messagesOf(const std::vector<RecipientSpelling>& spellings)
{
    std::vector<std::vector<RecipientSpelling>> messages;
    std::vector<std::set<std::string>> named;
    for (const RecipientSpelling& spelling : spellings) {
        size_t i = 0;
        for (; i < messages.size(); ++i) {
            if (std::none_of(spelling.mailboxes.begin(), spelling.mailboxes.end(),
                             [&](const std::string& mailbox) { return named[i].count(mailbox); }))
                break;
        }
        if (i == messages.size()) {
            messages.emplace_back();
            named.emplace_back();
        }
        messages[i].push_back(spelling);
        named[i].insert(spelling.mailboxes.begin(), spelling.mailboxes.end());
    }
    return messages;
}

// The local part as a handler must be given it: quoted only where it
// needs the quotes.
std::string handlerForm(const std::string& local)
{
    bool plain = !local.empty() && local.front() != '.' && local.back() != '.' && local.find("..") == std::string::npos;
    for (const unsigned char c : local)
        plain = plain && c > ' ' && c != 127 && std::string("()<>[]:;@\\,\"").find(char(c)) == std::string::npos;
    if (plain)
        return local;
    std::string quoted = "\"";
    for (const char c : local)
        quoted += (c == '"' || c == '\\' ? "\\" : "") + std::string(1, c);
    return quoted + "\"";
}

// A mailbox as Postfix knows it: the local part its table holds (Postfix's
// own folding of the panel's name), the address its handlers are keyed by,
// its Maildir.
struct Mailbox {
    std::string key;
    std::string address;
    std::string maildir;
};

enum class Path { kMilterWithMacros, kMilterReadingTheArgument, kWrapperOperands, kWrapperHeaders };

struct Combination {
    std::string delimiter;
    bool flag;
    Path path;
};

// Delimiter first, then the flag: GoogleTest runs them in this order, so
// that Postfix is reloaded and a milter started only when a setting changes.
std::vector<Combination> combinations()
{
    std::vector<Combination> all;
    for (const std::string delimiter : {"+", "+-"}) {
        for (const bool flag : {false, true}) {
            for (const Path path : {Path::kMilterWithMacros, Path::kMilterReadingTheArgument, Path::kWrapperOperands,
                                    Path::kWrapperHeaders})
                all.push_back({delimiter, flag, path});
        }
    }
    return all;
}

std::string nameOf(const Combination& c)
{
    static const std::map<Path, std::string> paths = {{Path::kMilterWithMacros, "MilterWithPostfixsMacros"},
                                                      {Path::kMilterReadingTheArgument, "MilterReadingTheArgument"},
                                                      {Path::kWrapperOperands, "WrapperOperands"},
                                                      {Path::kWrapperHeaders, "WrapperHeaders"}};
    return std::string(c.delimiter == "+" ? "Plus" : "PlusMinus") + (c.flag ? "WithFlag" : "WithoutFlag") + "_" +
           paths.at(c.path);
}

void PrintTo(const Combination& c, std::ostream* out)
{
    *out << nameOf(c);
}

bool throughMilter(Path path)
{
    return path == Path::kMilterWithMacros || path == Path::kMilterReadingTheArgument;
}

class MailboxDifferential : public handlertest::HandlerFixture<kBeforeQueue>,
                            public testing::WithParamInterface<Combination> {
protected:
    static inline std::vector<RecipientSpelling> spellings;
    static inline std::map<std::string, Mailbox> mailboxes; // by the panel's name
    static inline std::string log;
    static inline std::string savedMainCf;
    static inline std::string savedMasterCf;
    static inline int macroSmtp = 0;   // Postfix sends the address macros
    static inline int noMacroSmtp = 0; // it sends none: the milter reads the argument
    static inline miltere2e::Daemon* daemon = nullptr;
    // Daemons of earlier settings, told to stop: libmilter takes seconds to
    // notice, so they are awaited all at once at the end.
    static inline std::vector<miltere2e::Daemon*> stopping;
    static inline std::string delimiterInForce;
    static inline std::string daemonSetting; // the delimiter and flag the daemon started with

    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        savedMainCf = testsupport::readFile(testsupport::kMainCf);
        savedMasterCf = testsupport::readFile("/etc/postfix/master.cf");
        log = testsupport::sandboxFile("maillog-mailboxes");
        spellings = generateSpellings();
        makeMailboxes();
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        delimiterInForce = "+";
        // postconf -e replaces a parameter where main.cf sets it: a second
        // setting would make every Postfix process warn at its start.
        const testsupport::RunResult configured = testsupport::run(
            {testsupport::kPostconf, "-e", "myhostname = mx.box.test", "mydomain = box.test",
             "mydestination = $myhostname, localhost", "inet_interfaces = loopback-only", "inet_protocols = all",
             "default_transport = discard", "relay_transport = discard", "local_transport = discard",
             "alias_maps =", "local_recipient_maps =", "virtual_alias_maps =", "virtual_alias_domains =",
             std::string("virtual_mailbox_domains = ") + kDomain, "virtual_mailbox_base = " + miltere2e::kMailnames,
             "virtual_mailbox_maps = hash:" + kMailboxMap, "virtual_uid_maps = static:" + std::to_string(pop->pw_uid),
             "virtual_gid_maps = static:" + std::to_string(pop->pw_gid),
             // The sandbox gives popuser whichever id is free: the virtual
             // agent must not refuse it as too low.
             "virtual_minimum_uid = " + std::to_string(pop->pw_uid), "virtual_transport = virtual",
             "recipient_delimiter = " + delimiterInForce, "owner_request_special = yes",
             "smtpd_relay_restrictions = permit_mynetworks, reject",
             // Every recipient reaches the milter; the queue manager bounces
             // those without a mailbox, as the wrapper's reach Postfix.
             "smtpd_reject_unlisted_recipient = no", "milter_default_action = tempfail", "smtpd_peername_lookup = no",
             "enable_long_queue_ids = yes", "maillog_file = " + log,
             "maillog_file_prefixes = " + fs::path(log).parent_path().string()});
        ASSERT_EQ(configured.exitCode, 0) << configured.err;
        testsupport::ageFile();
        macroSmtp = testsupport::freePort();
        noMacroSmtp = testsupport::freePort();
        // No milter listens yet: the first test that sends through it
        // starts one.
        addresstest::writeListeners(savedMasterCf, macroSmtp, noMacroSmtp, testsupport::freePort());
        addresstest::startPostfix(macroSmtp, noMacroSmtp);
    }

    static void TearDownTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        testsupport::run({"/usr/sbin/postfix", "stop"});
        if (daemon) {
            kill(daemon->pid(), SIGTERM);
            stopping.push_back(daemon);
        }
        for (miltere2e::Daemon* old : stopping)
            delete old;
        stopping.clear();
        daemon = nullptr;
        daemonSetting.clear();
        fs::remove(miltere2e::kSubaddressFlag);
        testsupport::restoreFile(testsupport::kMainCf, savedMainCf);
        testsupport::restoreFile("/etc/postfix/master.cf", savedMasterCf);
    }

    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        resetHandlers();
        addHandler({.name = "milter", .queue = kBeforeQueue, .address = "all-recipients"});
        addHandler({.name = "wrapper", .queue = kBeforeSendmail, .address = "all-recipients"});
    }

    // The mailboxes the spellings name, in Postfix's table and in the
    // mailbox tree, as the panel makes them. Postfix folds the keys of its
    // table: a
    // first table maps each name to itself, and postmap -s shows the key it
    // stored for it.
    static void makeMailboxes()
    {
        std::set<std::string> names;
        for (const RecipientSpelling& spelling : spellings)
            names.insert(spelling.mailboxes.begin(), spelling.mailboxes.end());
        const std::string probe = "/etc/postfix/boxnames";
        std::string text;
        for (const std::string& name : names)
            text += name + "@" + kDomain + " " + name + "\n";
        testsupport::writeFile(probe, text);
        ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", probe}).exitCode, 0);
        const testsupport::RunResult keys = testsupport::run({"/usr/sbin/postmap", "-s", "hash:" + probe});
        ASSERT_EQ(keys.exitCode, 0) << keys.err;
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        const auto popuserDir = [&](const std::string& path, mode_t mode) {
            fs::create_directories(path);
            ASSERT_EQ(chown(path.c_str(), pop->pw_uid, pop->pw_gid), 0) << path;
            chmod(path.c_str(), mode);
        };
        popuserDir(kDomainDir, 0750);
        std::string table;
        for (const std::string& line : splitLines(keys.out)) {
            const std::vector<std::string> fields = handlertest::splitTabs(line);
            ASSERT_EQ(fields.size(), 2u) << line;
            const std::string key = fields[0].substr(0, fields[0].rfind('@'));
            const std::string folder = std::string(kDomain) + "/" + key;
            mailboxes[fields[1]] = {key, handlerForm(key) + "@" + kDomain,
                                    miltere2e::kMailnames + "/" + folder + "/Maildir"};
            table += key + "@" + kDomain + " " + folder + "/Maildir/\n";
            popuserDir(miltere2e::kMailnames + "/" + folder, 0750);
            for (const char* sub : {"", "/new", "/cur", "/tmp"})
                popuserDir(mailboxes[fields[1]].maildir + sub, 0700);
        }
        ASSERT_EQ(mailboxes.size(), names.size()) << keys.out;
        testsupport::writeFile(kMailboxMap, table);
        ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", kMailboxMap}).exitCode, 0);
    }



    // The combination's delimiter in force and its flag in place, and for
    // the milter's paths a daemon started after both last changed: it reads
    // them once. Each daemon listens on a port of its own, so that the next
    // need not wait for the last one's stop.
    static void useSetting(const std::string& delimiter, bool flag, bool milter)
    {
        if (flag)
            testsupport::writeFile(miltere2e::kSubaddressFlag, "");
        else
            fs::remove(miltere2e::kSubaddressFlag);
        bool reload = false;
        if (delimiter != delimiterInForce) {
            const testsupport::RunResult set =
                testsupport::run({testsupport::kPostconf, "-e", "recipient_delimiter = " + delimiter});
            ASSERT_EQ(set.exitCode, 0) << set.err;
            testsupport::ageFile();
            delimiterInForce = delimiter;
            reload = true;
        }
        const std::string setting = delimiter + (flag ? " flag" : "");
        if (milter && !(daemon && daemonSetting == setting)) {
            if (daemon) {
                kill(daemon->pid(), SIGTERM);
                stopping.push_back(daemon);
            }
            daemon = new miltere2e::Daemon(testsupport::freePort(), {});
            daemonSetting = setting;
            addresstest::writeListeners(savedMasterCf, macroSmtp, noMacroSmtp, daemon->port());
            reload = true;
        }
        if (reload)
            addresstest::reloadPostfix();
    }


    // The names of the mailboxes whose Maildir holds the message.
    static std::set<std::string> receivedBy(const std::string& messageId)
    {
        std::set<std::string> names;
        for (const auto& [name, mailbox] : mailboxes) {
            for (const fs::directory_entry& file : fs::directory_iterator(mailbox.maildir + "/new")) {
                if (testsupport::readFile(file.path()).find("Message-ID: <" + messageId + ">") != std::string::npos)
                    names.insert(name);
            }
        }
        return names;
    }

    // The recipients of the handler's newest run, as it was given them.
    static std::set<std::string> handlerRecipients(const std::string& handler, size_t runsBefore)
    {
        const auto runs = handlerRuns(handler);
        EXPECT_EQ(runs.size(), runsBefore + 1) << handler << " did not run once more";
        std::set<std::string> recipients;
        if (runs.size() == runsBefore + 1 && runs.back().size() > 3)
            recipients.insert(runs.back().begin() + 3, runs.back().end());
        return recipients;
    }

    // Each mailbox that received the message without its address among the
    // handler's recipients, and each mailbox that a recipient names (its
    // quotes taken out, its case folded) that did not receive it, with the
    // spellings of the message that may lead there and what the handler was
    // given for it. A received mailbox counts only in the form its handlers
    // are keyed by: "victim"@box.example selects no row of victim@box.example.
    // Addresses that name no mailbox are not judged: Postfix bounces them.
    static std::string differences(const std::set<std::string>& received, const std::set<std::string>& handled,
                                   const std::vector<RecipientSpelling>& sent)
    {
        std::string report;
        for (const auto& [name, mailbox] : mailboxes) {
            std::string spelt;
            for (const RecipientSpelling& spelling : sent) {
                if (std::count(spelling.mailboxes.begin(), spelling.mailboxes.end(), name))
                    spelt += " [" + spelling.address + "]";
            }
            std::string naming; // recipients that are the mailbox's address
            std::string given;  // and those that start with its name
            for (const std::string& recipient : handled) {
                const std::string address = lower(unquoted(recipient));
                if (address == mailbox.key + "@" + kDomain)
                    naming += " <" + recipient + ">";
                const unsigned char next = address.size() > mailbox.key.size() ? address[mailbox.key.size()] : 0;
                if (address.rfind(mailbox.key, 0) == 0 && !std::isalnum(next) && next < 0x80)
                    given += " <" + recipient + ">";
            }
            if (received.count(name) && !handled.count(mailbox.address))
                report += "delivered without its handlers: <" + mailbox.address + ">" + spelt +
                          (given.empty() ? "" : "; the handler was given" + given) + "\n";
            if (!received.count(name) && !naming.empty())
                report += "handlers run but not delivered: <" + mailbox.address + "> as" + naming + spelt + "\n";
        }
        return report;
    }

    // One message to the spellings along the combination's path, once
    // Postfix is done with it compared with the handler's run.
    static void deliverAndCompare(Path path, const std::vector<RecipientSpelling>& batch, const std::string& messageId)
    {
        const MailLog mail(log);
        const std::string handler = throughMilter(path) ? "milter" : "wrapper";
        const size_t runsBefore = handlerRuns(handler).size();
        std::string id;
        if (throughMilter(path)) {
            miltere2e::SmtpClient client(path == Path::kMilterWithMacros ? macroSmtp : noMacroSmtp);
            // SMTPUTF8: Postfix refuses an address beyond ASCII without it.
            std::vector<std::string> commands = {"MAIL FROM:<sender@example.net> SMTPUTF8"};
            for (const RecipientSpelling& spelling : batch)
                commands.push_back("RCPT TO:<" + spelling.address + ">");
            commands.push_back("DATA");
            // A spelling that Postfix refuses (a local part that starts with
            // '-', as allow_min_user is off) reaches neither the milter nor a
            // mailbox: no difference.
            const std::vector<std::string> replies = client.pipeline(commands);
            ASSERT_EQ(replies.back().substr(0, 3), "354") << replies.back();
            const std::string reply =
                client.command("Message-ID: <" + messageId + ">\r\nSubject: mailboxes\r\n\r\nbody\r\n.");
            id = miltere2e::SmtpClient::queuedAs(reply);
            ASSERT_FALSE(id.empty()) << reply;
        } else {
            std::string message = "Message-ID: <" + messageId + ">\nSubject: mailboxes\n";
            std::vector<std::string> command = {kWrapper, "-i", "-f", "sender@example.net"};
            if (path == Path::kWrapperHeaders)
                command.push_back("-t");
            for (const RecipientSpelling& spelling : batch) {
                if (path == Path::kWrapperHeaders)
                    message += "To: " + spelling.address + "\n";
                else
                    command.push_back(spelling.address);
            }
            const testsupport::RunResult sent = testsupport::run(command, message + "\nbody\n");
            ASSERT_EQ(sent.exitCode, 0) << sent.err;
            id = mail.queueIdOf(messageId);
            ASSERT_FALSE(id.empty());
        }
        ASSERT_TRUE(mail.finished(id));
        const std::set<std::string> received = receivedBy(messageId);
        EXPECT_FALSE(received.empty()) << "no mailbox received " << messageId << ": nothing is proved";
        const std::string report = differences(received, handlerRecipients(handler, runsBefore), batch);
        EXPECT_TRUE(report.empty()) << messageId << ":\n" << report;
    }
};

TEST_P(MailboxDifferential, EveryMailboxThatReceivedHadItsHandlersRun)
{
    const Combination& c = GetParam();
    useSetting(c.delimiter, c.flag, throughMilter(c.path));
    const std::vector<std::vector<RecipientSpelling>> messages = messagesOf(spellings);
    for (size_t i = 0; i < messages.size(); ++i)
        deliverAndCompare(c.path, messages[i], "box." + nameOf(c) + "." + std::to_string(i) + "@diff.test");
}

INSTANTIATE_TEST_SUITE_P(Delimiters, MailboxDifferential, testing::ValuesIn(combinations()),
                         [](const testing::TestParamInfo<Combination>& info) { return nameOf(info.param); });

} // namespace
} // namespace mailboxtest
