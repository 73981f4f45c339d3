// vantor-sendmail in front of Debian's Postfix when a message cannot be
// handled now: a handler whose argument vector is more than the kernel takes,
// or a spool file swapped by whoever may write to the spool folder (popuser,
// as whom the handlers run). The caller gets 75 (try again later) and
// nothing reaches Postfix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "e2e/vantor-sendmail/wrapper_fixture.h"
#include "support/run.h"

namespace sendmailtest {
namespace {

constexpr int kTemporaryFailure = 75;

bool maildropEmpty()
{
    return fs::is_empty(RealPostfix::kMaildrop);
}

// Lets go whatever waits to read a FIFO in the spool folder: a writer
// opened and closed gives it the end of its input.
void endFifoReaders()
{
    for (const auto& entry : fs::directory_iterator(kSpool)) {
        if (!entry.is_fifo())
            continue;
        const int writer = open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
    }
}

// An all-recipients handler with -t: every address of the To headers is an
// argument of the handler, here more in all than the kernel takes (at most
// 6 MiB, three quarters of the largest stack limit it counts).
TEST_F(SendmailTest, HandlerArgumentsTooLongDeferTheMessage)
{
    RealPostfix postfix;
    addHandler({.name = "all", .address = "all-recipients"});
    std::string headers;
    const std::string local(480, 'x');
    for (int header = 0; header < 75; ++header) {
        headers += "To: ";
        for (int i = 0; i < 190; ++i)
            headers += (i ? ",\n " : "") + local + std::to_string(header * 190 + i) + "@example.net";
        headers += "\n";
    }
    const size_t mark = testsupport::syslogSize();
    const testsupport::RunResult result =
        send({"-t", "-i"}, "From: Web Site <site@example.com>\n" + headers + "Subject: hello\n\nbody line\n");
    EXPECT_EQ(result.exitCode, kTemporaryFailure) << result.err;
    EXPECT_TRUE(handlerRuns("all").empty());
    EXPECT_TRUE(maildropEmpty()) << "the message went to Postfix";
    const std::string logged = testsupport::syslogSince(mark, {"Argument list too long; the message is deferred"});
    EXPECT_NE(logged.find("Argument list too long; the message is deferred"), std::string::npos) << logged;

    // A handler that is missing is an error of its own: the message goes on.
    resetHandlers();
    addHandler({.name = "pass", .address = "all-recipients"});
    fs::remove(kHandlerBin + "/pass");
    const testsupport::RunResult missing = send({"-t", "-i"}, kMessage);
    EXPECT_EQ(missing.exitCode, 0) << missing.err;
    EXPECT_FALSE(maildropEmpty());
}

// A before-sendmail handler (popuser) puts something else in the place of
// the spool file and leaves the message as it was (SKIP): neither the next
// handler nor the real sendmail may read it, and a FIFO must not hold the
// wrapper.
TEST_F(SendmailTest, SwappedSpoolFileDefersTheMessage)
{
    RealPostfix postfix;
    const std::string secret = kRecords + "/secret";
    struct Swap {
        const char* what;
        std::string command; // $f is the spool file's path
        bool later_handler;  // a before-remote handler would read it next
    };
    const Swap swaps[] = {
        {"link, then a handler", "ln -s " + secret + " \"$f\"", true},
        {"fifo, then a handler", "mkfifo \"$f\"", true},
        {"link, then the real sendmail", "ln -s " + secret + " \"$f\"", false},
        {"fifo, then the real sendmail", "mkfifo \"$f\"", false},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        resetHandlers();
        testsupport::writeFile(secret, "root:secret-hash:19000:0:99999:7:::\n");
        chmod(secret.c_str(), 0644);
        addHandler(
            {.name = "swap", .body = "f=$(readlink /proc/$$/fd/0); rm -f \"$f\"; " + swap.command + "; echo SKIP >&2"});
        if (swap.later_handler)
            addHandler({.name = "next", .queue = kBeforeRemote});
        const size_t mark = testsupport::syslogSize();
        // A run that has not ended after a minute is held by the FIFO.
        auto sending = std::async(std::launch::async, [&] { return send({"-i", "one@example.net"}); });
        const bool held = sending.wait_for(std::chrono::minutes(1)) != std::future_status::ready;
        EXPECT_FALSE(held) << "the wrapper waited for the FIFO";
        if (held)
            endFifoReaders();
        const testsupport::RunResult result = sending.get();
        EXPECT_EQ(result.exitCode, kTemporaryFailure) << result.err;
        EXPECT_EQ(handlerRuns("swap").size(), 1u);
        EXPECT_TRUE(handlerRuns("next").empty()) << "a handler read the swapped file";
        EXPECT_TRUE(maildropEmpty()) << "the message went to Postfix";
        const std::string logged = testsupport::syslogSince(mark, {"Refusing the spool file"});
        EXPECT_NE(logged.find("Refusing the spool file"), std::string::npos) << logged;
    }
}

} // namespace
} // namespace sendmailtest
