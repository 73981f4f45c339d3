// One handler run: the verdict read from a real script's standard error, the
// environment and log lines it gets, and the message file that its output
// replaces (or not), with owner and mode kept. Also reply codes and names.
#include "mailflow/mail_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "mailflow/handler_scripts.h"
#include "mailflow/mail_handler_messages.h"
#include "process/fd_holder.h"
#include "support/eventually.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using handler_test::ResultQueue;
using handler_test::write_script;
using testsupport::formatText;
using testsupport::LogCapture;
using testsupport::LoggedMessage;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
using vantor::process::FdHolder;

namespace mh_msg = vantor::mailflow::mh_msg;

namespace {

struct ResultDeleter {
    void operator()(mh_result_t* result) const { mh_result_free(result); }
};
using Result = std::unique_ptr<mh_result_t, ResultDeleter>;

bool logged(const LogCapture& log, int level, const std::string& text)
{
    const auto& all = log.messages();
    return std::find(all.begin(), all.end(), LoggedMessage{level, text}) != all.end();
}

class HandlerExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        message_ = dir_.file("message");
        writeFile(message_, "Subject: hi\n\nbody\n");
    }

    // mh_forkexec on the message with a fresh output file.
    Result forkexec(const std::string& executable, const char* const* envp = nullptr)
    {
        FdHolder in(open(message_.c_str(), O_RDONLY));
        FdHolder out(open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        const char* argv[] = {executable.c_str(), "ctx", "s@a.example", "r@b.example", nullptr};
        return Result(mh_forkexec(in.get(), out.get(), executable.c_str(), argv, envp));
    }

    int run(const std::string& executable, mh_result_queue_t* results = nullptr, const char* name = "h")
    {
        const char* argv[] = {executable.c_str(), "ctx", "s@a.example", "r@b.example", nullptr};
        return mh_run_handler(name, results, message_.c_str(), executable.c_str(), argv, nullptr);
    }

    ScratchDir dir_;
    std::string message_;
};

struct VerdictCase {
    const char* body;
    int status;
    const char* data; // null: no DATA text
};

TEST_F(HandlerExec, StatusWordsExitCodesAndDataLines)
{
    const VerdictCase cases[] = {
        {"exit 0", MH_STATUS_PASS, nullptr},
        {"printf 'STOP\\n' >&2", MH_STATUS_STOP, nullptr},
        {"printf 'STOPPED here\\n' >&2", MH_STATUS_STOP, nullptr},
        {"printf 'DEFER\\nSTOP\\n' >&2", MH_STATUS_DEFER, nullptr},
        {"printf 'REJECT\\n' >&2; exit 7", MH_STATUS_REJECT, nullptr},
        {"printf 'info\\nSKIP' >&2", MH_STATUS_SKIP, nullptr}, // last line without a line end
        {"printf ' STOP\\n' >&2", MH_STATUS_PASS, nullptr},    // only at the start of a line
        {"exit 3", MH_STATUS_ERROR, nullptr},
        {"exit 255", MH_STATUS_ERROR, nullptr},
        {"printf 'STOP\\n' >&2; kill -9 $$", MH_STATUS_ERROR, nullptr},
        {"printf 'DATA REPLY:550 5.7.1 No\\nDATA CHMFROM:new@example.com\\n' >&2", MH_STATUS_PASS,
         "CHMFROM:new@example.com"},
        {"printf 'DEFER\\nDATA   REPLY:451 later  ' >&2", MH_STATUS_DEFER, "REPLY:451 later"},
        {"printf 'DATA\\n' >&2", MH_STATUS_PASS, ""},
        // A line that reaches the reader in two reads is still one line.
        {"printf 'DE' >&2; sleep 0.3; printf 'FER\\n' >&2", MH_STATUS_DEFER, nullptr},
        {"printf 'DATA CHM' >&2; sleep 0.3; printf 'FROM:x@y' >&2", MH_STATUS_PASS, "CHMFROM:x@y"},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture log;
        const Result result = forkexec(write_script(dir_, "handler", c.body));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->status, c.status);
        if (c.data)
            EXPECT_STREQ(result->data, c.data);
        else
            EXPECT_EQ(result->data, nullptr);
    }
}

TEST_F(HandlerExec, LogsEveryStderrLineAndHowTheHandlerEnded)
{
    const std::string path = write_script(dir_, "noisy.sh", "printf 'first\\n\\nsecond' >&2; exit 3");
    LogCapture log;
    forkexec(path);
    EXPECT_TRUE(logged(log, LOG_INFO, "noisy.sh: stderr: first"));
    EXPECT_TRUE(logged(log, LOG_INFO, "noisy.sh: stderr: second"));
    EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::unrecognizedStatus, mh_msg::fork, path.c_str(), 3)));
    EXPECT_EQ(std::count_if(log.messages().begin(), log.messages().end(),
                            [](const LoggedMessage& m) { return m.level == LOG_INFO; }),
              2);

    LogCapture killed;
    forkexec(write_script(dir_, "killed.sh", "kill -9 $$"));
    ASSERT_EQ(killed.messages().size(), 1u);
    EXPECT_NE(killed.messages()[0].text.find("killed by signal 9"), std::string::npos);
}

TEST_F(HandlerExec, ExecFailureIsAnErrorWithTheChildsReason)
{
    const std::string missing = dir_.file("missing");
    LogCapture log;
    const Result result = forkexec(missing);
    EXPECT_EQ(result->status, MH_STATUS_ERROR);
    EXPECT_TRUE(logged(log, LOG_INFO,
                       "missing: stderr: Mail handler call failed. Error occured during execv(" + missing + "):"));
    EXPECT_TRUE(logged(log, LOG_INFO, "missing: stderr: No such file or directory."));
}

TEST_F(HandlerExec, RefusesStandardDescriptors)
{
    const std::string path = write_script(dir_, "handler", "touch " + dir_.file("ran"));
    LogCapture log;
    const char* argv[] = {path.c_str(), nullptr};
    for (const auto& [in, out] : {std::pair{0, 5}, std::pair{5, 1}}) {
        const Result result(mh_forkexec(in, out, path.c_str(), argv, nullptr));
        EXPECT_EQ(result->status, MH_STATUS_ERROR);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("ran")));
    EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::standardFds, mh_msg::forkexec, path.c_str())));
}

TEST_F(HandlerExec, HandlerSeesArgumentsEnvironmentAndTraceId)
{
    const std::string path = write_script(
        dir_, "env.sh",
        "printf 'args %s|%s|%s|%s\\nid %s mark %s\\n' \"$0\" \"$1\" \"$2\" \"$3\" \"$VANTOR_LOG_TRACE_ID\" "
        "\"$HANDLER_TEST_MARK\" >&2");
    setenv("HANDLER_TEST_MARK", "inherited", 1);
    {
        const char* envp[] = {"VANTOR_LOG_TRACE_ID=trace-7", "PATH=/usr/bin:/bin", nullptr};
        LogCapture log;
        forkexec(path, envp);
        EXPECT_TRUE(logged(log, LOG_INFO, "trace-7: env.sh: stderr: args " + path + "|ctx|s@a.example|r@b.example"));
        EXPECT_TRUE(logged(log, LOG_INFO, "trace-7: env.sh: stderr: id trace-7 mark "));
    }
    {
        // Without an environment of its own the handler gets the caller's.
        unsetenv("VANTOR_LOG_TRACE_ID");
        LogCapture log;
        forkexec(path);
        EXPECT_TRUE(logged(log, LOG_INFO, "env.sh: stderr: id  mark inherited"));
    }
    unsetenv("HANDLER_TEST_MARK");
}

struct ReplaceCase {
    const char* body;
    int result;
    bool replaced;
};

TEST_F(HandlerExec, OnlyAPassingVerdictReplacesTheMessage)
{
    const ReplaceCase cases[] = {
        {"cat; echo added", MH_RESULT_CONTINUE, true},
        {"cat; echo added; echo LOG >&2", MH_RESULT_CONTINUE, true},
        {"echo changed; echo SKIP >&2", MH_RESULT_CONTINUE, false},
        {"echo changed; echo STOP >&2", MH_RESULT_STOP, false},
        {"echo changed; echo DEFER >&2", MH_RESULT_DEFER, false},
        {"echo changed; echo REJECT >&2", MH_RESULT_REJECT, false},
        {"echo changed; exit 3", MH_RESULT_ERROR, false},
    };
    const std::string original = "Subject: hi\n\nbody\n";
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.body);
        writeFile(message_, original);
        chmod(message_.c_str(), 0604);
        ASSERT_EQ(chown(message_.c_str(), geteuid(), 5678), 0);
        EXPECT_EQ(run(write_script(dir_, "handler", c.body)), c.result);
        EXPECT_EQ(readFile(message_), c.replaced ? original + "added\n" : original);
        struct stat st {};
        ASSERT_EQ(stat(message_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_FALSE(std::filesystem::exists(message_ + ".tmp"));
    }
}

TEST_F(HandlerExec, EachHandlerReadsThePreviousOutput)
{
    run(write_script(dir_, "a", "cat; echo A"));
    run(write_script(dir_, "b", "cat; echo B"));
    EXPECT_EQ(readFile(message_), "Subject: hi\n\nbody\nA\nB\n");
}

TEST_F(HandlerExec, ResultsCarryNameStatusAndData)
{
    ResultQueue results;
    run(write_script(dir_, "one", "echo 'DATA REPLY:250 fine' >&2"), &results.queue, "first");
    run(write_script(dir_, "two", "echo DEFER >&2"), &results.queue, "second");
    std::vector<std::tuple<std::string, int, std::string>> seen;
    for (const mh_result_node_t* node = results.queue.first; node; node = node->next)
        seen.emplace_back(node->result->name, node->result->status, node->result->data ? node->result->data : "-");
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int, std::string>>{{"first", MH_STATUS_PASS, "REPLY:250 fine"},
                                                                            {"second", MH_STATUS_DEFER, "-"}}));
}

// Something planted at the output's name is never written through; the
// handler does not run and the message is deferred.
TEST_F(HandlerExec, PlantedOutputLinkIsNotFollowed)
{
    const std::string victim = dir_.file("victim");
    writeFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (message_ + ".tmp").c_str()), 0);
    const std::string ran = dir_.file("ran");
    LogCapture log;
    EXPECT_EQ(run(write_script(dir_, "handler", "touch " + ran + "; echo changed")), MH_RESULT_TEMPFAIL);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(readFile(message_), "Subject: hi\n\nbody\n");
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::openFailed, (message_ + ".tmp").c_str(), "File exists")));
    EXPECT_TRUE(
        logged(log, LOG_ERR, formatText(mh_msg::cannotRun, "h", (message_ + ".tmp").c_str(), mh_msg::fileRefused)));
}

// Whoever may write to the spool folder swaps the message for something of
// their choosing: a link to a secret, a hard link to it, a file of their own,
// a FIFO that would hold the runner for ever. None of it is given to the
// handler; the message is deferred and nothing reaches an output.
TEST_F(HandlerExec, SwappedMessageIsRefused)
{
    const std::string secret = dir_.file("secret");
    writeFile(secret, "root:secret-hash:19000:0:99999:7:::\n");
    struct Swap {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    const Swap swaps[] = {
        {"symbolic link", [&](const std::string& path) { ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0); }},
        {"hard link", [&](const std::string& path) { ASSERT_EQ(link(secret.c_str(), path.c_str()), 0); }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"file of another user",
         [](const std::string& path) {
             writeFile(path, "From: other\n\nnot ours\n");
             ASSERT_EQ(chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
         }},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        ASSERT_EQ(unlink(message_.c_str()), 0);
        swap.plant(message_);
        const std::string copy = dir_.file("copy");
        std::filesystem::remove(copy);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(write_script(dir_, "handler", "tee " + copy)), MH_RESULT_TEMPFAIL);
        // Refused at once, not stuck on what was planted (a fifo would hold
        // an open for ever); the bound is far above a run on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_FALSE(std::filesystem::exists(copy)) << "the handler ran";
        EXPECT_FALSE(std::filesystem::exists(message_ + ".tmp"));
        EXPECT_EQ(readFile(secret), "root:secret-hash:19000:0:99999:7:::\n");
        EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::cannotRun, "h", message_.c_str(), mh_msg::fileRefused)));
        ASSERT_EQ(unlink(message_.c_str()), 0);
        writeFile(message_, "Subject: hi\n\nbody\n");
    }
}

// A handler whose argument vector is more than the kernel takes cannot run
// because of this message: the message is deferred, not passed unseen. A
// handler that is missing stays an error of its own.
TEST_F(HandlerExec, ArgumentsTooLongDeferWhileAMissingHandlerIsAnError)
{
    const std::string ran = dir_.file("ran");
    const std::string handler = write_script(dir_, "handler", "touch " + ran + "; echo changed");
    // One argument over the kernel's limit for a single string (32 pages).
    const std::string huge(200 * 1024, 'r');
    const char* argv[] = {handler.c_str(), "ctx", "s@a.example", huge.c_str(), nullptr};
    {
        LogCapture log;
        EXPECT_EQ(mh_run_handler("h", nullptr, message_.c_str(), handler.c_str(), argv, nullptr), MH_RESULT_TEMPFAIL);
        EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::cannotRun, "h", message_.c_str(), std::strerror(E2BIG))));
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(readFile(message_), "Subject: hi\n\nbody\n");
    EXPECT_FALSE(std::filesystem::exists(message_ + ".tmp"));

    const std::string missing = dir_.file("no-such-handler");
    const char* short_argv[] = {missing.c_str(), "ctx", "s@a.example", "r@b.example", nullptr};
    EXPECT_EQ(mh_run_handler("h", nullptr, message_.c_str(), missing.c_str(), short_argv, nullptr), MH_RESULT_ERROR);
    EXPECT_EQ(readFile(message_), "Subject: hi\n\nbody\n");
}

TEST_F(HandlerExec, UnusableMessagePathIsAnError)
{
    const std::string handler = write_script(dir_, "handler", "exit 0");
    const char* argv[] = {handler.c_str(), nullptr};
    LogCapture log;
    const std::string long_path = dir_.path() + "/" + std::string(4100, 'm');
    EXPECT_EQ(mh_run_handler("h", nullptr, long_path.c_str(), handler.c_str(), argv, nullptr), MH_RESULT_ERROR);
    EXPECT_TRUE(logged(log, LOG_ERR, mh_msg::tempNameTooLong));

    const std::string missing = dir_.file("gone");
    EXPECT_EQ(mh_run_handler("h", nullptr, missing.c_str(), handler.c_str(), argv, nullptr), MH_RESULT_ERROR);
    EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::openFailed, missing.c_str(), "No such file or directory")));
}

// A handler worker that is not root cannot give the new file a foreign owner:
// the message is still replaced, and the run counts as an error.
TEST_F(HandlerExec, OwnerThatCannotBeKeptStillReplacesTheMessage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch users";
    chmod(dir_.path().c_str(), 0777);
    // The worker's own message in a group it is not in.
    ASSERT_EQ(chown(message_.c_str(), 65534, 0), 0);
    chmod(message_.c_str(), 0666);
    const std::string handler = write_script(dir_, "handler", "cat; echo added");
    const auto child = testsupport::run_forked([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        LogCapture log;
        const char* argv[] = {handler.c_str(), nullptr};
        const int result = mh_run_handler("h", nullptr, message_.c_str(), handler.c_str(), argv, nullptr);
        const bool reported = !log.messages().empty() && log.messages().back().text.rfind(
                                                             "Unable to set ownership/permissions for file: ", 0) == 0;
        _exit(result == MH_RESULT_ERROR && reported ? 0 : 91);
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(readFile(message_), "Subject: hi\n\nbody\nadded\n");
    struct stat st {};
    ASSERT_EQ(stat(message_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

struct ReplyCase {
    const char* action;
    const char* text; // null: parse failure
    const char* rcode;
    const char* xcode;
};

TEST(ReplyCodes, SplitsCodesAndText)
{
    const ReplyCase cases[] = {
        {"REPLY:452:4.2.2 Mailbox full", "Mailbox full", "452", "4.2.2"},
        {"REPLY:550 No such user", "No such user", "550", ""},
        {"REPLY:452:4.2.2", "", "452", "4.2.2"},
        {"REPLY:421", "", "421", ""},
        {"REPLY text", " text", "old", "old"}, // no ':' after the verb: the rest, buffers untouched
        {"REPLY:4521 x", nullptr, "", ""},     // rcode buffer of 4 bytes
        {"REPLY:452:4.2.2.222222222222 x", nullptr, "", ""},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.action);
        char rcode[4] = "old";
        char xcode[16] = "old";
        LogCapture log;
        const char* text = mh_parse_reply_codes(c.action, rcode, sizeof rcode, xcode, sizeof xcode);
        if (!c.text) {
            EXPECT_EQ(text, nullptr);
            ASSERT_EQ(log.messages().size(), 1u);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        EXPECT_STREQ(rcode, c.rcode);
        EXPECT_STREQ(xcode, c.xcode);
    }
}

TEST(HandlerNames, TablesMapBothWaysWithSentinels)
{
    EXPECT_STREQ(mh_queue_name(MH_QUEUE_BEFORE_REMOTE), "before-remote");
    EXPECT_EQ(mh_queue_by_name("before-sendmail"), MH_QUEUE_BEFORE_SENDMAIL);
    EXPECT_EQ(mh_queue_by_name("Before-data"), MH_QUEUE_UNKNOWN);
    EXPECT_STREQ(mh_queue_name(5), "unknown");
    EXPECT_EQ(mh_type_by_name("recipient-domain"), MH_TYPE_RECIPIENT_DOMAIN);
    EXPECT_STREQ(mh_type_name(-1), "unknown");
    EXPECT_EQ(mh_status_by_name("SKIP"), MH_STATUS_SKIP);
    EXPECT_EQ(mh_status_by_name("nope"), MH_STATUS_ERROR);
    EXPECT_STREQ(mh_status_name(MH_STATUS_UNKNOWN), "UNKNOWN");
    EXPECT_STREQ(mh_status_name(7), "ERROR");
}

} // namespace

namespace {

// Processes of the group that still run (zombies waiting for their new
// parent do not count).
int running_in_group(int group)
{
    int running = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])))
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string text;
        if (!std::getline(file, text))
            continue; // gone meanwhile
        // pid (comm) state ppid pgrp ...: comm may hold blanks, so read after its ')'.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        char state = 0;
        int parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        running += pgrp == group && state != 'Z';
    }
    return running;
}

// A handler past its time limit is killed with what it started and counts as
// an error; the message stays as it was. The limit holds while the handler
// writes nothing, after it closed its standard error, and while a child it
// left behind keeps that open.
TEST_F(HandlerExec, RunPastTheTimeLimitIsKilledAsAnError)
{
    struct LimitRestorer {
        ~LimitRestorer() { mh_set_handler_time_limit(MH_HANDLER_TIME_LIMIT); }
    } restore;
    mh_set_handler_time_limit(1);
    // The handler would run for two minutes; ended at its one-second limit,
    // the run is over long before the bound below, however loaded the
    // machine.
    const char* const bodies[] = {
        "echo replaced; sleep 120",
        "echo replaced; exec 2>&-; sleep 120",
        "echo replaced; sleep 120 & echo started >&2",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const std::string pids = dir_.file("pids");
        const std::string path = write_script(dir_, "slow.sh", std::string("echo $$ >") + pids + "; " + body);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(path), MH_RESULT_ERROR);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(readFile(message_), "Subject: hi\n\nbody\n");
        const int pid = std::stoi(readFile(pids));
        EXPECT_TRUE(logged(log, LOG_ERR, formatText(mh_msg::timedOut, mh_msg::fork, path.c_str(), pid, 1)));
        // Nothing of the handler's process group is left once SIGKILL has
        // been delivered, which may take a moment on a loaded machine.
        EXPECT_TRUE(testsupport::eventually([&] { return running_in_group(pid) == 0; }))
            << running_in_group(pid) << " left";
    }
}

} // namespace
