// Queue runs over a real handlers.db at its fixed path (sandbox only): which
// handlers are selected for a sender and recipients, in which order they run
// and with which arguments, how their verdicts end the list, reading while
// the panel holds the database locked, giving up on a lock held for ever,
// and refusing a link in the database's place.
#include "mailflow/mail_handler.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mailflow/handler_scripts.h"
#include "mailflow/mail_handler_messages.h"
#include "runtime/sqlite_db.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using handler_test::ResultQueue;
using handler_test::write_script;
using testsupport::LogCapture;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace mh_msg = vantor::mailflow::mh_msg;

namespace {

using Lines = std::vector<std::string>;

bool logged(const LogCapture& log, const std::string& text)
{
    return std::any_of(log.messages().begin(), log.messages().end(),
                       [&](const testsupport::LoggedMessage& m) { return m.text == text; });
}

struct HandlerRow {
    int queue;
    int type;
    const char* address;
    const char* name;
    int priority = 0;
    const char* body = ""; // script lines after the record line
    int enabled = 1;
};

class HandlerQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "handlers.db has a fixed path";
        std::filesystem::remove(MH_DB_PATH);
        ASSERT_EQ(mh_db_create(MH_DB_PATH), 0);
        ASSERT_EQ(sqlite3_open(MH_DB_PATH, &db_), SQLITE_OK);
        message_ = dir_.file("message");
        writeFile(message_, "body\n");
    }

    void TearDown() override
    {
        sqlite3_close(db_);
        std::filesystem::remove(MH_DB_PATH);
    }

    // Each handler appends "name context arguments..." to the record and
    // passes the message through unless its body says otherwise.
    void add(const HandlerRow& row)
    {
        const std::string script =
            write_script(dir_, row.name,
                         "echo \"" + std::string(row.name) + " $*\" >> " + dir_.file("record") + "\ncat\n" + row.body);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_,
                                     "INSERT INTO handlers (queue, type, enabled, priority, name, address, "
                                     "executable, context) VALUES (?, ?, ?, ?, ?, ?, ?, 'ctx')",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(stmt, 1, row.queue);
        sqlite3_bind_int(stmt, 2, row.type);
        sqlite3_bind_int(stmt, 3, row.enabled);
        sqlite3_bind_int(stmt, 4, row.priority);
        sqlite3_bind_text(stmt, 5, row.name, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, row.address, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 7, script.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    // One handler of every kind, plus some that must never run: disabled,
    // another queue, a domain in other letter case.
    void add_every_kind(int queue)
    {
        const HandlerRow rows[] = {
            {queue, MH_TYPE_SENDER, "s@a.example", "S"},
            {queue, MH_TYPE_RECIPIENT, "r1@b.example", "R1"},
            {queue, MH_TYPE_RECIPIENT, "r2@c.example", "R2"},
            {queue, MH_TYPE_SENDER_DOMAIN, "a.example", "SD"},
            {queue, MH_TYPE_RECIPIENT_DOMAIN, "b.example", "RD1"},
            {queue, MH_TYPE_RECIPIENT_DOMAIN, "c.example", "RD2"},
            {queue, MH_TYPE_GLOBAL, "all", "ALL"},
            {queue, MH_TYPE_GLOBAL, "all-recipients", "ALLR"},
            {queue, MH_TYPE_GLOBAL, "all", "OFF", 0, "", 0},
            {queue == 4 ? 3 : 4, MH_TYPE_GLOBAL, "all", "OTHERQ"},
            {queue, MH_TYPE_RECIPIENT_DOMAIN, "B.example", "CASE"},
        };
        for (const HandlerRow& row : rows)
            add(row);
    }

    // The vector as the sendmail wrapper builds it, or with milter_head as
    // the milter does: null before the sender.
    int run_queue(const Lines& recipients, int queue, const char* const* envp = nullptr,
                  mh_result_queue_t* results = nullptr, bool milter_head = false)
    {
        std::vector<const char*> argv = {"", "none", "s@a.example"};
        if (milter_head)
            argv[0] = argv[1] = nullptr;
        for (const std::string& r : recipients)
            argv.push_back(r.c_str());
        argv.push_back(nullptr);
        return mh_run_queue(results, argv.data(), envp, message_.c_str(), queue);
    }

    Lines runs() const
    {
        Lines lines;
        std::istringstream in(std::filesystem::exists(dir_.file("record")) ? readFile(dir_.file("record")) : "");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    sqlite3* db_ = nullptr;
    ScratchDir dir_;
    std::string message_;
};

class QueueOrder : public HandlerQueue, public ::testing::WithParamInterface<int> {};

TEST_P(QueueOrder, RunsHandlersInSelectionOrder)
{
    const int queue = GetParam();
    add_every_kind(queue);
    EXPECT_EQ(run_queue({"r1@b.example", "r2@c.example"}, queue), MH_RESULT_CONTINUE);

    const Lines sender = {"S ctx s@a.example r1@b.example", "S ctx s@a.example r2@c.example"};
    const Lines recipient = {"R2 ctx s@a.example r2@c.example", "R1 ctx s@a.example r1@b.example"};
    const Lines sender_domain = {"SD ctx s@a.example r1@b.example", "SD ctx s@a.example r2@c.example"};
    const Lines recipient_domain = {"RD2 ctx s@a.example r2@c.example", "RD1 ctx s@a.example r1@b.example"};
    const Lines global = {"ALLR ctx s@a.example r1@b.example r2@c.example", "ALL ctx s@a.example r1@b.example",
                          "ALL ctx s@a.example r2@c.example"};
    const bool global_first = queue == MH_QUEUE_BEFORE_QUEUE || queue == MH_QUEUE_BEFORE_LOCAL;
    Lines expected;
    for (const Lines* part :
         global_first ? std::vector<const Lines*>{&global, &sender, &recipient, &sender_domain, &recipient_domain}
                      : std::vector<const Lines*>{&sender, &recipient, &sender_domain, &recipient_domain, &global})
        expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(runs(), expected);
}

INSTANTIATE_TEST_SUITE_P(EveryQueue, QueueOrder,
                         ::testing::Values(MH_QUEUE_BEFORE_DATA, MH_QUEUE_BEFORE_QUEUE, MH_QUEUE_BEFORE_LOCAL,
                                           MH_QUEUE_BEFORE_REMOTE, MH_QUEUE_BEFORE_SENDMAIL));

TEST_F(HandlerQueue, LowerPriorityValueRunsFirst)
{
    add({3, MH_TYPE_SENDER, "s@a.example", "P20", 20});
    add({3, MH_TYPE_SENDER, "s@a.example", "P10", 10});
    add({3, MH_TYPE_SENDER, "s@a.example", "P15", 15});
    run_queue({"r@b.example"}, 3);
    EXPECT_EQ(runs(), (Lines{"P10 ctx s@a.example r@b.example", "P15 ctx s@a.example r@b.example",
                             "P20 ctx s@a.example r@b.example"}));
}

TEST_F(HandlerQueue, RecipientWithoutDomainGetsTheDefaultOne)
{
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "localhost.localdomain", "LOCAL"});
    add({3, MH_TYPE_RECIPIENT, "bob", "BOB"});
    run_queue({"bob"}, 3);
    EXPECT_EQ(runs(), (Lines{"BOB ctx s@a.example bob", "LOCAL ctx s@a.example bob@localhost.localdomain"}));
}

// Canonical addresses keep the quotes of a local part that needs them, and
// such a local part may hold an '@': the domain is what follows the last.
TEST_F(HandlerQueue, AnAtInAQuotedLocalPartIsNotTheDomain)
{
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "c.example", "DOM"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "b\"@c.example", "WRONG"});
    run_queue({"\"a@b\"@c.example"}, 3);
    EXPECT_EQ(runs(), (Lines{"DOM ctx s@a.example \"a@b\"@c.example"}));
}

// A row runs once for each recipient it applies to, however many recipients
// share its domain and whether or not a recipient is named twice; the
// vector of all recipients is the argument vector as given.
TEST_F(HandlerQueue, EachHandlerRunsOnceForEachRecipientItAppliesTo)
{
    add({3, MH_TYPE_SENDER, "s@a.example", "S"});
    add({3, MH_TYPE_RECIPIENT, "r@b.example", "R"});
    add({3, MH_TYPE_SENDER_DOMAIN, "a.example", "SD"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "b.example", "RDB"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "c.example", "RDC"});
    add({3, MH_TYPE_GLOBAL, "all", "ALL"});
    add({3, MH_TYPE_GLOBAL, "all-recipients", "ALLR"});
    struct Case {
        const char* what;
        Lines recipients;
        Lines runs;
    };
    const Case cases[] = {
        {"three recipients of one domain, one of them twice",
         {"r@b.example", "t@b.example", "r@b.example", "u@b.example"},
         {"S ctx s@a.example r@b.example", "S ctx s@a.example t@b.example", "S ctx s@a.example u@b.example",
          "R ctx s@a.example r@b.example", "SD ctx s@a.example r@b.example", "SD ctx s@a.example t@b.example",
          "SD ctx s@a.example u@b.example", "RDB ctx s@a.example r@b.example", "RDB ctx s@a.example t@b.example",
          "RDB ctx s@a.example u@b.example", "ALLR ctx s@a.example r@b.example t@b.example r@b.example u@b.example",
          "ALL ctx s@a.example r@b.example", "ALL ctx s@a.example t@b.example", "ALL ctx s@a.example u@b.example"}},
        // The last recipient's domain still runs first.
        {"domains taking turns",
         {"x@b.example", "y@c.example", "z@b.example"},
         {"S ctx s@a.example x@b.example", "S ctx s@a.example y@c.example", "S ctx s@a.example z@b.example",
          "SD ctx s@a.example x@b.example", "SD ctx s@a.example y@c.example", "SD ctx s@a.example z@b.example",
          "RDB ctx s@a.example x@b.example", "RDB ctx s@a.example z@b.example", "RDC ctx s@a.example y@c.example",
          "ALLR ctx s@a.example x@b.example y@c.example z@b.example", "ALL ctx s@a.example x@b.example",
          "ALL ctx s@a.example y@c.example", "ALL ctx s@a.example z@b.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir_.file("record"));
        EXPECT_EQ(run_queue(c.recipients, 3), MH_RESULT_CONTINUE);
        EXPECT_EQ(runs(), c.runs);
    }
}

// Postfix delivers victim+<tag>@example.org to victim whatever the tag's
// length: the handlers are chosen by, and given, the whole address.
TEST_F(HandlerQueue, ALongRecipientIsSelectedAndPassedWhole)
{
    const std::string tagged = "victim+" + std::string(600, 'x') + "@example.org";
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "example.org", "DOM"});
    add({3, MH_TYPE_RECIPIENT, tagged.c_str(), "RCPT"});
    add({3, MH_TYPE_RECIPIENT, tagged.substr(0, 501).c_str(), "CUT"});
    EXPECT_EQ(run_queue({tagged}, 3), MH_RESULT_CONTINUE);
    EXPECT_EQ(runs(), (Lines{"RCPT ctx s@a.example " + tagged, "DOM ctx s@a.example " + tagged}));
}

// The selection reads the vector up to index 16383, so 16381 recipients: a
// list that would leave the last recipients' handlers out fails instead, and
// the message waits, whichever way the vector starts (the milter leaves its
// first two entries null).
TEST_F(HandlerQueue, RecipientsBeyondTheSelectionFailTheList)
{
    static_assert(MH_MAX_RECIPIENTS == 16381);
    add({3, MH_TYPE_RECIPIENT, "late@d.example", "LATE"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "d.example", "LATED"});
    for (const bool milter_head : {false, true}) {
        for (const size_t recipients : {16381u, 16382u}) {
            SCOPED_TRACE(std::to_string(recipients) + (milter_head ? " after null, null" : " after \"\", none"));
            std::filesystem::remove(dir_.file("record"));
            Lines given(recipients - 1, "f@a.example");
            given.push_back("late@d.example");
            LogCapture log;
            const int result = run_queue(given, 3, nullptr, nullptr, milter_head);
            if (recipients == 16381) {
                EXPECT_EQ(result, MH_RESULT_CONTINUE);
                EXPECT_EQ(runs(),
                          (Lines{"LATE ctx s@a.example late@d.example", "LATED ctx s@a.example late@d.example"}));
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(runs(), Lines{});
                EXPECT_TRUE(logged(log, testsupport::formatText(mh_msg::recipientsBeyondSelection, 16381)));
            }
        }
    }
}

// Past the deadline of the thread that runs them, handlers no longer start:
// the list ends deferred, not passed, and the handlers left never see the
// message. The run under way when the deadline passes is not cut short.
TEST_F(HandlerQueue, NoHandlerStartsPastTheStartDeadline)
{
    using std::chrono::steady_clock;
    const std::string go = dir_.file("go");
    add({3, MH_TYPE_SENDER, "s@a.example", "FIRST", 1, ("while [ ! -e " + go + " ]; do sleep 0.05; done").c_str()});
    add({3, MH_TYPE_SENDER, "s@a.example", "SECOND", 2});
    const Lines both = {"FIRST ctx s@a.example r@b.example", "SECOND ctx s@a.example r@b.example"};

    {
        LogCapture log;
        const mh_start_deadline passed(steady_clock::now());
        EXPECT_EQ(run_queue({"r@b.example"}, 3), MH_RESULT_TEMPFAIL);
        EXPECT_EQ(runs(), Lines{});
        EXPECT_TRUE(logged(log, "Mail handler 'FIRST' cannot run on " + message_ + ": " + mh_msg::pastDeadline +
                                    "; the message is deferred"));
        // An inner deadline holds while it lives, then the outer one again.
        writeFile(go, "");
        {
            const mh_start_deadline later(steady_clock::now() + std::chrono::hours(1));
            EXPECT_EQ(run_queue({"r@b.example"}, 3), MH_RESULT_CONTINUE);
            EXPECT_EQ(runs(), both);
        }
        EXPECT_EQ(run_queue({"r@b.example"}, 3), MH_RESULT_TEMPFAIL);
        EXPECT_EQ(runs(), both);
    }
    EXPECT_EQ(run_queue({"r@b.example"}, 3), MH_RESULT_CONTINUE) << "no deadline once the scopes have ended";

    // The deadline passes while FIRST runs: it finishes, SECOND never starts.
    // FIRST starts long before it, however loaded the machine.
    std::filesystem::remove(go);
    std::filesystem::remove(dir_.file("record"));
    const steady_clock::time_point deadline = steady_clock::now() + std::chrono::seconds(5);
    std::future<int> run = std::async(std::launch::async, [&] {
        const mh_start_deadline scope(deadline);
        return run_queue({"r@b.example"}, 3);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return !runs().empty(); })) << "FIRST did not start";
    std::this_thread::sleep_until(deadline);
    writeFile(go, "");
    EXPECT_EQ(run.get(), MH_RESULT_TEMPFAIL);
    EXPECT_EQ(runs(), Lines{both[0]});
}

TEST_F(HandlerQueue, WithoutRecipientsNothingRunsPerRecipient)
{
    add({3, MH_TYPE_SENDER, "s@a.example", "S"});
    add({3, MH_TYPE_GLOBAL, "all", "ALL"});
    EXPECT_EQ(run_queue({}, 3), MH_RESULT_CONTINUE);
    EXPECT_EQ(runs(), Lines{});
}

struct ListCase {
    const char* first_body;
    int result;
    bool second_runs;
};

TEST_F(HandlerQueue, StopRejectAndDeferEndTheListErrorsDoNot)
{
    const ListCase cases[] = {
        {"exit 3", MH_RESULT_CONTINUE, true},       {"echo SKIP >&2", MH_RESULT_CONTINUE, true},
        {"echo STOP >&2", MH_RESULT_STOP, false},   {"echo REJECT >&2", MH_RESULT_REJECT, false},
        {"echo DEFER >&2", MH_RESULT_DEFER, false},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.first_body);
        sqlite3_exec(db_, "DELETE FROM handlers", nullptr, nullptr, nullptr);
        std::filesystem::remove(dir_.file("record"));
        add({4, MH_TYPE_SENDER, "s@a.example", "FIRST", 1, c.first_body});
        add({4, MH_TYPE_SENDER, "s@a.example", "SECOND", 2});
        EXPECT_EQ(run_queue({"r1@b.example", "r2@b.example"}, 4), c.result);
        Lines expected = {"FIRST ctx s@a.example r1@b.example"};
        if (c.second_runs)
            expected = {"FIRST ctx s@a.example r1@b.example", "FIRST ctx s@a.example r2@b.example",
                        "SECOND ctx s@a.example r1@b.example", "SECOND ctx s@a.example r2@b.example"};
        EXPECT_EQ(runs(), expected);
    }
}

// A handler that cannot start because of the message (its arguments are
// more than the kernel takes) ends the list like a DEFER: no later handler
// sees the message, and the message is not passed unseen.
TEST_F(HandlerQueue, AHandlerTooBigToStartEndsTheList)
{
    const std::string huge = std::string(200 * 1024, 'r') + "@b.example";
    // Before-queue runs global handlers first, the sender's after them.
    add({1, MH_TYPE_GLOBAL, "all-recipients", "ALLR"});
    add({1, MH_TYPE_SENDER, "s@a.example", "S"});
    LogCapture log;
    EXPECT_EQ(run_queue({"r1@b.example", huge}, 1), MH_RESULT_TEMPFAIL);
    EXPECT_EQ(runs(), Lines{});
    EXPECT_EQ(readFile(message_), "body\n");

    // Each per-recipient run gets the same too-long sender: the first one
    // ends the list too.
    std::filesystem::remove(dir_.file("record"));
    sqlite3_exec(db_, "DELETE FROM handlers", nullptr, nullptr, nullptr);
    add({4, MH_TYPE_GLOBAL, "all", "ALL"});
    const std::string sender = std::string(200 * 1024, 's') + "@a.example";
    const char* argv[] = {"", "none", sender.c_str(), "r1@b.example", "r2@b.example", nullptr};
    EXPECT_EQ(mh_run_queue(nullptr, argv, nullptr, message_.c_str(), 4), MH_RESULT_TEMPFAIL);
    EXPECT_EQ(runs(), Lines{});
}

TEST_F(HandlerQueue, AHandlerOfAnUnknownTypeRejectsTheMessage)
{
    // No selection yields such a row, but a list is a list: whatever it holds
    // that the runner cannot place must not let the message through.
    for (const int type : {static_cast<int>(MH_TYPE_UNKNOWN), 42, -1}) {
        SCOPED_TRACE(type);
        std::filesystem::remove(dir_.file("record"));
        mh_handler_list_t list;
        mh_handler_list_init(&list);
        // Inserted at the head: the list runs FIRST, the stray one, LAST.
        for (const auto& [name, handler_type] :
             {std::pair<const char*, int>{"LAST", MH_TYPE_GLOBAL}, {"STRAY", type}, {"FIRST", MH_TYPE_SENDER}}) {
            const std::string script =
                write_script(dir_, name, "echo \"" + std::string(name) + " $*\" >> " + dir_.file("record") + "\ncat");
            mh_handler_t handler;
            mh_handler_init(&handler);
            handler.type = handler_type;
            handler.queue = MH_QUEUE_BEFORE_SENDMAIL;
            handler.enabled = true;
            handler.name = const_cast<char*>(name);
            handler.address = const_cast<char*>(handler_type == MH_TYPE_SENDER ? "s@a.example" : "all");
            handler.executable = const_cast<char*>(script.c_str());
            handler.context = const_cast<char*>("ctx");
            ASSERT_EQ(mh_handler_list_add_clone(&list, &handler), 0);
        }
        const char* argv[] = {"", "none", "s@a.example", "r@b.example", nullptr};
        ResultQueue results;
        LogCapture log;
        EXPECT_EQ(mh_run_handler_list(&results.queue, &list, argv, nullptr, message_.c_str()), MH_RESULT_REJECT);
        mh_handler_list_free(&list);

        EXPECT_EQ(runs(), Lines{"FIRST ctx s@a.example r@b.example"});
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().back().level, LOG_ERR);
        EXPECT_EQ(log.messages().back().text, testsupport::formatText(mh_msg::unknownType, type));
    }
}

TEST_F(HandlerQueue, HandlersGetTheGivenEnvironmentAndRewriteInTurn)
{
    const std::string env_file = dir_.file("env");
    const std::string record_env = "echo A; env > " + env_file;
    add({4, MH_TYPE_GLOBAL, "all-recipients", "A", 0, record_env.c_str()});
    add({4, MH_TYPE_SENDER, "s@a.example", "B", 0, "echo B; echo 'DATA CHMFROM:new@a.example' >&2"});
    const char* envp[] = {"KVX_INSIDE_SENDMAIL=1", "PATH=/usr/bin:/bin", "LANG=C", nullptr};
    ResultQueue results;
    ASSERT_EQ(run_queue({"r@b.example"}, 4, envp, &results.queue), MH_RESULT_CONTINUE);

    EXPECT_EQ(readFile(message_), "body\nB\nA\n");
    std::istringstream env(readFile(env_file));
    Lines variables;
    for (std::string line; std::getline(env, line);)
        if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0)
            variables.push_back(line);
    std::sort(variables.begin(), variables.end());
    EXPECT_EQ(variables, (Lines{"KVX_INSIDE_SENDMAIL=1", "LANG=C", "PATH=/usr/bin:/bin"}));

    std::vector<std::pair<std::string, std::string>> seen;
    for (const mh_result_node_t* node = results.queue.first; node; node = node->next)
        seen.emplace_back(node->result->name, node->result->data ? node->result->data : "-");
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"B", "CHMFROM:new@a.example"}, {"A", "-"}}));
}

TEST_F(HandlerQueue, MissingDatabaseFailsTheQueue)
{
    std::filesystem::remove(MH_DB_PATH);
    LogCapture log;
    EXPECT_EQ(run_queue({"r@b.example"}, 3), -1);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().front().text.rfind("Unable to open database(readonly) " + std::string(MH_DB_PATH), 0), 0u);
    EXPECT_EQ(log.messages().back().text, mh_msg::fullListFailed);
}

TEST_F(HandlerQueue, QueuesInUseCountOnlyEnabledHandlers)
{
    EXPECT_EQ(mh_queues_with_handlers(), 0);
    add({4, MH_TYPE_GLOBAL, "all", "OFF", 0, "", 0});
    add({2, MH_TYPE_RECIPIENT, "r@b.example", "R"});
    add({MH_QUEUE_UNKNOWN + 30, MH_TYPE_GLOBAL, "all", "STRAY"});
    EXPECT_EQ(mh_queues_with_handlers(), 1 << 2);
    add({3, MH_TYPE_SENDER, "s@a.example", "S"});
    add({3, MH_TYPE_GLOBAL, "all", "ALL"});
    EXPECT_EQ(mh_queues_with_handlers(), (1 << 2) | (1 << 3));
}

TEST_F(HandlerQueue, QueuesInUseCannotBeToldWithoutTheTable)
{
    LogCapture log;
    ASSERT_EQ(sqlite3_exec(db_, "DROP TABLE handlers", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(mh_queues_with_handlers(), -1);
    std::filesystem::remove(MH_DB_PATH);
    EXPECT_EQ(mh_queues_with_handlers(), -1);
    // The caller goes on to build the list, which reports.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(HandlerQueue, ReadsWhileThePanelHoldsTheDatabaseLocked)
{
    add({3, MH_TYPE_SENDER, "s@a.example", "S"});
    ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Taken before the panel's thread starts, so that the lock lasts at
    // least 300 ms from here however the two threads are scheduled.
    const auto start = std::chrono::steady_clock::now();
    std::thread panel([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(run_queue({"r@b.example"}, 3), MH_RESULT_CONTINUE);
    panel.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(runs(), Lines{"S ctx s@a.example r@b.example"});
}

// A panel that keeps its lock for ever fails the queue within the busy bound
// instead of holding the message, and a milter thread, for ever.
TEST_F(HandlerQueue, ABusyDatabaseFailsTheQueueWithinTheBound)
{
    add({3, MH_TYPE_SENDER, "s@a.example", "S"});
    ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    LogCapture log;
    std::future<int> result = std::async(std::launch::async, [this] { return run_queue({"r@b.example"}, 3); });
    const bool ended =
        result.wait_for(std::chrono::milliseconds(SQLITE_BUSY_LIMIT_MS + 60000)) == std::future_status::ready;
    // Without a bound the run goes on only once the lock is gone.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_TRUE(ended) << "the run waited past the bound";
    EXPECT_EQ(result.get(), -1);
    EXPECT_TRUE(runs().empty());
    const auto& messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const testsupport::LoggedMessage& m) {
        return m.text.find("database is locked") != std::string::npos;
    }));
}

// A link in the database's place is refused, for reading and for creating:
// the file it points to is neither read nor made.
TEST_F(HandlerQueue, ALinkInTheDatabasesPlaceIsRefused)
{
    add({3, MH_TYPE_SENDER, "s@a.example", "S"});
    const std::string real = dir_.file("handlers.db");
    std::filesystem::copy_file(MH_DB_PATH, real);
    std::filesystem::remove(MH_DB_PATH);
    std::filesystem::create_symlink(real, MH_DB_PATH);
    {
        LogCapture log;
        EXPECT_EQ(run_queue({"r@b.example"}, 3), -1);
        EXPECT_TRUE(runs().empty());
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages().front().text.rfind("Unable to open database(readonly) " + std::string(MH_DB_PATH), 0),
                  0u)
            << log.messages().front().text;
    }

    std::filesystem::remove(MH_DB_PATH);
    const std::string elsewhere = dir_.file("elsewhere.db");
    std::filesystem::create_symlink(elsewhere, MH_DB_PATH);
    LogCapture log;
    EXPECT_EQ(mh_db_create(MH_DB_PATH), -1);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(HandlerQueue, GlobalSelectionTakesOnlyItsOwnAddresses)
{
    add({3, MH_TYPE_GLOBAL, "all", "ALL"});
    mh_handler_list_t list;
    mh_handler_list_init(&list);
    mh_handler_t key;
    mh_handler_init(&key);
    key.queue = 3;
    key.type = MH_TYPE_GLOBAL;
    key.enabled = true;
    ASSERT_EQ(mh_select_handlers(nullptr, &list, &key), 0); // no address: "all"
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->handler.name, "ALL");
    EXPECT_STREQ(list.head->handler.address, "all");
    EXPECT_STREQ(list.head->handler.context, "ctx");

    LogCapture log;
    key.address = const_cast<char*>("example.com");
    EXPECT_EQ(mh_select_handlers(nullptr, &list, &key), -1);
    EXPECT_EQ(log.messages().back().text,
              "Incorrect recipient address for global handler `example.com', expected [NULL|all|all-recipients]");
    mh_handler_list_free(&list);
}

TEST_F(HandlerQueue, FindsHandlersByDomainOverAllQueues)
{
    add({0, MH_TYPE_RECIPIENT, "bob@b.example", "BOB"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "b.example", "DOM"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "sub.b.example", "SUB"});
    add({3, MH_TYPE_RECIPIENT_DOMAIN, "bxexample", "LIKE"});
    auto names = [](const mh_handler_list_t& list) {
        Lines found;
        for (const mh_handler_node_t* node = list.head; node; node = node->next)
            found.push_back(node->handler.name);
        std::sort(found.begin(), found.end());
        return found;
    };
    mh_handler_list_t list;
    mh_handler_list_init(&list);
    ASSERT_EQ(mh_find_handlers_by_domain(nullptr, &list, "anyone@b.example"), 0);
    EXPECT_EQ(names(list), (Lines{"BOB", "DOM"}));
    mh_handler_list_free(&list);

    ASSERT_EQ(mh_find_handlers_by_address(nullptr, &list, "bob@b.example", 1), 0);
    EXPECT_EQ(names(list), Lines{"BOB"});
    EXPECT_EQ(list.head->handler.queue, 0);
    EXPECT_EQ(list.head->handler.type, MH_TYPE_RECIPIENT);
    EXPECT_TRUE(list.head->handler.enabled);
    mh_handler_list_free(&list);
}

TEST(HandlerDatabase, InitGivesTheFileToRootAndPopuser)
{
    if (!testsupport::inSandbox())
        GTEST_SKIP() << "needs the sandbox's popuser group";
    ScratchDir dir;
    const std::string path = dir.file("deep/er/handlers.db");
    ASSERT_EQ(mh_db_init(path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, getgrnam("popuser")->gr_gid);

    LogCapture log;
    EXPECT_EQ(mh_db_create(path.c_str()), -1); // the table exists already
    EXPECT_EQ(log.messages().back().level, LOG_CRIT);
    EXPECT_EQ(log.messages().back().text, "Unable to re-create mail handlers database: table handlers already exists");
}

} // namespace
