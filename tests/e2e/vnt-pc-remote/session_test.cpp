// vnt-pc-remote through a real Postfix over SMTP sessions that swaks cannot
// hold: the recipient ceiling met by a pipelining client, and changes to
// handlers.db taking effect from the next message of the same session.
#include <sqlite3.h>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

// Postfix here takes 20,000 recipients (smtpd_recipient_limit); the milter
// takes no more than the handlers are selected for, 16,381, so that the last
// recipient's handlers run. With one more, that recipient and the message get
// a temporary failure; at the ceiling, the last recipient's domain handler
// rejects the message. The count is the transaction's: one ended by RSET
// before, on the same session, takes nothing from it.
TEST_F(MilterTest, RecipientCeilingKeepsTheLastRecipientsHandlers)
{
    addHandler({"victim", kBeforeQueue, "cat; echo REJECT >&2", kRecipientDomain, "victim.example"});
    struct Case {
        int recipients;
        bool ceiling_met;
        int earlier = 0; // recipients of a transaction ended by RSET first
    };
    for (const Case c : {Case{16381, false}, Case{16382, true}, Case{16381, false, 16381}}) {
        SCOPED_TRACE(c.recipients);
        SCOPED_TRACE(c.earlier);
        fs::remove(kRecords + "/victim.argv");
        const size_t held = postfix->held();
        const size_t mark = testsupport::syslogSize();
        SmtpClient client(plainSmtp);
        ASSERT_NE(client.ehlo().find("PIPELINING"), std::string::npos) << client.ehlo();
        if (c.earlier > 0) {
            std::vector<std::string> earlier = {"MAIL FROM:<sender@example.net>"};
            earlier.insert(earlier.end(), c.earlier, "RCPT TO:<rcpt@example.org>");
            earlier.push_back("RSET");
            const std::vector<std::string> replies = client.pipeline(earlier);
            ASSERT_EQ(replies.size(), earlier.size());
            EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                                    [](const std::string& reply) { return reply.rfind("250", 0) == 0; }),
                      c.earlier + 2);
        }
        // One address over and over: Postfix resolves it once, which keeps
        // the test fast; the milter counts every RCPT.
        std::vector<std::string> commands = {"MAIL FROM:<sender@example.net>"};
        commands.insert(commands.end(), c.recipients - 1, "RCPT TO:<rcpt@example.org>");
        commands.push_back("RCPT TO:<last@victim.example>");
        commands.push_back("DATA");
        const std::vector<std::string> replies = client.pipeline(commands);
        ASSERT_EQ(replies.size(), commands.size());
        std::string verdict = replies.back();
        if (verdict.rfind("354", 0) == 0)
            verdict = client.command("Subject: many\r\n\r\nbody\r\n.");
        EXPECT_EQ(replies.front().substr(0, 3), "250") << replies.front();
        const auto accepted = std::count_if(replies.begin() + 1, replies.end() - 2,
                                            [](const std::string& reply) { return reply.rfind("250", 0) == 0; });
        EXPECT_EQ(accepted, c.recipients - 1);
        const std::string& last = replies[replies.size() - 2];
        EXPECT_EQ(postfix->held(), held);
        const std::string logged = c.ceiling_met ? testsupport::syslogSince(mark, {"Max supported rcptto reached."})
                                                 : testsupport::syslogSinceUpToNow(mark);
        if (c.ceiling_met) {
            EXPECT_EQ(last.substr(0, 1), "4") << last;
            EXPECT_EQ(verdict.substr(0, 1), "4") << verdict;
            EXPECT_TRUE(handlerRuns("victim").empty());
            EXPECT_EQ(count(logged, "Max supported rcptto reached."), 1u) << logged;
        } else {
            EXPECT_EQ(last.substr(0, 3), "250") << last;
            EXPECT_EQ(verdict.substr(0, 3), "550") << verdict;
            EXPECT_EQ(runRecipients("victim"), std::vector<std::string>{"last@victim.example"});
            EXPECT_EQ(count(logged, "Max supported rcptto reached."), 0u) << logged;
        }
    }
}

void disableHandler(const std::string& name)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(kHandlersDb.c_str(), &db), SQLITE_OK);
    handlertest::sql(db, "UPDATE handlers SET enabled = 0 WHERE name = '" + name + "'");
    sqlite3_close(db);
}

TEST_F(MilterTest, HandlersDbChangeTakesEffectFromTheNextMessageOfTheSession)
{
    SmtpClient client(plainSmtp);
    const auto queued = [&] {
        const std::string reply = client.sendMessage("sender@example.net", "rcpt@example.org", kMessage);
        EXPECT_FALSE(SmtpClient::queuedAs(reply).empty()) << reply;
        return SmtpClient::queuedAs(reply);
    };
    queued();
    // A row added to the file in place.
    addHandler({"added", kBeforeQueue, "sed 's/^Subject: hello/Subject: added/'"});
    std::string id = queued();
    EXPECT_EQ(handlerRuns("added").size(), 1u);
    EXPECT_NE(postfix->postcat(id).find("Subject: added"), std::string::npos) << postfix->postcat(id);
    // Another file put in the path's place.
    resetHandlers();
    addHandler({"replaced", kBeforeQueue, "sed 's/^Subject: hello/Subject: replaced/'"});
    id = queued();
    EXPECT_EQ(handlerRuns("replaced").size(), 1u);
    EXPECT_NE(postfix->postcat(id).find("Subject: replaced"), std::string::npos) << postfix->postcat(id);
    // The handler disabled in place: the message goes through untouched.
    disableHandler("replaced");
    id = queued();
    EXPECT_EQ(handlerRuns("replaced").size(), 1u);
    EXPECT_NE(postfix->postcat(id).find("Subject: hello"), std::string::npos) << postfix->postcat(id);
}

} // namespace
} // namespace miltere2e
