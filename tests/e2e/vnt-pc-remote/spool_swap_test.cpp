// vnt-pc-remote started without -u runs its handlers as root, while popuser
// owns the spool folder. Whatever is put in the place of the message file
// (a link to a secret, a hard link to it, a FIFO) between two handlers is
// never read: the client gets a 4xx and nothing is queued. Also a message
// whose recipients make an all-recipients handler's arguments more than the
// kernel takes.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

// The suite's Postfix consults one daemon that keeps root's uid (only -g).
class RootMilterTest : public MilterTest {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        resetHandlers();
        const int milter = freePort();
        plain = new Daemon(milter, {"-g", "popuser"});
        plainSmtp = freePort();
        postfix = new PrivatePostfix({{plainSmtp, milter}});
        // Room for a message with more recipients than the kernel passes to
        // an all-recipients handler.
        const testsupport::RunResult raised =
            testsupport::run({"/usr/sbin/postconf", "-c", postfix->conf(), "-e", "smtpd_recipient_limit = 20000"});
        EXPECT_EQ(raised.exitCode, 0) << raised.err;
        testsupport::ageFile(postfix->conf() + "/main.cf");
        testsupport::run({"/usr/sbin/postfix", "-c", postfix->conf(), "reload"});
    }
};

const std::string kSecret = kRecords + "/secret";
const std::string kSecretText = "root:secret-hash:19000:0:99999:7:::";

TEST_F(RootMilterTest, SwappedMessageFileIsATemporaryFailureAndNothingIsQueued)
{
    struct Swap {
        const char* what;
        std::string command; // $f is the message file's path
    };
    const Swap swaps[] = {
        {"symbolic link", "ln -s " + kSecret + " \"$f\""},
        {"hard link", "ln " + kSecret + " \"$f\""},
        {"fifo", "mkfifo \"$f\""},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        resetHandlers();
        testsupport::writeFile(kSecret, kSecretText + "\n");
        chmod(kSecret.c_str(), 0600);
        // The first handler leaves the message as it was (SKIP), with
        // something else under its name; the second would read that.
        addHandler(
            {"swap", kBeforeQueue, "f=$(readlink /proc/$$/fd/0); rm -f \"$f\"; " + swap.command + "; echo SKIP >&2"});
        addHandler({"next", kBeforeRemote});
        const size_t held = postfix->held();
        const size_t mark = testsupport::syslogSize();
        const auto start = std::chrono::steady_clock::now();
        const Session session = send();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(session.finalReply().substr(0, 1), "4") << session.transcript;
        EXPECT_EQ(handlerRuns("swap").size(), 1u);
        EXPECT_TRUE(handlerRuns("next").empty()) << "a handler read the swapped file";
        EXPECT_EQ(postfix->held(), held);
        const std::string logged = testsupport::syslogSince(mark, {"Refusing the spool file"});
        EXPECT_NE(logged.find("Refusing the spool file"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("secret-hash"), std::string::npos) << logged;
        EXPECT_EQ(testsupport::readFile(kSecret), kSecretText + "\n");
        // The daemon removes the name; the client's retry gets a new file.
        EXPECT_TRUE(testsupport::eventually([] { return fs::is_empty(kSpool); }));
    }
}

// The same swap with no handler after it: the milter's own read-back of the
// handlers' result refuses it.
TEST_F(RootMilterTest, SwappedResultIsATemporaryFailureAndNothingIsQueued)
{
    for (const char* command : {"mkfifo \"$f\"", "ln -s /etc/passwd \"$f\""}) {
        SCOPED_TRACE(command);
        resetHandlers();
        addHandler({"swap", kBeforeQueue,
                    std::string("f=$(readlink /proc/$$/fd/0); rm -f \"$f\"; ") + command + "; echo SKIP >&2"});
        const size_t held = postfix->held();
        const Session session = send();
        EXPECT_EQ(session.finalReply().substr(0, 1), "4") << session.transcript;
        EXPECT_EQ(postfix->held(), held);
    }
}

// An all-recipients handler gets every recipient in one argument vector.
// With Postfix's recipient limit raised, recipients enough make it more than
// the kernel takes, and the message must not pass unseen by that handler.
TEST_F(RootMilterTest, HandlerArgumentsTooLongAreATemporaryFailure)
{
    addHandler({"all", kBeforeQueue, "cat", kGlobal, "all-recipients"});
    // Long addresses, yet well within the length of an SMTP command line.
    const std::string local(1000, 'r');
    const size_t count = static_cast<size_t>(sysconf(_SC_ARG_MAX)) / local.size() + 100;
    std::string recipients;
    for (size_t i = 0; i < count; ++i)
        recipients += (i ? "," : "") + local + std::to_string(i) + "@example.org";
    // Through a swaks configuration file: on its command line the list would
    // be too long for swaks itself.
    const std::string config = testsupport::sandboxFile("swaks.conf");
    testsupport::writeFile(config, "to " + recipients + "\n");
    const std::string file = testsupport::sandboxFile("message.eml");
    testsupport::writeFile(file, kMessage);
    const size_t held = postfix->held();
    const size_t mark = testsupport::syslogSize();
    const testsupport::RunResult result = testsupport::run(
        {"/usr/bin/swaks", "--config", config, "--server", "127.0.0.1", "--port", std::to_string(plainSmtp), "--helo",
         "client.example.net", "--from", "sender@example.net", "--data", file, "--timeout", "120"});
    const Session session{result.out + result.err, result.exitCode};
    EXPECT_EQ(session.finalReply().substr(0, 1), "4") << session.finalReply();
    EXPECT_TRUE(handlerRuns("all").empty());
    EXPECT_EQ(postfix->held(), held);
    const std::string logged = testsupport::syslogSince(mark, {"Argument list too long; the message is deferred"});
    EXPECT_NE(logged.find("Argument list too long; the message is deferred"), std::string::npos) << logged;
}

} // namespace
} // namespace miltere2e
