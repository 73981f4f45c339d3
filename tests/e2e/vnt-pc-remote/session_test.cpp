// vnt-pc-remote through a real Postfix over SMTP sessions that swaks cannot
// hold: the recipient limit met by a pipelining client, and changes to
// handlers.db taking effect from the next message of the same session.
#include <sqlite3.h>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

TEST_F(MilterTest, RecipientAfterTheLimitFailsTheMessageTemporarily)
{
    constexpr int kLimit = 16385;
    addHandler({"pass", kBeforeQueue});
    const size_t held = postfix->held();
    const size_t mark = testsupport::syslogSize();
    SmtpClient client(plainSmtp);
    ASSERT_NE(client.ehlo().find("PIPELINING"), std::string::npos) << client.ehlo();
    // One address over and over: Postfix resolves it once, which keeps the
    // test fast; the milter counts every RCPT.
    std::vector<std::string> commands = {"MAIL FROM:<sender@example.net>"};
    commands.insert(commands.end(), kLimit + 1, "RCPT TO:<rcpt@example.org>");
    commands.push_back("DATA");
    const std::vector<std::string> replies = client.pipeline(commands);
    ASSERT_EQ(replies.size(), commands.size());
    if (replies.back().rfind("354", 0) == 0)
        client.command("."); // a message that should not have been taken: end it, so that the test reports it
    EXPECT_EQ(replies.front().substr(0, 3), "250") << replies.front();
    const auto accepted = std::count_if(replies.begin() + 1, replies.begin() + 1 + kLimit,
                                        [](const std::string& reply) { return reply.rfind("250", 0) == 0; });
    EXPECT_EQ(accepted, kLimit) << "first refusal: "
                                << *std::find_if(replies.begin() + 1, replies.end(),
                                                 [](const std::string& reply) { return reply.rfind("250", 0) != 0; });
    EXPECT_EQ(replies[kLimit + 1].substr(0, 1), "4") << replies[kLimit + 1];
    EXPECT_EQ(replies.back().substr(0, 1), "4") << replies.back();
    EXPECT_EQ(postfix->held(), held);
    EXPECT_TRUE(handlerRuns("pass").empty());
    const std::string logged = testsupport::syslogSince(mark, {"Max supported rcptto reached."});
    EXPECT_EQ(count(logged, "Max supported rcptto reached."), 1u) << logged;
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
