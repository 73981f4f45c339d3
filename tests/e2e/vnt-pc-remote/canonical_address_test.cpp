// Handlers are selected by the address Postfix queues, whatever spelling the
// SMTP client used: each row's spelling of a sender and a recipient runs the
// handlers registered for the canonical addresses, and postcat shows those
// same addresses in the queue file that Postfix's cleanup wrote.
#include <algorithm>
#include <cctype>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The envelope records of postcat -e.
std::vector<std::string> queued(const std::string& shown, const std::string& record)
{
    std::vector<std::string> values;
    for (const std::string& line : splitLines(shown)) {
        if (line.rfind(record + ": ", 0) == 0)
            values.push_back(line.substr(record.size() + 2));
    }
    return values;
}

TEST_F(MilterTest, EverySpellingOfAnAddressRunsItsHandlers)
{
    addHandler({.name = "rcpt", .queue = kBeforeQueue, .type = kRecipient, .address = "victim@example.org"});
    addHandler({.name = "dom", .queue = kBeforeQueue, .type = kRecipientDomain, .address = "example.org"});
    addHandler({.name = "from", .queue = kBeforeQueue, .type = kSender, .address = "sender@example.net"});
    addHandler({.name = "fromdom", .queue = kBeforeQueue, .type = kSenderDomain, .address = "example.net"});
    for (const Spelling& row : kEnvelopeSpellings) {
        SCOPED_TRACE(std::string(row.sender) + " -> " + row.recipient);
        forgetSpellingHandlerRuns();
        const Session session = send(kMessage, row.sender, {row.recipient});
        ASSERT_FALSE(session.queueId().empty()) << session.transcript;
        expectSpellingHandlersRanOnce();
        // Postfix keeps the letter case it was given; it delivers to the
        // domain without regard to case.
        const std::string shown = postfix->postcat(session.queueId());
        const std::vector<std::string> senders = queued(shown, "sender"), recipients = queued(shown, "recipient");
        ASSERT_EQ(senders.size(), 1u) << shown;
        ASSERT_EQ(recipients.size(), 1u) << shown;
        EXPECT_EQ(lower(senders[0]), "sender@example.net") << shown;
        EXPECT_EQ(lower(recipients[0]), "victim@example.org") << shown;
    }
}

// A spelling that Postfix delivers elsewhere selects the handlers of that
// other address, not those of the look-alike.
TEST_F(MilterTest, AnotherMailboxKeepsItsOwnAddress)
{
    addHandler({.name = "rcpt", .queue = kBeforeQueue, .type = kRecipient, .address = "victim@example.org"});
    addHandler({.name = "quoted", .queue = kBeforeQueue, .type = kRecipient, .address = "\"vic tim\"@example.org"});
    const Session session = send(kMessage, "sender@example.net", {"\"vic tim\"@example.org"});
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    EXPECT_TRUE(handlerRuns("rcpt").empty());
    ASSERT_EQ(handlerRuns("quoted").size(), 1u);
    EXPECT_EQ(handlerRuns("quoted")[0][3], "\"vic tim\"@example.org");
    EXPECT_EQ(queued(postfix->postcat(session.queueId()), "recipient"),
              std::vector<std::string>{"vic tim@example.org"});
}

// Without Postfix's address macros the daemon reads the argument itself, as
// Postfix would. When a table of mydestination cannot be read it cannot
// tell where a routed address goes: that recipient gets a temporary failure
// rather than passing its handlers by, while a plain address needs no look-up.
TEST_F(MilterTest, AnAddressItCannotRouteIsRefusedForNow)
{
    const std::string saved = testsupport::readFile(testsupport::kMainCf);
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "mydestination = localhost, hash:/etc/postfix/no-such-table"})
                  .exitCode,
              0);
    testsupport::ageFile();
    addHandler({.name = "rcpt", .queue = kBeforeQueue, .type = kRecipient, .address = "victim@example.org"});
    {
        // The spare daemon reads the main.cf above at its first address.
        SmtpClient client(spareSmtp);
        const std::vector<std::string> replies = client.pipeline(
            {"MAIL FROM:<sender@example.net>", "RCPT TO:<Victim%example.org@localhost>", "RCPT TO:<victim@example.org>",
             "RCPT TO:<victim%example.org@elsewhere.example>"});
        EXPECT_EQ(replies[1].substr(0, 3), "250") << replies[1];
        EXPECT_EQ(replies[2].substr(0, 3), "250") << replies[2];
        EXPECT_EQ(replies[3].substr(0, 1), "4") << replies[3];
    }
    testsupport::restoreFile(testsupport::kMainCf, saved);
}

// Postfix's cleanup server queues a sender named MAILER-DAEMON (at
// $myorigin, in any case) as the null sender: the handlers get the sender
// that Postfix queued, with Postfix's address macros and without them.
// (This Postfix has a myorigin of its own, the daemon reads the host's: the
// senders here need neither.)
TEST_F(MilterTest, HandlersSenderIsTheOnePostfixQueues)
{
    addHandler({"seen", kBeforeQueue});
    for (const int port : {plainSmtp, spareSmtp}) {
        for (const char* sender : {"MAILER-DAEMON", "Mailer-Daemon", "mailer-daemon@other.example"}) {
            SCOPED_TRACE(std::string(sender) + (port == spareSmtp ? " without macros" : ""));
            const size_t before = handlerRuns("seen").size();
            const Session session = send(kMessage, sender, {"rcpt@example.org"}, port);
            ASSERT_FALSE(session.queueId().empty()) << session.transcript;
            const std::vector<std::string> senders = queued(postfix->postcat(session.queueId()), "sender");
            ASSERT_EQ(senders.size(), 1u);
            ASSERT_EQ(handlerRuns("seen").size(), before + 1);
            EXPECT_EQ(handlerRuns("seen").back()[2], lower(senders[0]));
        }
    }
}

} // namespace
} // namespace miltere2e
