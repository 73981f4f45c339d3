// Handlers are selected by the address Postfix delivers to, whatever spelling
// the caller gave on the command line. Maildrop files still hold the caller's
// spelling (cleanup rewrites it, the queue manager resolves it), so the
// sandbox's own Postfix is started with pickup, cleanup and the queue manager
// and every transport set to discard: the discard agent's to=<...> log line
// is the address Postfix delivers to, read from the same main.cf the wrapper
// reads its local domains from.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "process/run_program.h"
#include "runtime/unique_fd.h"
#include "support/eventually.h"
#include "wrapper_fixture.h"

namespace sendmailtest {
namespace {

constexpr int kSender = 0;
constexpr int kRecipient = 1;
constexpr int kSenderDomain = 2;
constexpr int kRecipientDomain = 3;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The sandbox's Postfix delivering everything to discard, its log in a file
// (its daemons run chrooted, out of reach of the sandbox's syslog), without
// an SMTP listener. main.cf and master.cf are restored afterwards.
class DiscardingPostfix {
public:
    DiscardingPostfix() : mainCf_("/etc/postfix/main.cf"), masterCf_("/etc/postfix/master.cf")
    {
        std::ofstream(std::string("/etc/postfix/main.cf"), std::ios::app)
            << "\ndefault_transport = discard\nrelay_transport = discard\nlocal_transport = discard\n"
            << "virtual_transport = discard\nalias_maps =\nlocal_recipient_maps =\n"
            << "maillog_file = " << log_ << "\nmaillog_file_prefixes = " << fs::path(log_).parent_path().string()
            << "\n";
        testsupport::ageFile();
        masterCf_.dropLinesStartingWith("smtp      inet");
        const testsupport::RunResult started = testsupport::run({"/usr/sbin/postfix", "start"});
        EXPECT_EQ(started.exitCode, 0) << started.err << started.out;
    }
    // postfix stop returns before the master and pickup are gone; a later
    // test's maildrop file must not be taken from it.
    ~DiscardingPostfix()
    {
        testsupport::run({"/usr/sbin/postfix", "stop"});
        EXPECT_TRUE(testsupport::eventually([] {
            return testsupport::run({"/usr/sbin/postfix", "status"}).exitCode != 0;
        }));
    }

    size_t logSize() const { return fs::exists(log_) ? fs::file_size(log_) : 0; }
    // The value of field=<...> in the first line that daemon logged after
    // mark (waiting for it), or "" when none came. pickup logs the sender
    // as the maildrop file has it; the queue manager logs it after cleanup.
    std::string loggedSince(size_t mark, const std::string& daemon, const std::string& field) const
    {
        std::string value;
        testsupport::eventually(
            [&] {
                const std::string text = testsupport::readFile(log_);
                for (const std::string& line : splitLines(mark < text.size() ? text.substr(mark) : "")) {
                    const size_t at = line.find(" " + field + "=<");
                    if (line.find("postfix/" + daemon + "[") == std::string::npos || at == std::string::npos)
                        continue;
                    const size_t begin = at + field.size() + 3;
                    value = line.substr(begin, line.find('>', begin) - begin);
                    return true;
                }
                return false;
            });
        return value;
    }

private:
    FileEdit mainCf_;
    FileEdit masterCf_;
    std::string log_ = testsupport::sandboxFile("maillog");
};

TEST_F(SendmailTest, EverySpellingOfAnAddressRunsItsHandlers)
{
    RealPostfix link;
    DiscardingPostfix postfix;
    addHandler({.name = "rcpt", .type = kRecipient, .address = "victim@example.org"});
    addHandler({.name = "dom", .type = kRecipientDomain, .address = "example.org"});
    addHandler({.name = "from", .type = kSender, .address = "sender@example.net"});
    addHandler({.name = "fromdom", .type = kSenderDomain, .address = "example.net"});
    std::vector<Spelling> rows(std::begin(kEnvelopeSpellings), std::end(kEnvelopeSpellings));
    // Local submissions routed through a local domain: localhost and
    // localhost.localdomain are in the sandbox's mydestination.
    rows.insert(rows.end(), {
                                {"sender@example.net", "victim%example.org@localhost"},
                                {"sender@example.net", "\"victim@example.org\"@localhost"},
                                {"sender@example.net", "example.org!victim@localhost.localdomain."},
                            });
    for (const Spelling& row : rows) {
        SCOPED_TRACE(std::string(row.sender) + " -> " + row.recipient);
        forgetSpellingHandlerRuns();
        const size_t mark = postfix.logSize();
        const testsupport::RunResult result = send({"-i", "-f", row.sender, row.recipient});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        expectSpellingHandlersRanOnce();
        // Postfix keeps the letter case it was given; it delivers to the
        // domain without regard to case.
        EXPECT_EQ(lower(postfix.loggedSince(mark, "discard", "to")), "victim@example.org");
        EXPECT_EQ(lower(postfix.loggedSince(mark, "qmgr", "from")), "sender@example.net");
    }
}

// The real sendmail gets the caller's own spelling: Postfix, not the wrapper,
// decides where the message goes.
TEST_F(SendmailTest, RealSendmailKeepsTheCallersSpelling)
{
    addHandler({.name = "rcpt", .type = kRecipient, .address = "victim@example.org"});
    const testsupport::RunResult result = send({"-f", "\"sender\"@Example.NET", "victim%example.org@localhost"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(handlerRuns("rcpt").size(), 1u);
    EXPECT_EQ(handlerRuns("rcpt")[0][2], "sender@example.net");
    EXPECT_EQ(sendmailArgs(),
              (std::vector<std::string>{"-f", "\"sender\"@Example.NET", "victim%example.org@localhost"}));
}

// A table of mydestination held locked (as anyone who can open it may
// hold it) leaves the address undecided once postmap's deadline has passed:
// the message waits, the reason is logged, and no postmap is left waiting.
TEST_F(SendmailTest, ALockedTableOfLocalDomainsDefersTheMessage)
{
    FileEdit mainCf(testsupport::kMainCf);
    const std::string table = "/etc/postfix/locked-table";
    testsupport::writeFile(table, "other.example x\n");
    ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", "hash:" + table}).exitCode, 0);
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "mydestination = localhost, hash:" + table}).exitCode, 0);
    testsupport::ageFile();
    addHandler({.name = "rcpt", .type = kRecipient, .address = "victim@example.org"});
    const size_t mark = testsupport::syslogSize();
    {
        const vantor::UniqueFd held(open((table + ".db").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(held.get(), LOCK_EX), 0) << std::strerror(errno);
        const testsupport::RunResult result = send({"-i", "victim%example.org@elsewhere.example"});
        EXPECT_EQ(result.exitCode, 75) << result.err;
        EXPECT_FALSE(sendmailRan());
        EXPECT_TRUE(handlerRuns("rcpt").empty());
        EXPECT_FALSE(testsupport::lockWaitedOn(table + ".db")) << "a postmap still waits for the table";
    }
    const std::string reason = "Cannot look up 'elsewhere.example' in hash:" + table + ": no answer within " +
                               std::to_string(vantor::process::lookupDeadline.count()) + " seconds";
    const std::string logged = testsupport::syslogSince(mark, {reason});
    EXPECT_NE(logged.find(reason), std::string::npos) << logged;
    fs::remove(table);
    fs::remove(table + ".db");
}

// When Postfix could not tell where an address goes either (a table of
// mydestination that cannot be read), a message that handlers would see
// waits (status 75) rather than passing them by; one no handler would see,
// or whose addresses need no look-up, goes on.
TEST_F(SendmailTest, AnAddressPostfixCannotRouteDefersTheMessage)
{
    FileEdit mainCf(testsupport::kMainCf);
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "mydestination = localhost, hash:/etc/postfix/no-such-table"})
                  .exitCode,
              0);
    testsupport::ageFile();
    const std::vector<std::string> routed = {"-i", "victim%example.org@elsewhere.example"};
    testsupport::RunResult result = send(routed);
    EXPECT_EQ(result.exitCode, 0) << "no handler is registered: " << result.err;
    EXPECT_TRUE(sendmailRan());

    SetUp();
    addHandler({.name = "rcpt", .type = kRecipient, .address = "victim@example.org"});
    result = send(routed);
    EXPECT_EQ(result.exitCode, 75) << result.err;
    EXPECT_NE(result.err.find("victim%example.org@elsewhere.example"), std::string::npos) << result.err;
    EXPECT_FALSE(sendmailRan());
    EXPECT_TRUE(handlerRuns("rcpt").empty());

    // A local domain met before the table, and a plain address, need no look-up.
    for (const char* given : {"victim%example.org@localhost", "Victim@Example.org"}) {
        SetUp();
        addHandler({.name = "rcpt", .type = kRecipient, .address = "victim@example.org"});
        EXPECT_EQ(send({"-i", given}).exitCode, 0) << given;
        EXPECT_EQ(handlerRuns("rcpt").size(), 1u) << given;
    }
}

// Without -f, and with a -f that the cleanup server takes for the null
// sender, the handlers get the sender Postfix itself uses: the one its queue
// manager logs.
TEST_F(SendmailTest, HandlersSenderIsTheOnePostfixUses)
{
    RealPostfix link;
    DiscardingPostfix postfix;
    addHandler({.name = "seen"});
    const std::string origin = atMyorigin().substr(1);
    const std::vector<std::vector<std::string>> senders = {
        {},
        {"-f", "alice"},
        {"-f", "MAILER-DAEMON"},
        {"-f", "Mailer-Daemon@" + origin},
        {"-f", "mailer-daemon%" + origin},
        {"-f", "MAILER-DAEMON@other.example"},
    };
    for (const std::vector<std::string>& sender : senders) {
        SCOPED_TRACE(sender.empty() ? "no -f" : sender[1]);
        SetUp();
        addHandler({.name = "seen"});
        std::vector<std::string> args = sender;
        args.push_back("victim@example.org");
        const size_t mark = postfix.logSize();
        const testsupport::RunResult result = send(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(handlerRuns("seen").size(), 1u);
        // The recipient line comes after the sender's.
        EXPECT_EQ(postfix.loggedSince(mark, "discard", "to"), "victim@example.org");
        EXPECT_EQ(handlerRuns("seen")[0][2], lower(postfix.loggedSince(mark, "qmgr", "from")));
    }
}

// Letters beyond ASCII fold as Postfix's look-ups fold them where
// smtputf8_enable is on (Postfix delivers VÏCTIM@ to the mailbox vïctim@),
// and only ASCII letters fold where it is off.
TEST_F(SendmailTest, LettersBeyondAsciiFoldAsPostfixFoldsThem)
{
    FileEdit mainCf(testsupport::kMainCf);
    for (const char* utf8 : {"yes", "no"}) {
        SCOPED_TRACE(utf8);
        ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", std::string("smtputf8_enable = ") + utf8}).exitCode,
                  0);
        testsupport::ageFile();
        for (const char* recipient : {"VÏCTIM@example.net", "victim@EXÄMPLE.ORG", "STRAẞE@example.net"}) {
            SCOPED_TRACE(recipient);
            SetUp();
            const std::string refuse = "echo REJECT >&2";
            addHandler({.name = "rcpt", .body = refuse, .type = kRecipient, .address = "vïctim@example.net"});
            addHandler({.name = "sharp", .body = refuse, .type = kRecipient, .address = "strasse@example.net"});
            addHandler({.name = "dom", .body = refuse, .type = kRecipientDomain, .address = "exämple.org"});
            const testsupport::RunResult result = send({"-f", "sender@example.net", recipient});
            EXPECT_EQ(result.exitCode, std::string(utf8) == "yes" ? 100 : 0) << result.err;
        }
    }
}

} // namespace
} // namespace sendmailtest
