// vnt-pc-remote behind a Postfix that waits only a few seconds for the
// milter's answers (milter_command_timeout, milter_content_timeout; the same
// values in the main.cf the daemon reads): once Postfix has stopped waiting
// and answered the client 4xx itself, no further handler runs for that
// message, and a list that ends in time still passes.
#include <chrono>
#include <string>
#include <vector>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

constexpr int kWaitSeconds = 6;
constexpr int kRecipients = 40;
// Each run takes half a second: the whole list would take 20 seconds.
const std::string kSlowBody = "cat; sleep 0.5";

class HastyPostfixMilterTest : public MilterTest {
protected:
    static inline std::string savedMainCf;

    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        const std::string timeouts = "milter_content_timeout = " + std::to_string(kWaitSeconds) +
                                     "s\nmilter_command_timeout = " + std::to_string(kWaitSeconds) + "s\n";
        savedMainCf = testsupport::readFile(testsupport::kMainCf);
        testsupport::writeFile(testsupport::kMainCf, savedMainCf + timeouts);
        testsupport::ageFile();
        resetHandlers();
        const int milter = freePort();
        plain = new Daemon(milter, {});
        plainSmtp = freePort();
        const std::string wait = std::to_string(kWaitSeconds) + "s";
        postfix = new PrivatePostfix(
            {{plainSmtp, milter, "-o milter_content_timeout=" + wait + " -o milter_command_timeout=" + wait}});
    }
    static void TearDownTestSuite()
    {
        MilterTest::TearDownTestSuite();
        if (testsupport::inSandbox()) {
            testsupport::writeFile(testsupport::kMainCf, savedMainCf);
            testsupport::ageFile();
        }
    }

    static std::vector<std::string> manyRecipients()
    {
        std::vector<std::string> recipients;
        for (int i = 0; i < kRecipients; ++i)
            recipients.push_back("r" + std::to_string(i) + "@example.org");
        return recipients;
    }

    // MAIL, the RCPTs and DATA in one go; the reply to DATA.
    static std::string startMessage(SmtpClient& client, const std::vector<std::string>& recipients)
    {
        std::vector<std::string> commands = {"MAIL FROM:<sender@example.net>"};
        for (const std::string& r : recipients)
            commands.push_back("RCPT TO:<" + r + ">");
        commands.push_back("DATA");
        const std::vector<std::string> replies = client.pipeline(commands);
        for (size_t i = 0; i + 1 < replies.size(); ++i)
            EXPECT_EQ(replies[i].substr(0, 3), "250") << commands[i] << ": " << replies[i];
        return replies.back();
    }
};

TEST_F(HastyPostfixMilterTest, NoHandlerRunsOncePostfixHasStoppedWaiting)
{
    struct Case {
        Queue queue;
        const char* setting;
    };
    for (const Case c : {Case{kBeforeQueue, "milter_content_timeout"}, Case{kBeforeData, "milter_command_timeout"}}) {
        SCOPED_TRACE(c.setting);
        resetHandlers();
        addHandler({"slow", c.queue, kSlowBody});
        const size_t held = postfix->held();
        const size_t mark = testsupport::syslogSize();
        SmtpClient client(plainSmtp);
        std::string answer = startMessage(client, manyRecipients());
        if (c.queue == kBeforeQueue) {
            ASSERT_EQ(answer.substr(0, 3), "354") << answer;
            answer = client.command("Subject: slow\r\n\r\nbody\r\n.");
        }
        // Postfix answered for the milter, or the milter gave up first.
        const size_t whenAnswered = handlerRuns("slow").size();
        EXPECT_EQ(answer.substr(0, 3), "451") << answer;
        // The milter has ended the message once its spool files are gone.
        ASSERT_TRUE(testsupport::eventually([] { return fs::is_empty(kSpool); }, std::chrono::seconds(60)));
        const size_t runs = handlerRuns("slow").size();
        EXPECT_GT(runs, 0u);
        EXPECT_LT(runs, size_t{kRecipients}) << "the list ran on after Postfix had given up";
        // At most the run that was starting as Postfix answered.
        EXPECT_LE(runs, whenAnswered + 1);
        EXPECT_EQ(postfix->held(), held);
        const std::string expected = std::string("Postfix no longer waits for the verdict (") + c.setting + ")";
        const std::string logged = testsupport::syslogSince(mark, {expected});
        EXPECT_NE(logged.find(expected), std::string::npos) << logged;
    }
}

// The same slow handler on a list that ends in time: the message passes.
TEST_F(HastyPostfixMilterTest, ListThatEndsInTimePasses)
{
    addHandler({"slow", kBeforeQueue, kSlowBody});
    SmtpClient client(plainSmtp);
    const std::string reply = client.sendMessage("sender@example.net", "rcpt@example.org", kMessage);
    EXPECT_FALSE(SmtpClient::queuedAs(reply).empty()) << reply;
    EXPECT_EQ(handlerRuns("slow").size(), 1u);
}

} // namespace
} // namespace miltere2e
