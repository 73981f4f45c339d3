// Local delivery through the stand-in delivery agents of the sandbox: what
// each agent is called with, what it is fed, whom it runs as, and what is
// refused before any agent runs. The agent type is kept per process, so each
// delivery runs in a child of its own.
#include "mailflow/local_delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/delivery_file.h"
#include "mailflow/message_messages.h"
#include "mailflow/message_spool.h"
#include "mailflow/mh_message.h"
#include "mailflow/mh_message_messages.h"
#include "postfix-server/proc-exec/proc_messages.h"
#include "runtime/vnt_conf.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace fs = std::filesystem;
namespace mh_message_msg = vantor::mailflow::mh_message_msg;
using testsupport::formatText;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::sandboxFile;
using testsupport::standinCalls;
using testsupport::writeFile;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string kMessage = "Subject: delivery\n\nbody\n";
const std::string kMaildir = "/var/qmail/mailnames/example.test/user/Maildir";

// The level and text of each captured message, one per line.
std::string logged(const LogCapture& log)
{
    std::string text;
    for (const auto& m : log.messages())
        text += std::to_string(m.level) + " " + m.text + "\n";
    return text;
}

class LocalDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        // Both agents are removed so that only the agent placed by the current test exists.
        fs::remove(DELIVERQUOTA_PATH);
        fs::remove_all("/usr/lib/dovecot");
        writeFile(sandboxFile("calls.log"), "");
        writeFile(sandboxFile("standins.ctl"), "");
        // The agent may run as popuser: it can write only what exists.
        for (const char* name : {"deliverquota", "dovecot-lda"})
            for (const char* suffix : {".message", ".uid"}) {
                writeFile(sandboxFile(std::string(name) + suffix), "");
                chmod(sandboxFile(std::string(name) + suffix).c_str(), 0666);
            }
        // message_ is declared after scratch_, so the scratch folder already exists when its path
        // is taken here.
        writeFile(message_, kMessage);
        writeFile(VNT_CONF_PATH, "VANTOR_MAILNAMES_D /var/qmail/mailnames\n");
    }

    void TearDown() override
    {
        fs::remove(VNT_CONF_PATH);
        fs::remove(DELIVERQUOTA_PATH);
        fs::remove_all("/usr/lib/dovecot");
    }

    static void placeAgent(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        const std::string name = fs::path(path).filename();
        writeFile(path, "#!/bin/sh\nexec '" + testsupport::standinPath("delivery-agent") + "' '" + sandboxFile("") +
                            "' " + name + " \"$@\"\n");
        chmod(path.c_str(), 0755);
    }

    // deliver_local in a child: its result, then what it logged.
    testsupport::ForkedRun deliver(const char* address, const char* folder)
    {
        // The child prints the result on the first line and then the captured log lines. One
        // comparison of run.out then checks both.
        return testsupport::run_forked([&] {
            LogCapture log;
            const int result = deliver_local(message_.c_str(), address, folder);
            std::printf("%d\n%s", result, logged(log).c_str());
        });
    }

    testsupport::ScratchDir scratch_;
    const std::string message_ = scratch_.file("message");
};

TEST_F(LocalDelivery, DeliverquotaWritesIntoTheFolderAsTheMailboxOwner)
{
    placeAgent(DELIVERQUOTA_PATH);
    const struct passwd* popuser = getpwnam("popuser");
    ASSERT_NE(popuser, nullptr);
    const struct {
        const char* folder;
        std::string path;
    } cases[] = {{nullptr, kMaildir}, {"INBOX", kMaildir}, {".Sent", kMaildir + "/.Sent"}};
    for (const auto& c : cases) {
        // Cleared for each case so that standinCalls shows only this delivery.
        writeFile(sandboxFile("calls.log"), "");
        const testsupport::ForkedRun run = deliver("user@example.test", c.folder);
        EXPECT_EQ(run.out, "0\n") << run.err;
        EXPECT_EQ(standinCalls(), (Calls{{"deliverquota", c.path}}));
        EXPECT_EQ(readFile(sandboxFile("deliverquota.message")), kMessage);
        EXPECT_EQ(readFile(sandboxFile("deliverquota.uid")), std::to_string(popuser->pw_uid) + "\n");
    }
}

TEST_F(LocalDelivery, AFailedAgentIsReportedWithItsStatus)
{
    placeAgent(DELIVERQUOTA_PATH);
    testsupport::failStandin("deliverquota", 75);
    const testsupport::ForkedRun run = deliver("user@example.test", ".Sent");
    EXPECT_EQ(run.out,
              "75\n6 " +
                  formatText(mh_message_msg::deliveryFailed, message_.c_str(), "user@example.test", ".Sent", 75) +
                  "\n");
}

// An agent that stops (a signal, a debugger) fails the delivery at once and
// is left stopped, as every waited child is; the delivery does not wait for
// it to go on.
TEST_F(LocalDelivery, AStoppedAgentFailsTheDeliveryWithoutWaitingForIt)
{
    const std::string pidFile = sandboxFile("stopped.pid");
    // Created here and opened to all, because the agent runs as popuser and can only write files
    // that already exist.
    writeFile(pidFile, ""); // the agent runs as popuser
    chmod(pidFile.c_str(), 0666);
    // The agent writes its own pid and then sends itself SIGSTOP, so it is left stopped and never
    // exits.
    writeFile(DELIVERQUOTA_PATH, "#!/bin/sh\necho $$ > '" + pidFile + "'\nkill -STOP $$\n");
    chmod(DELIVERQUOTA_PATH, 0755);
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        alarm(60); // a delivery that waits for the stopped agent ends here
        LogCapture log;
        const int result = deliver_local(message_.c_str(), "user@example.test", nullptr);
        // The stopped agent is killed and reaped here, so it does not outlive the child.
        const pid_t agent = static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
        if (agent > 0) {
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
        }
        std::printf("%d\n%s", result, logged(log).c_str());
    });
    // Exit code 0 shows that the alarm never fired, so deliver_local returned without waiting for
    // the stopped agent.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const long agent = std::atol(readFile(pidFile).c_str());
    // The pid appears twice in the level-4 text. A null folder is logged as an empty string.
    EXPECT_EQ(run.out,
              "-1\n4 " + formatText(vantor::proc_msg::waitStopped, agent, agent, DELIVERQUOTA_PATH, SIGSTOP) + "\n6 " +
                  formatText(mh_message_msg::deliveryFailed, message_.c_str(), "user@example.test", "", -1) + "\n");
}

// A process short of processes fails the one delivery and goes on; the
// library never ends its caller.
TEST_F(LocalDelivery, AnAgentThatCannotBeForkedFailsTheDeliveryNotTheProcess)
{
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // nobody must be able to reach and read the message once the child drops root.
    chmod(scratch_.path().c_str(), 0755);
    chmod(message_.c_str(), 0644);
    const struct {
        const char* agent;
        const char* forkText;
    } cases[] = {{DELIVERQUOTA_PATH, mh_message_msg::forkFailed},
                 {DOVECOT_LDA_PATH, "fork_execv_pipes: fork() failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        fs::remove(DELIVERQUOTA_PATH);
        // Both agents are removed for each case, so that only the agent under test exists.
        fs::remove_all("/usr/lib/dovecot");
        placeAgent(c.agent);
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            // Root is not held to a process limit.
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                std::_Exit(2);
            // With a limit of 0, any fork by this non-root process fails with EAGAIN.
            const rlimit none{0, 0};
            setrlimit(RLIMIT_NPROC, &none);
            LogCapture log;
            const int result = deliver_local(message_.c_str(), "user@example.test", nullptr);
            std::printf("%d\n%s", result, logged(log).c_str());
        });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out,
                  "-1\n3 " + formatText(mh_message_msg::agentForkFailed, c.forkText, std::strerror(EAGAIN)) + "\n6 " +
                      formatText(mh_message_msg::deliveryFailed, message_.c_str(), "user@example.test", "", -1) + "\n");
        // Nothing is recorded, so no agent was started in either case.
        EXPECT_EQ(standinCalls(), Calls{});
    }
}

// An agent that cannot be executed counts as having exited with 255, and
// says why on standard error.
TEST_F(LocalDelivery, AnAgentThatCannotBeStartedCountsAsStatus255)
{
    // The interpreter does not exist, so exec of the agent fails and the delivery reports 255.
    writeFile(DELIVERQUOTA_PATH, "#!/nonexistent/interpreter\n");
    chmod(DELIVERQUOTA_PATH, 0755);
    const testsupport::ForkedRun run = deliver("user@example.test", nullptr);
    EXPECT_EQ(run.out, "255\n6 " +
                           formatText(mh_message_msg::deliveryFailed, message_.c_str(), "user@example.test", "", 255) +
                           "\n");
    EXPECT_EQ(run.err, mh_message_msg::agentStartFailed);
}

TEST_F(LocalDelivery, DovecotLdaIsGivenTheAddressAndTheMailbox)
{
    placeAgent(DOVECOT_LDA_PATH);
    const struct {
        const char* folder;
        std::string out;
        Calls calls;
    } cases[] = {
        {nullptr, "0\n", {{"dovecot-lda", "-d", "user@example.test"}}},
        {".Sent.Old", "0\n", {{"dovecot-lda", "-d", "user@example.test", "-m", "INBOX.Sent.Old"}}},
        // Only Maildir++ folder names are understood.
        {"Sent",
         "-1\n6 " + formatText(mh_message_msg::deliveryFailed, message_.c_str(), "user@example.test", "Sent", -1) +
             "\n",
         {}},
    };
    for (const auto& c : cases) {
        writeFile(sandboxFile("calls.log"), "");
        const testsupport::ForkedRun run = deliver("user@example.test", c.folder);
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(standinCalls(), c.calls);
    }
    // Holds the message fed by the last successful delivery. The refused "Sent" case runs no agent
    // and leaves the file unchanged.
    EXPECT_EQ(readFile(sandboxFile("dovecot-lda.message")), kMessage);
}

// No agent runs in these cases, so deliver_local is called in this process. Each refusal logs the
// reason at level 3 and then the failure at level 6.
TEST_F(LocalDelivery, RefusedBeforeAnyAgentRuns)
{
    placeAgent(DELIVERQUOTA_PATH);
    // A symlink to the real message. Opening it is expected to fail with ELOOP.
    const std::string link = scratch_.file("link");
    ASSERT_EQ(symlink(message_.c_str(), link.c_str()), 0);
    const struct {
        std::string path;
        const char* address;
        std::string logged;
    } cases[] = {
        {message_, "user", formatText(mh_message_msg::shortAddress, "user")},
        {message_, "@example.test", formatText(mh_message_msg::shortAddress, "@example.test")},
        {message_, "user@", formatText(mh_message_msg::shortAddress, "user@")},
        // Names that would lead out of the mailbox tree.
        {message_, "..@example.test", formatText(vantor::mailflow::msg::maildirUnsafeName, "example.test", "..")},
        // A link where the message should be is not followed.
        {link, "user@example.test",
         formatText(mh_message_msg::openMessageFailed, link.c_str(), "user@example.test", std::strerror(ELOOP), ELOOP)},
        {scratch_.path(), "user@example.test",
         formatText(mh_message_msg::openMessageFailed, scratch_.path().c_str(), "user@example.test",
                    mh_message_msg::notRegularFile, EINVAL)},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // The address is streamed so that a failure shows which case broke.
        EXPECT_EQ(deliver_local(c.path.c_str(), c.address, nullptr), -1) << c.address;
        ASSERT_EQ(log.messages().size(), 2u) << c.address;
        EXPECT_EQ(log.messages()[0], (testsupport::LoggedMessage{3, c.logged}));
        EXPECT_EQ(log.messages()[1], (testsupport::LoggedMessage{6, formatText(mh_message_msg::deliveryFailed,
                                                                               c.path.c_str(), c.address, "", -1)}));
    }
    // Checked once after all cases, since calls.log is not cleared between them.
    EXPECT_EQ(standinCalls(), Calls{});
}

TEST_F(LocalDelivery, MessageObjectDeliversItsEditedForm)
{
    placeAgent(DELIVERQUOTA_PATH);
    // The spool folder is emptied first, so the final emptiness check shows the message object
    // left no spool file behind.
    fs::remove_all(HANDLERS_SPOOL_DIR);
    fs::create_directories(HANDLERS_SPOOL_DIR);
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        // mh_message_from_stdin reads the message, so the message file is put on standard input.
        const int fd = open(message_.c_str(), O_RDONLY);
        dup2(fd, STDIN_FILENO);
        close(fd);
        mh_message_t* message = mh_message_from_stdin();
        if (!message)
            std::exit(3);
        // Index 1 places the new line ahead of "Subject: delivery". The expected agent input below
        // therefore starts with Delivered-To.
        mh_lines_insert(&message->lines, 1, nullptr, "Delivered-To: user@example.test\n");
        const int result = mh_message_deliver(message, "user@example.test", nullptr);
        mh_message_free(message);
        // The delivery result becomes the child's exit code, so exit code 0 means
        // mh_message_deliver returned 0.
        std::exit(result);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(readFile(sandboxFile("deliverquota.message")), "Delivered-To: user@example.test\n" + kMessage);
    EXPECT_TRUE(fs::is_empty(HANDLERS_SPOOL_DIR));
}

} // namespace
