// vantor-sendmail's main road where the other end-to-end tests do not look:
// how often each handler runs for several recipients of one domain, a system
// user's sender when the outgoing database cannot answer, and the sender the
// handlers see when the command line names none.
#include "e2e/vantor-sendmail/wrapper_fixture.h"

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "support/private_mounts.h"
#include "vantor-sendmail/sendmail_messages.h"

namespace sendmailtest {
namespace {

namespace msg = vantor::sendmail::msg;

// A recipient-domain handler runs once for each recipient of its domain (not
// once per recipient for each of them), a recipient named twice runs its
// handlers once, and a tagged address far longer than 501 bytes, which
// Postfix delivers to the untagged mailbox, still runs its domain's handler.
TEST_F(SendmailTest, EachHandlerRunsOnceForEachRecipientItAppliesTo)
{
    constexpr int recipient = 1, recipientDomain = 3;
    addHandler({.name = "dom", .type = recipientDomain, .address = "example.org"});
    addHandler({.name = "rcpt", .type = recipient, .address = "one@example.org"});
    addHandler({.name = "all"});
    const std::string tagged = "victim+" + std::string(600, 'x') + "@example.org";
    const testsupport::RunResult result =
        send({"-i", "one@example.org", "two@example.org", "one@example.org", "three@example.net", tagged});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    using Recipients = std::vector<std::string>;
    EXPECT_EQ(runRecipients("dom"), (Recipients{"one@example.org", "two@example.org", tagged}));
    EXPECT_EQ(runRecipients("rcpt"), Recipients{"one@example.org"});
    EXPECT_EQ(runRecipients("all"), (Recipients{"one@example.org", "two@example.org", "three@example.net", tagged}));
}

TEST_F(SendmailTest, WithoutAUsableDataDbASystemUserSendsAsItsHomeDomain)
{
    // Each From would pass with a readable data.db (example.org is the
    // user's own alias); without one, the address cannot be vouched for and
    // the user sends as itself at the domain of its home folder.
    const struct {
        const char* name;
        std::function<void()> lay;
    } databases[] = {
        {"missing", [] {}},
        {"not a database", [] { testsupport::writeFile(kOutgoingDb, "this is no SQLite file\n"); }},
        {"a folder", [] { fs::create_directories(kOutgoingDb); }},
        {"no tables",
         [] {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(kOutgoingDb.c_str(), &db), SQLITE_OK);
             sql(db, "CREATE TABLE unrelated (x INTEGER);");
             sqlite3_close(db);
         }},
    };
    for (const auto& database : databases) {
        for (const char* from : {"me@example.org", "Boss <boss@foreign.example>"}) {
            SCOPED_TRACE(std::string(database.name) + ", From " + from);
            SetUp();
            fs::remove_all(kOutgoingDb);
            fs::create_directories(fs::path(kOutgoingDb).parent_path());
            database.lay();
            addHandler({.name = "seen"});
            const testsupport::RunResult result =
                send({"one@example.net"}, std::string("From: ") + from + "\nTo: one@example.net\nSubject: s\n\nbody\n",
                     Who::sys_user);
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_NE(result.err.find(msg::outgoingRequestFailed), std::string::npos) << result.err;
            EXPECT_EQ(sendmailArgs(), (std::vector<std::string>{"-f", "vsmtest@example.com", "one@example.net"}));
            ASSERT_EQ(handlerRuns("seen").size(), 1u);
            EXPECT_EQ(handlerRuns("seen")[0][2], "vsmtest@example.com");
        }
    }
    fs::remove_all(kOutgoingDb);
}

// For setup in a private mount namespace: the host called host, its name
// looked up in hosts_line's /etc/hosts alone (no DNS, which could answer
// anything or take long to fail).
bool nameTheHost(const std::string& host, const std::string& hosts_line, const testsupport::ScratchDir& scratch)
{
    testsupport::writeFile(scratch.file("hosts"), "127.0.0.1 localhost\n" + hosts_line);
    testsupport::writeFile(scratch.file("nsswitch.conf"), "hosts: files\n");
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.c_str(), host.size()) != 0) {
        std::perror("nameTheHost: hostname");
        return false;
    }
    for (const char* file : {"hosts", "nsswitch.conf"}) {
        const std::string target = std::string("/etc/") + file;
        if (mount(scratch.file(file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::perror(("nameTheHost: " + target).c_str());
            return false;
        }
    }
    return true;
}

// Without -f the handlers see the sender Postfix uses: the login name at
// $myorigin, whatever the host is called or whether its name resolves (a
// renamed host keeps its /etc/mailname). A sender or sender-domain handler
// of $myorigin therefore runs, and a sender that the cleanup server makes
// the null sender (MAILER-DAEMON at $myorigin) reaches them empty.
TEST_F(SendmailTest, HandlersSenderIsWhatPostfixMakesOfIt)
{
    constexpr int kTypeSender = 0;
    constexpr int kTypeSenderDomain = 2;
    const FileEdit mainCf(testsupport::kMainCf);
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "myorigin = origin.example", "myhostname = mx.host.test"})
                  .exitCode,
              0);
    testsupport::ageFile();
    const struct {
        const char* host;
        const char* hostsLine;
    } hosts[] = {
        {"mail.example.test", "127.0.0.1 mail.example.test\n"},
        {"shorthost", "127.0.0.1 shorthost\n"},
        {"nowhere", ""},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.host);
        SetUp();
        addHandler({.name = "seen"});
        testsupport::ScratchDir scratch;
        const testsupport::ForkedRun run =
            testsupport::run_with_private_mounts([&] { return nameTheHost(h.host, h.hostsLine, scratch); },
                                                 [] {
                                                     const testsupport::RunResult result = testsupport::run(
                                                         {kWrapper, "one@example.net"}, "Subject: s\n\nbody\n");
                                                     std::printf("status %d\n", result.exitCode);
                                                     std::fputs(result.err.c_str(), stderr);
                                                     std::fflush(stdout);
                                                 });
        ASSERT_EQ(run.out, "status 0\n") << run.err;
        ASSERT_EQ(handlerRuns("seen").size(), 1u) << run.err;
        EXPECT_EQ(handlerRuns("seen")[0][2], "root@origin.example");
        // The real sendmail gets no sender made up for it.
        EXPECT_EQ(sendmailArgs(), std::vector<std::string>{"one@example.net"});
        EXPECT_TRUE(fs::is_empty(kSpool));
    }

    const struct {
        std::vector<std::string> sender; // the wrapper's options
        const char* seen;                // the handlers' sender
    } senders[] = {
        {{}, "root@origin.example"},
        {{"-f", "alice"}, "alice@origin.example"},
        {{"-f", "MAILER-DAEMON"}, ""},
        {{"-f", "Mailer-Daemon@Origin.Example"}, ""},
        {{"-f", "MAILER-DAEMON@mx.host.test"}, "mailer-daemon@mx.host.test"},
    };
    for (const auto& c : senders) {
        SCOPED_TRACE(c.seen);
        std::vector<std::string> args = c.sender;
        args.push_back("one@example.net");
        // A sender handler runs before the others of its queue; the global
        // one runs when the sender-domain handler let the message pass.
        const std::string seen = c.seen;
        if (!seen.empty()) {
            SetUp();
            addHandler({.name = "bySender", .body = "echo REJECT >&2", .type = kTypeSender, .address = seen});
            const testsupport::RunResult result = send(args);
            EXPECT_EQ(result.exitCode, 100) << result.err;
            ASSERT_EQ(handlerRuns("bySender").size(), 1u) << result.err;
            EXPECT_EQ(handlerRuns("bySender")[0][2], seen);
        }
        SetUp();
        addHandler({.name = "seen"});
        addHandler({.name = "byDomain", .body = "echo REJECT >&2", .type = kTypeSenderDomain, .address = "origin.example"});
        const testsupport::RunResult result = send(args);
        const bool ofOrigin = seen.ends_with("@origin.example");
        EXPECT_EQ(result.exitCode, ofOrigin ? 100 : 0) << result.err;
        const auto runs = handlerRuns(ofOrigin ? "byDomain" : "seen");
        ASSERT_EQ(runs.size(), 1u) << result.err;
        EXPECT_EQ(runs[0][2], seen);
    }
}

} // namespace
} // namespace sendmailtest
