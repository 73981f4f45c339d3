// vnt-pc-remote behind a Postfix that waits only a few seconds for the
// milter's answers (milter_command_timeout, milter_content_timeout; the same
// values in the main.cf the daemon reads): once Postfix has stopped waiting
// and answered the client 4xx itself, no further handler runs for that
// message, and a list that ends in time still passes.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

// Far above what a run of the handler below takes on a loaded machine, so
// that a list that ends in time does.
constexpr int kWaitSeconds = 10;
constexpr int kRecipients = 40;
const std::string kSlowBody = "cat; sleep 0.5";

// A handler run that waits until gate exists; its two minutes only guard
// against a hang.
std::string gatedBody(const std::string& gate)
{
    return "cat; i=0; while [ ! -e " + gate + " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i + 1)); done";
}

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

// The first run is held at a gate until Postfix has answered the client and
// the milter's own deadline has passed: the list must end there.
TEST_F(HastyPostfixMilterTest, NoHandlerRunsOncePostfixHasStoppedWaiting)
{
    struct Case {
        Queue queue;
        const char* setting;
    };
    for (const Case c : {Case{kBeforeQueue, "milter_content_timeout"}, Case{kBeforeData, "milter_command_timeout"}}) {
        SCOPED_TRACE(c.setting);
        resetHandlers();
        const std::string gate = kRecords + "/gate";
        addHandler({"slow", c.queue, gatedBody(gate)});
        const size_t held = postfix->held();
        const size_t mark = testsupport::syslogSize();
        SmtpClient client(plainSmtp);
        auto answered = std::async(std::launch::async, [&] {
            std::string answer = startMessage(client, manyRecipients());
            if (c.queue == kBeforeQueue && answer.rfind("354", 0) == 0)
                answer = client.command("Subject: slow\r\n\r\nbody\r\n.");
            return answer;
        });
        const bool started = testsupport::eventually([] { return !handlerRuns("slow").empty(); });
        // The milter's deadline runs from its callback's start, which came
        // before the run was seen: a wait of Postfix's time from here on
        // has it passed, however slowly the milter got there.
        const auto deadlinePassed = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        const std::string answer = answered.get();
        EXPECT_EQ(answer.substr(0, 3), "451") << answer;
        if (started)
            std::this_thread::sleep_until(deadlinePassed);
        testsupport::writeFile(gate, "");
        ASSERT_TRUE(started) << "no handler ran";
        // The milter has ended the message once its spool files are gone.
        ASSERT_TRUE(testsupport::eventually([] { return fs::is_empty(kSpool); }));
        EXPECT_EQ(handlerRuns("slow").size(), 1u) << "the list ran on after Postfix had given up";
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
