// Which address a recipient with a delimiter in its local part reaches the
// handlers as, where the tables Postfix reads and the mailbox tree do not
// say the same thing: a mail alias or a domain alias address whose name
// holds a delimiter (Postfix's virtual alias look-up finds the whole
// address, and no extension is split off), a mailbox of records alone whose
// Maildir Postfix makes on its first message, a mailbox folder left behind
// by a mailbox whose records are gone, a recipient on another host
// (delivered as it stands, no look-up splitting it), and a delimiter beyond
// ASCII whose bytes stand inside another letter (Postfix splits there, finds
// nothing, and the domain's bounce record takes the message). The sandbox's
// Postfix delivers a domain of the mailbox tree's layout under
// recipient_delimiter "+-é", with the panel's records in its virtual alias
// table; each case
// first proves where Postfix delivered the message, then what the
// all-recipients handler was given for it: the address its rows are keyed
// by, before the virtual alias expansion.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/addresses/postfix_oracle.h"
#include "e2e/mail_handler_fixture.h"
#include "e2e/vnt-pc-remote/milter_fixture.h"
#include "support/fs_fixture.h"
#include "support/loopback_port.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace extensionkeys {
namespace {

namespace fs = std::filesystem;
using addresstest::kWrapper;
using addresstest::MailLog;
using handlertest::splitLines;

constexpr char kDomain[] = "keys.example";
constexpr char kAliasDomain[] = "keysalias.example";
constexpr int kBeforeQueue = 1;
constexpr int kBeforeSendmail = 4;
const std::string kMailboxMap = "/etc/postfix/keysmailboxes";
const std::string kVirtualMap = "/etc/postfix/keysvirtual";
const std::string kDomainDir = miltere2e::kMailnames + "/" + kDomain;

// The panel's mailboxes: a record in the mailbox table, the mailbox's own
// record in the virtual alias table and one for the domain alias.
const std::vector<std::string> kMailboxes = {"victim", "sales", "team", "team+eu"};
// Mail aliases of victim, each with its domain alias record too.
const std::vector<std::string> kMailAliases = {"sales+eu", "info-desk"};
// A mailbox of its two records alone, as one is made by hand: Postfix's
// virtual agent makes its Maildir on the first message.
constexpr char kRecordsAlone[] = "fresh+eu";
// The folder of a mailbox whose records were removed and whose folder was
// kept.
constexpr char kLeftFolder[] = "victim+old";

struct Case {
    const char* recipient;
    // The mailbox whose Maildir receives the message, or "" where the
    // discard agent takes it (another host, the domain's bounce record) as
    // discarded.
    const char* mailbox;
    const char* discarded;
    // What an all-recipients handler is given for it.
    const char* handled;
};

const Case kCases[] = {
    // An extension of a mailbox goes to the mailbox, here and through the
    // domain alias.
    {"victim+tag@keys.example", "victim", "", "victim@keys.example"},
    {"victim-tag@keysalias.example", "victim", "", "victim@keysalias.example"},
    {"sales+eu+x@keys.example", "sales", "", "sales@keys.example"},
    // A mail alias whose name holds a delimiter is an address of its own:
    // Postfix's alias look-up finds it whole, and its rows are keyed on it.
    {"sales+eu@keys.example", "victim", "", "sales+eu@keys.example"},
    {"info-desk@keys.example", "victim", "", "info-desk@keys.example"},
    {"sales+eu@keysalias.example", "victim", "", "sales+eu@keysalias.example"},
    // The domain alias address of a mailbox whose name holds a delimiter.
    {"team+eu@keysalias.example", "team+eu", "", "team+eu@keysalias.example"},
    // A mailbox of records alone takes its first message itself.
    {"fresh+eu@keys.example", "fresh+eu", "", "fresh+eu@keys.example"},
    // A folder without records is no mailbox: Postfix splits the name.
    {"victim+old@keys.example", "victim", "", "victim@keys.example"},
    // Routed through a domain of the host, the address reaches the virtual
    // agent without the cleanup server's alias look-up, which saw only the
    // address at localhost: the mailbox's own look-up splits the name.
    {"sales+eu%keys.example@localhost", "sales", "", "sales@keys.example"},
    {"keys.example!sales+eu@localhost", "sales", "", "sales@keys.example"},
    // Mail for another host goes to the address as it stands.
    {"first-last@partner.example", "", "first-last@partner.example", "first-last@partner.example"},
    {"someone+tag@partner.example", "", "someone+tag@partner.example", "someone+tag@partner.example"},
    // 'é' is C3 A9: Postfix splits "©" (C2 A9) in two, finds no such name
    // and hands the message to the domain's bounce record.
    {"victim©tag@keys.example", "", "bounced@localhost", "victim©tag@keys.example"},
};

enum class Path { kMilterWithMacros, kMilterReadingTheArgument, kWrapperOperands, kWrapperHeaders };

std::string nameOf(Path path)
{
    static const std::map<Path, std::string> names = {{Path::kMilterWithMacros, "MilterWithPostfixsMacros"},
                                                      {Path::kMilterReadingTheArgument, "MilterReadingTheArgument"},
                                                      {Path::kWrapperOperands, "WrapperOperands"},
                                                      {Path::kWrapperHeaders, "WrapperHeaders"}};
    return names.at(path);
}

void PrintTo(Path path, std::ostream* out)
{
    *out << nameOf(path);
}

bool throughMilter(Path path)
{
    return path == Path::kMilterWithMacros || path == Path::kMilterReadingTheArgument;
}

std::string maildirOf(const std::string& mailbox)
{
    return kDomainDir + "/" + mailbox + "/Maildir";
}

class ExtensionKeys : public handlertest::HandlerFixture<kBeforeQueue>, public testing::WithParamInterface<Path> {
protected:
    static inline std::string log;
    static inline std::string savedMainCf;
    static inline std::string savedMasterCf;
    static inline int macroSmtp = 0;
    static inline int noMacroSmtp = 0;
    static inline miltere2e::Daemon* daemon = nullptr;

    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        savedMainCf = testsupport::readFile(testsupport::kMainCf);
        savedMasterCf = testsupport::readFile("/etc/postfix/master.cf");
        log = testsupport::sandboxFile("maillog-extension-keys");
        makeTables();
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        const testsupport::RunResult configured =
            testsupport::run({testsupport::kPostconf,
                              "-e",
                              "myhostname = mx.keys.test",
                              "mydomain = keys.test",
                              "mydestination = $myhostname, localhost",
                              "inet_interfaces = loopback-only",
                              "inet_protocols = all",
                              "default_transport = discard",
                              "relay_transport = discard",
                              "local_transport = discard",
                              "alias_maps =",
                              "local_recipient_maps =",
                              "virtual_alias_maps = hash:" + kVirtualMap,
                              std::string("virtual_alias_domains = ") + kAliasDomain,
                              std::string("virtual_mailbox_domains = ") + kDomain,
                              "virtual_mailbox_base = " + miltere2e::kMailnames,
                              "virtual_mailbox_maps = hash:" + kMailboxMap,
                              "virtual_uid_maps = static:" + std::to_string(pop->pw_uid),
                              "virtual_gid_maps = static:" + std::to_string(pop->pw_gid),
                              "virtual_minimum_uid = " + std::to_string(pop->pw_uid),
                              "virtual_transport = virtual",
                              "recipient_delimiter = +-é",
                              "owner_request_special = yes",
                              "smtpd_relay_restrictions = permit_mynetworks, reject",
                              "smtpd_reject_unlisted_recipient = no",
                              "milter_default_action = tempfail",
                              "smtpd_peername_lookup = no",
                              "enable_long_queue_ids = yes",
                              "maillog_file = " + log,
                              "maillog_file_prefixes = " + fs::path(log).parent_path().string()});
        ASSERT_EQ(configured.exitCode, 0) << configured.err;
        testsupport::ageFile();
        macroSmtp = testsupport::freePort();
        noMacroSmtp = testsupport::freePort();
        // The milter reads the settings once: it starts after main.cf has
        // them.
        daemon = new miltere2e::Daemon(testsupport::freePort(), {});
        addresstest::writeListeners(savedMasterCf, macroSmtp, noMacroSmtp, daemon->port());
        addresstest::startPostfix(macroSmtp, noMacroSmtp);
    }

    static void TearDownTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        testsupport::run({"/usr/sbin/postfix", "stop"});
        delete daemon;
        daemon = nullptr;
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
        // The mailbox of records alone has had no message yet.
        fs::remove_all(kDomainDir + "/" + kRecordsAlone);
    }

    static void popuserDir(const std::string& path, mode_t mode)
    {
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        fs::create_directories(path);
        ASSERT_EQ(chown(path.c_str(), pop->pw_uid, pop->pw_gid), 0) << path;
        chmod(path.c_str(), mode);
    }

    static void makeMaildir(const std::string& mailbox)
    {
        popuserDir(kDomainDir + "/" + mailbox, 0750);
        for (const char* sub : {"", "/new", "/cur", "/tmp"})
            popuserDir(maildirOf(mailbox) + sub, 0700);
    }

    // The records the panel writes, the mailbox folders it makes, a
    // domain's bounce record answering every other name.
    static void makeTables()
    {
        popuserDir(kDomainDir, 0750);
        std::string mailboxTable;
        std::string virtualTable;
        const auto mailbox = [&](const std::string& name) {
            const std::string address = name + "@" + kDomain;
            mailboxTable += address + " " + kDomain + "/" + name + "/Maildir/\n";
            virtualTable += address + " " + address + "\n";
            virtualTable += name + "@" + kAliasDomain + " " + address + "\n";
        };
        for (const std::string& name : kMailboxes) {
            mailbox(name);
            makeMaildir(name);
        }
        mailbox(kRecordsAlone);
        for (const std::string& alias : kMailAliases) {
            virtualTable += alias + "@" + kDomain + " victim@" + kDomain + "\n";
            virtualTable += alias + "@" + kAliasDomain + " victim@" + kDomain + "\n";
        }
        virtualTable += std::string("@") + kDomain + " bounced@localhost\n";
        makeMaildir(kLeftFolder);
        testsupport::writeFile(kMailboxMap, mailboxTable);
        testsupport::writeFile(kVirtualMap, virtualTable);
        for (const std::string& table : {kMailboxMap, kVirtualMap})
            ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", table}).exitCode, 0) << table;
    }


    // The mailboxes whose Maildir holds the message.
    static std::set<std::string> receivedBy(const std::string& messageId)
    {
        std::set<std::string> names;
        std::vector<std::string> all = kMailboxes;
        all.push_back(kRecordsAlone);
        all.push_back(kLeftFolder);
        for (const std::string& name : all) {
            const fs::path dir = maildirOf(name) + "/new";
            if (!fs::is_directory(dir))
                continue;
            for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
                if (testsupport::readFile(file.path()).find("Message-ID: <" + messageId + ">") != std::string::npos)
                    names.insert(name);
            }
        }
        return names;
    }

    // Sends one message to the recipient along the path; its queue id.
    static std::string send(Path path, const std::string& recipient, const std::string& messageId)
    {
        const MailLog mail(log);
        if (throughMilter(path)) {
            miltere2e::SmtpClient client(path == Path::kMilterWithMacros ? macroSmtp : noMacroSmtp);
            // SMTPUTF8: Postfix refuses an address beyond ASCII without it.
            const std::vector<std::string> replies =
                client.pipeline({"MAIL FROM:<sender@example.net> SMTPUTF8", "RCPT TO:<" + recipient + ">", "DATA"});
            EXPECT_EQ(replies.back().substr(0, 3), "354") << replies.back();
            return miltere2e::SmtpClient::queuedAs(
                client.command("Message-ID: <" + messageId + ">\r\nSubject: keys\r\n\r\nbody\r\n."));
        }
        std::vector<std::string> command = {kWrapper, "-i", "-f", "sender@example.net"};
        std::string message = "Message-ID: <" + messageId + ">\nSubject: keys\n";
        if (path == Path::kWrapperHeaders) {
            command.push_back("-t");
            message += "To: " + recipient + "\n";
        } else {
            command.push_back(recipient);
        }
        const testsupport::RunResult sent = testsupport::run(command, message + "\nbody\n");
        EXPECT_EQ(sent.exitCode, 0) << sent.err;
        return mail.queueIdOf(messageId);
    }
};

TEST_P(ExtensionKeys, HandlersGetTheAddressTheirRowsAreKeyedBy)
{
    const Path path = GetParam();
    const std::string handler = throughMilter(path) ? "milter" : "wrapper";
    size_t n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.recipient);
        fs::remove_all(kDomainDir + "/" + kRecordsAlone);
        const std::string messageId = "keys." + nameOf(path) + "." + std::to_string(++n) + "@diff.test";
        const size_t runsBefore = handlerRuns(handler).size();
        const std::string id = send(path, c.recipient, messageId);
        ASSERT_FALSE(id.empty());
        const MailLog mail(log);
        // Postfix first: where the message went.
        if (*c.mailbox) {
            ASSERT_TRUE(mail.finished(id));
            EXPECT_EQ(receivedBy(messageId), std::set<std::string>{c.mailbox});
        } else {
            EXPECT_EQ(mail.delivered(id), std::set<std::string>{c.discarded});
        }
        const auto runs = handlerRuns(handler);
        std::vector<std::string> given;
        if (runs.size() == runsBefore + 1 && runs.back().size() > 3)
            given.assign(runs.back().begin() + 3, runs.back().end());
        EXPECT_EQ(given, std::vector<std::string>{c.handled})
            << handler << " ran " << runs.size() - runsBefore << " times";
    }
}

// Postfix reads the alias table through its proxymap service, whose socket
// only Postfix's own processes may open; the milter, running as popuser,
// still finds the mailbox of a tagged recipient and lets the message pass.
TEST_F(ExtensionKeys, AliasTableReadThroughProxymap)
{
    const std::string proxied = "proxy:hash:" + kVirtualMap;
    const auto configure = [](const std::string& maps, int milterPort) {
        const testsupport::RunResult set = testsupport::run(
            {testsupport::kPostconf, "-e", "virtual_alias_maps = " + maps, "proxy_read_maps = " + maps});
        ASSERT_EQ(set.exitCode, 0) << set.err;
        addresstest::writeListeners(savedMasterCf, macroSmtp, noMacroSmtp, milterPort);
        addresstest::reloadPostfix();
        EXPECT_TRUE(testsupport::waitForPort(macroSmtp));
    };
    // The milter reads the settings once: this one starts after main.cf
    // names the proxied table.
    configure(proxied, daemon->port());
    miltere2e::Daemon proxiedMilter(testsupport::freePort(), {});
    configure(proxied, proxiedMilter.port());
    resetHandlers();
    addHandler({.name = "milter", .queue = kBeforeQueue, .address = "all-recipients"});
    const std::string messageId = "keys.proxymap@diff.test";
    const MailLog mail(log);
    std::string id;
    {
        miltere2e::SmtpClient client(macroSmtp);
        const std::vector<std::string> replies =
            client.pipeline({"MAIL FROM:<sender@example.net>", "RCPT TO:<victim+tag@keys.example>", "DATA"});
        EXPECT_EQ(replies.back().substr(0, 3), "354") << replies[replies.size() - 2];
        if (replies.back().substr(0, 3) == "354")
            id = miltere2e::SmtpClient::queuedAs(
                client.command("Message-ID: <" + messageId + ">\r\nSubject: keys\r\n\r\nbody\r\n."));
    }
    if (!id.empty()) {
        ASSERT_TRUE(mail.finished(id));
        EXPECT_EQ(receivedBy(messageId), std::set<std::string>{"victim"});
        const auto runs = handlerRuns("milter");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(std::vector<std::string>(runs.back().begin() + 3, runs.back().end()),
                  std::vector<std::string>{"victim@keys.example"});
    }
    configure("hash:" + kVirtualMap, daemon->port());
}

INSTANTIATE_TEST_SUITE_P(Paths, ExtensionKeys,
                         testing::Values(Path::kMilterWithMacros, Path::kMilterReadingTheArgument,
                                         Path::kWrapperOperands, Path::kWrapperHeaders),
                         [](const testing::TestParamInfo<Path>& info) { return nameOf(info.param); });

} // namespace
} // namespace extensionkeys
