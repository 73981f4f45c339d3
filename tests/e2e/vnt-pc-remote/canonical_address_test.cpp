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

} // namespace
} // namespace miltere2e
