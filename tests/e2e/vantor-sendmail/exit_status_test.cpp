// vantor-sendmail's verdicts: handler answers and the real sendmail's status
// mapped to the wrapper's exit status, the calls handed straight to the real
// sendmail, and the calls refused before any handler runs.
#include "e2e/vantor-sendmail/wrapper_fixture.h"

namespace sendmailtest {
namespace {

// Each case's handler is a shell body whose standard error carries its verdict; the expected exit
// status pairs STOP with 1, DEFER with 111 and REJECT with 100, while SKIP or an exit without any
// verdict lets the message through with status 0. Where STOPPED precedes REJECT, status 1 is still
// expected, not 100.
TEST_F(SendmailTest, HandlerVerdictsDecideTheExitStatus)
{
    struct Case {
        std::string body;
        int status;
        bool sent;
        // For the REPLY cases, the DATA line the handler wrote is expected back on standard error,
        // prefixed with the handler's name.
        std::string said; // expected on standard error, when not empty
    };
    const Case cases[] = {
        {"cat; echo STOP >&2", 1, false, ""},
        {"cat; echo DEFER >&2", 111, false, ""},
        {"cat; echo REJECT >&2", 100, false, ""},
        {"cat; echo STOPPED >&2; echo REJECT >&2", 1, false, ""},
        {"echo SKIP >&2; echo garbage", 0, true, ""},
        {"exit 3", 0, true, ""},
        {"cat; echo DEFER >&2; echo 'DATA REPLY:451:4.3.0 try later' >&2", 111, false,
         "Mail handler 'verdict' said: REPLY:451:4.3.0 try later\n"},
        {"cat; echo REJECT >&2; echo 'DATA REPLY:550 no' >&2", 100, false,
         "Mail handler 'verdict' said: REPLY:550 no\n"},
    };
    for (const Case& c : cases) {
        // Each case calls SetUp again, so it starts from the fixture's initial state rather than
        // from the previous case's handler and recorded runs.
        SetUp();
        addHandler({.name = "verdict", .body = c.body});
        testsupport::RunResult result = send({"-i", "one@example.net"});
        EXPECT_EQ(result.exitCode, c.status) << c.body << "\n" << result.err;
        EXPECT_EQ(sendmailRan(), c.sent) << c.body;
        if (c.sent) {
            // A passing handler here does not change the message: the real sendmail gets kMessage
            // unchanged, even where the handler printed "garbage" on standard output after SKIP.
            EXPECT_EQ(sendmailInput(), kMessage) << c.body;
        }
        if (!c.said.empty()) {
            EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        }
        // Each handler runs exactly once, whether its verdict stops the message or lets it pass.
        EXPECT_EQ(handlerRuns("verdict").size(), 1u) << c.body;
    }
}

// The first half shows a STOP from the before-sendmail queue ends the call with status 1 before
// any before-remote handler starts. The second half shows a REJECT from a before-remote handler
// still comes before the real sendmail is started.
TEST_F(SendmailTest, BeforeRemoteRunsOnlyAfterBeforeSendmailPassed)
{
    addHandler({.name = "first", .queue = kBeforeSendmail, .body = "cat; echo STOP >&2"});
    addHandler({.name = "remote", .queue = kBeforeRemote});
    EXPECT_EQ(send({"one@example.net"}).exitCode, 1);
    EXPECT_TRUE(handlerRuns("remote").empty());

    SetUp();
    addHandler({.name = "first", .queue = kBeforeSendmail});
    addHandler({.name = "remote", .queue = kBeforeRemote, .body = "cat; echo REJECT >&2"});
    EXPECT_EQ(send({"one@example.net"}).exitCode, 100);
    EXPECT_EQ(handlerRuns("first").size(), 1u);
    EXPECT_FALSE(sendmailRan());
}

// The first handler's output replaces the message, so the before-remote handler and the real
// sendmail both see the rewritten Subject line.
TEST_F(SendmailTest, PassingHandlerOutputIsWhatSendmailGets)
{
    addHandler({.name = "rewrite", .body = "sed 's/^Subject: hello/Subject: rewritten/'"});
    // grep -q succeeds only on the rewritten text, so SKIP is printed only then.
    addHandler({.name = "remote", .queue = kBeforeRemote, .body = "grep -q rewritten && echo SKIP >&2"});
    testsupport::RunResult result = send({"one@example.net"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(sendmailInput().find("Subject: rewritten\n"), std::string::npos) << sendmailInput();
    EXPECT_EQ(handlerRuns("remote").size(), 1u);
}

TEST_F(SendmailTest, LinkPlantedByAHandlerIsNeverMailed)
{
    testsupport::writeFile("/etc/vsm-secret", "root only\n");
    chmod("/etc/vsm-secret", 0600);
    // The handler resolves its standard input to the spool file's path and swaps that path for a
    // link to the root-only file before it answers SKIP.
    addHandler({.name = "planter",
                .body = "p=$(readlink /proc/self/fd/0); ln -s /etc/vsm-secret \"$p.x\" && mv -f \"$p.x\" \"$p\"; "
                        "echo SKIP >&2"});
    // The wrapper, running as www_data, refuses to reopen the swapped spool file, so the secret
    // never reaches the real sendmail.
    testsupport::RunResult result = send({"one@example.net"}, kMessage, Who::www_data);
    // Refused, and the caller may submit the message again.
    EXPECT_EQ(result.exitCode, 75);
    EXPECT_NE(result.err.find("Unable to open temporary file `/opt/vnt/handlers/spool/message"), std::string::npos)
        << result.err;
    EXPECT_FALSE(sendmailRan());
    fs::remove("/etc/vsm-secret");
}

TEST_F(SendmailTest, RealSendmailStatusIsPassedOnWithOneAsZero)
{
    // The real sendmail's status 1 becomes 0, other statuses pass through unchanged, and a killed
    // sendmail gives 255.
    const std::pair<std::string, int> cases[] = {{"0", 0}, {"1", 0}, {"75", 75}, {"67", 67}, {"KILL", 255}};
    for (const auto& [status, expected] : cases) {
        SetUp();
        sendmailExits(status);
        testsupport::RunResult result = send({"-oi", "one@example.net"});
        EXPECT_EQ(result.exitCode, expected) << status << "\n" << result.err;
        // The caller's arguments reach the real sendmail as given, in the same order.
        EXPECT_EQ(sendmailArgs(), (std::vector<std::string>{"-oi", "one@example.net"})) << status;
    }
}

TEST_F(SendmailTest, RealSendmailThatCannotStartFailsTheSubmission)
{
    // With the execute bits removed the exec fails with EACCES (13); the mode is restored right
    // after the call, before any check, so later tests see an executable sendmail again.
    chmod(kRealSendmail.c_str(), 0644);
    testsupport::RunResult result = send({"one@example.net"});
    chmod(kRealSendmail.c_str(), 0755);
    // A sendmail that cannot start gives status 70, and both the exec error and "Unable to execute
    // MTA" are expected on standard error.
    EXPECT_EQ(result.exitCode, 70);
    EXPECT_NE(result.err.find("my_popen(): execve(" + kRealSendmail + ") failed: Permission denied [13]"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Unable to execute MTA"), std::string::npos) << result.err;
    EXPECT_FALSE(sendmailRan());
}

TEST_F(SendmailTest, QueuesWithoutEnabledHandlersPassAndAnUnreadableDatabaseFails)
{
    addHandler({.name = "off", .body = "cat; echo REJECT >&2"});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(kHandlersDb.c_str(), &db), SQLITE_OK);
    // After every handler row is disabled, the REJECT body never runs and the message goes
    // straight through.
    sql(db, "UPDATE handlers SET enabled = 0");
    sqlite3_close(db);
    EXPECT_EQ(send({"one@example.net"}).exitCode, 0);
    EXPECT_TRUE(handlerRuns("off").empty());
    EXPECT_TRUE(sendmailRan());

    // A database that the handlers' user cannot read fails the queue, as
    // the worker would find, however empty it looks to root.
    for (const bool missing : {true, false}) {
        SetUp();
        if (missing)
            fs::remove(kHandlersDb);
        else
            chmod(kHandlersDb.c_str(), 0600);
        // A missing database and one readable only by root both give 255 and send nothing.
        EXPECT_EQ(send({"one@example.net"}).exitCode, 255) << missing;
        EXPECT_FALSE(sendmailRan()) << missing;
    }
}

TEST_F(SendmailTest, AdministrativeCallsGoStraightToTheRealSendmail)
{
    struct Case {
        std::vector<std::string> args;
        // Cases that leave program unset run the wrapper under its own name.
        std::string program = kWrapper;
    };
    const std::string newaliases = "/usr/lib/vantor-9.0/sendmail/newaliases";
    fs::remove(newaliases);
    // Calling the wrapper through a link named newaliases makes it an administrative call whatever
    // its arguments are.
    fs::create_symlink(kWrapper, newaliases);
    const Case cases[] = {
        {{"-bs"}}, {{"-bp"}}, {{"-q"}}, {{"-I"}}, {{"-bi", "x@example.net"}}, {{"-oi", "extra"}, newaliases},
    };
    addHandler({.name = "never", .body = "cat; echo REJECT >&2"});
    for (const Case& c : cases) {
        SetUp();
        addHandler({.name = "never", .body = "cat; echo REJECT >&2"});
        sendmailExits("1");
        testsupport::RunResult result =
            send(c.args, "input as is\n", Who::www_data, {"KV_VHOST_ID=7", "KVX_INSIDE_SENDMAIL=1"}, c.program);
        // The real sendmail's status is not translated here: it is the exec'd program.
        EXPECT_EQ(result.exitCode, 1) << c.args[0] << "\n" << result.err;
        EXPECT_EQ(sendmailArgs(), c.args);
        EXPECT_EQ(sendmailInput(), "input as is\n");
        EXPECT_TRUE(handlerRuns("never").empty());
        std::map<std::string, std::string> env = sendmailEnv();
        // Both caller variables are removed from the environment before the real sendmail runs.
        EXPECT_EQ(env.count("KV_VHOST_ID") + env.count("KVX_INSIDE_SENDMAIL"), 0u) << c.args[0];
        // The real sendmail runs under the ids that idsOf returns for www-data and vantorsendmail.
        EXPECT_EQ(sendmailIds(), idsOf("www-data", "vantorsendmail")) << c.args[0];
    }
    fs::remove(newaliases);
}

TEST_F(SendmailTest, MessageModesGoThroughTheHandlers)
{
    // -bm and -bv still carry a message, so the handlers run and the mode flag reaches the real
    // sendmail unchanged.
    for (const char* mode : {"-bm", "-bv"}) {
        SetUp();
        addHandler({.name = "seen"});
        EXPECT_EQ(send({mode, "one@example.net"}).exitCode, 0) << mode;
        EXPECT_EQ(handlerRuns("seen").size(), 1u) << mode;
        EXPECT_EQ(sendmailArgs(), (std::vector<std::string>{mode, "one@example.net"}));
    }
}

TEST_F(SendmailTest, ControlFlagSwitchesTheHandlersOff)
{
    addHandler({.name = "never", .body = "cat; echo REJECT >&2"});
    // A regular file at the flag path turns the handlers off: the REJECT handler never runs and
    // the message goes straight to the real sendmail.
    testsupport::writeFile(kWrapperOffFlag, "");
    EXPECT_EQ(send({"one@example.net"}).exitCode, 0);
    EXPECT_TRUE(handlerRuns("never").empty());
    EXPECT_EQ(sendmailArgs(), std::vector<std::string>{"one@example.net"});

    // Only a regular file is a flag: neither a folder nor a link to a file.
    fs::remove(kWrapperOffFlag);
    fs::create_directory(kWrapperOffFlag);
    // With a folder at the flag path the handlers stay on, so the REJECT handler's verdict gives
    // 100.
    EXPECT_EQ(send({"one@example.net"}).exitCode, 100);
    fs::remove(kWrapperOffFlag);
    fs::create_symlink(kHandlersDb, kWrapperOffFlag);
    // A link to a regular file does not count as the flag either, so the result is again 100.
    EXPECT_EQ(send({"one@example.net"}).exitCode, 100);
    fs::remove(kWrapperOffFlag);
}

TEST_F(SendmailTest, CallsWithoutUsableArgumentsFailBeforeAnyHandler)
{
    struct Case {
        std::vector<std::string> args;
        std::string log;
    };
    // Rows with no recipient, an unknown option or a -f missing its value all fail with status 70
    // before any handler runs, each with the expected text on standard error.
    const Case cases[] = {
        {{"-i"}, "Unable to prepare arguments for mail handlers."},
        {{"-f", "a@example.com"}, "Unable to prepare arguments for mail handlers."},
        {{"-Z", "one@example.net"}, "Unknown option '-Z'"},
        {{"-i", "-f"}, "Option '-f' requires an argument"},
    };
    for (const Case& c : cases) {
        SetUp();
        addHandler({.name = "never"});
        testsupport::RunResult result = send(c.args);
        EXPECT_EQ(result.exitCode, 70) << c.log;
        EXPECT_NE(result.err.find(c.log), std::string::npos) << result.err;
        EXPECT_TRUE(handlerRuns("never").empty());
        EXPECT_FALSE(sendmailRan());
    }
}

TEST_F(SendmailTest, AuditLinesGoToSyslogOnly)
{
    testsupport::RunResult result = send({"-f", "me@example.com", "one@example.net", "two@example.net"},
                                         std::string("X-PHP-Originating-Script: 33:mailer.php\n") + kMessage);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Both recipients are logged on one line with the sender, and the header turns into a
    // name=value pair.
    const std::vector<std::string> lines = {"from=<me@example.com> to=<one@example.net>,<two@example.net>",
                                            "uid=0 username=root ppid=",
                                            "cwd=/",
                                            "cmdline=/",
                                            "test_e2e_vantor_sendmail ",
                                            "X-PHP-Originating-Script=33:mailer.php"};
    const std::string syslog = testsupport::syslogSince(0, lines);
    for (const std::string& line : lines) {
        EXPECT_NE(syslog.find(line), std::string::npos) << line;
        // None of these audit texts may appear on the caller's standard error.
        EXPECT_EQ(result.err.find(line), std::string::npos) << line;
    }
}

} // namespace
} // namespace sendmailtest
