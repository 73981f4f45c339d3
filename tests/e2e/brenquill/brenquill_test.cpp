// brenquill as installed: its answer for every recipient set, the callers it
// serves, and its answer taken by the real handler runtime of the sendmail
// wrapper.
#include "brenquill_fixture.h"

#include <sqlite3.h>

#include "e2e/vantor-sendmail/wrapper_fixture.h"

namespace brenquilltest {
namespace {

// Each expected answer is the handler's whole standard error: for a full mailbox, a reply line and
// then the verdict word; the cases below pair DEFER with exit status 2.
const std::string kDefer = "DATA REPLY:452:4.2.2 Mailbox full\nDEFER";
// Given only when the context is exactly "permanent", with exit status 3.
const std::string kReject = "DATA REPLY:552:5.2.2 Mailbox full\nREJECT";
// No recipient is stopped by its quota; the cases pair this with exit status 5.
const std::string kSkip = "SKIP";

// Each case runs the handler as popuser with its context, a fixed sender and its recipients, and a
// message of exactly the case's size in bytes.
TEST_F(BrenquillTest, AnswersForRecipientSets)
{
    // 1000 bytes allowed, 900 used in 2 messages.
    mailbox("full@example.com", 1000, 0, {400, 500});
    mailbox("roomy@example.com", 1000000, 0, {400});
    // Two messages allowed and two there: even an empty message is one too
    // many.
    mailbox("counted@example.com", 0, 2, {10, 10});
    // Three messages allowed and two there, so even an empty message still fits.
    mailbox("spare@example.com", 0, 3, {10, 10});
    // Both quotas 0: no limit applies, so a message of a million bytes is still skipped.
    mailbox("unlimited@example.com", 0, 0, {100000});
    // forward@ points at full@ and takes its answer, dangling@ points at a mailbox that does not
    // exist, and up@ points at a path; only forward@ is expected to be stopped.
    makeMap("virtual",
            "forward@example.com full@example.com\n"
            "dangling@example.com gone@example.com\n"
            "up@example.com ../../full@example.com\n",
            "/usr/sbin/postmap");
    // Where "..", "." or a '/' would lead if they became path components.
    mailbox("x@example.org", 1, 0, {10});
    // An over-quota maildirsize outside the mailnames root (a 1-byte quota with 100 bytes used):
    // the SKIP answers for the path-like recipients show it is never read.
    fs::create_directories("/var/qmail/evil/Maildir");
    testsupport::writeFile("/var/qmail/evil/Maildir/maildirsize", "1S\n100 1\n");

    struct Case {
        std::vector<std::string> recipients;
        std::string context;
        size_t size;
        std::string answer;
        int status;
    };
    // "Permanent" with a capital letter defers like "none", and bare local parts such as "full" or
    // "postmaster" are skipped rather than looked up.
    const Case cases[] = {
        {{"full@example.com"}, "none", 100, kSkip, 5}, // 900 + 100 still fits
        {{"full@example.com"}, "none", 101, kDefer, 2},
        {{"full@example.com"}, "permanent", 101, kReject, 3},
        {{"full@example.com"}, "Permanent", 101, kDefer, 2},
        {{"full@example.com", "roomy@example.com"}, "permanent", 101, kSkip, 5},
        {{"roomy@example.com", "full@example.com"}, "permanent", 101, kSkip, 5},
        {{"full@example.com", "forward@example.com"}, "none", 101, kDefer, 2},
        {{"forward@example.com"}, "permanent", 101, kReject, 3},
        {{"dangling@example.com"}, "none", 101, kSkip, 5},
        {{"nobody@example.com"}, "none", 101, kSkip, 5},
        {{"full"}, "none", 101, kSkip, 5},
        {{"postmaster"}, "none", 101, kSkip, 5},
        {{"counted@example.com"}, "none", 0, kDefer, 2},
        {{"spare@example.com"}, "none", 0, kSkip, 5},
        {{"unlimited@example.com"}, "none", 1000000, kSkip, 5},
        {{"up@example.com"}, "none", 101, kSkip, 5},
        {{"../../evil@example.com"}, "none", 101, kSkip, 5},
        {{"x@example.org/../example.org"}, "none", 101, kSkip, 5},
        {{"evil@.."}, "none", 101, kSkip, 5},
        {{"-x@example.com"}, "none", 101, kSkip, 5},
        {{"x@example.org"}, "none", 0, kDefer, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.context, "sender@example.net"};
        args.insert(args.end(), c.recipients.begin(), c.recipients.end());
        const auto result = handle(args, std::string(c.size, 'b'));
        EXPECT_EQ(result.err, c.answer) << c.recipients[0] << " " << c.size;
        EXPECT_EQ(result.exitCode, c.status) << c.recipients[0] << " " << c.size;
        // The handler answers only on standard error; standard output stays empty in every case.
        EXPECT_EQ(result.out, "") << c.recipients[0];
    }
}

TEST_F(BrenquillTest, ServesOnlyTheHandlerRuntimesUsers)
{
    mailbox("full@example.com", 10, 0, {100});
    struct Case {
        const char* user;
        const char* group;
        bool served;
    };
    const Case cases[] = {
        {"popuser", "popuser", true},   {"postfix", "popuser", true}, {"postfix", "postfix", true},
        {"popuser", "postfix", false},  {"root", "root", false},      {"root", "popuser", false},
        {"www-data", "popuser", false}, {"nobody", "nogroup", false},
    };
    for (const Case& c : cases) {
        const auto result = handle({"none", "s@example.net", "full@example.com"}, "x\n", c.user, c.group);
        EXPECT_EQ(result.exitCode, c.served ? 2 : 255) << c.user << ":" << c.group;
        EXPECT_EQ(result.err, c.served ? kDefer : "I don't know you. Go away!\n") << c.user << ":" << c.group;
    }
    // The root:root run is expected to leave this line in syslog, listing the accepted user and
    // group pairs.
    const std::string refusal =
        "Invalid caller detected: uid=0, gid=0. Expected: user='popuser' group='popuser'; "
        "user='postfix' group='popuser' or group='postfix'. Terminated.";
    const std::string logged = testsupport::syslogSince(0, {refusal});
    EXPECT_NE(logged.find(refusal), std::string::npos) << logged;
}

// Zero, one and two arguments all fall short of CONTEXT, FROM and TO.
TEST_F(BrenquillTest, TooFewArgumentsGetTheUsage)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"none"}, {"none", "s@example.net"}}) {
        const auto result = handle(args);
        EXPECT_EQ(result.exitCode, 255);
        EXPECT_EQ(result.err, "Some args not defined. Use " + kProgram + " <CONTEXT> <FROM> <TO>\n");
        EXPECT_EQ(result.out, "");
    }
}

// The sendmail wrapper's own runtime runs brenquill as a before-sendmail
// handler and turns its answer into the wrapper's exit status.
class BrenquillInSendmail : public sendmailtest::SendmailTest {
protected:
    // Runs after the wrapper fixture's own SetUp, then rebuilds the mailbox root and both maps,
    // here with no aliases at all.
    void SetUp() override
    {
        sendmailtest::SendmailTest::SetUp();
        testsupport::writeFile("/etc/vnt/vnt.conf", "VANTOR_MAILNAMES_D " + kRoot + "\n");
        fs::remove_all(kRoot);
        makeMap("aliases", "", "/usr/sbin/postalias");
        makeMap("virtual", "", "/usr/sbin/postmap");
        // Over quota: 100 bytes held against a 10-byte limit; roomy@ has no limit.
        mailbox("full@example.com", 10, 0, {100});
        mailbox("roomy@example.com", 0, 0, {100});
    }
    // Deletes every registered handler and leaves one enabled global before-sendmail handler named
    // 'quota' that runs brenquill with the given context.
    void registerBrenquill(const std::string& context)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(sendmailtest::kHandlersDb.c_str(), &db), SQLITE_OK);
        sendmailtest::sql(db,
                          "DELETE FROM handlers; INSERT INTO handlers (queue, type, enabled, priority, name, "
                          "address, executable, context) VALUES (" +
                              std::to_string(sendmailtest::kBeforeSendmail) + ", " +
                              std::to_string(sendmailtest::kTypeGlobal) + ", 1, 0, 'quota', 'all', '" + kProgram +
                              "', '" + context + "')");
        sqlite3_close(db);
    }
};

// A REJECT answer makes the wrapper exit 100 and a DEFER 111, neither reaching the real sendmail;
// SKIP lets it run and exit 0.
TEST_F(BrenquillInSendmail, TheRuntimeTakesTheAnswer)
{
    struct Case {
        const char* context;
        const char* recipient;
        int status;
        bool sent;
        const char* said;
    };
    const Case cases[] = {
        {"permanent", "full@example.com", 100, false, "Mail handler 'quota' said: REPLY:552:5.2.2 Mailbox full\n"},
        {"none", "full@example.com", 111, false, "Mail handler 'quota' said: REPLY:452:4.2.2 Mailbox full\n"},
        {"permanent", "roomy@example.com", 0, true, nullptr},
    };
    for (const Case& c : cases) {
        // Called again for each case so that every send starts from the same mailboxes and handler
        // table.
        SetUp();
        registerBrenquill(c.context);
        const auto result = send({"-i", c.recipient});
        EXPECT_EQ(result.exitCode, c.status) << c.recipient << result.err;
        // Whether the real sendmail behind the wrapper was run for this send.
        EXPECT_EQ(sendmailRan(), c.sent) << c.recipient;
        if (c.said) {
            EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        }
    }
}

} // namespace
} // namespace brenquilltest
