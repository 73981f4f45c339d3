// The milter's parts that do not need libmilter: the address list, the
// handlers' environment, the POP-before-SMTP record, and how long Postfix
// awaits an answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "addrlist.h"
#include "answer_deadline.h"
#include "daemon_setup.h"
#include "milter_conn.h"
#include "poplock.h"
#include "support/log_capture.h"

namespace {

// Copies the handler environment into strings; a null handler_env gives an empty vector, and
// reading stops at the first null entry.
std::vector<std::string> envOf(const milter_conn_t* conn)
{
    std::vector<std::string> env;
    for (char** entry = conn->handler_env; entry && *entry; ++entry)
        env.emplace_back(*entry);
    return env;
}

// Ties a connection to the test's scope, so conn_free still runs when an ASSERT returns early.
struct Conn {
    milter_conn_t* conn = conn_new();
    ~Conn() { conn_free(conn); }
};

TEST(AddrList, ArgvHoldsSenderThenRecipientsAndRefusesWhatDoesNotFit)
{
    addrlist_t list;
    addrlist_init(&list);
    for (const char* address : {"s@x", "r1@y", "r2@y"})
        ASSERT_EQ(addrlist_append_copy(&list, address), 0);
    // Size 6 with the sender at index 2: indices 2, 3 and 4 take the three addresses and index 5
    // the null terminator.
    const char** argv = addrlist_to_argv(&list, 6, 2);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_STREQ(argv[2], "s@x");
    EXPECT_STREQ(argv[4], "r2@y");
    EXPECT_EQ(argv[5], nullptr);
    std::free(argv);
    // The same three addresses in 5 slots need 2 + 3 + 1 = 6, one more than there is, so no vector
    // is returned.
    EXPECT_EQ(addrlist_to_argv(&list, 5, 2), nullptr) << "no room for the terminator";
    ASSERT_EQ(addrlist_replace_first(&list, strdup("new@x")), 0);
    EXPECT_STREQ(list.first->address, "new@x");
    addrlist_free(&list);
    // After addrlist_free the list holds no entry, so replacing the first one fails with -1.
    EXPECT_EQ(addrlist_replace_first(&list, nullptr), -1);
}

// The milter's vector is the handler vector: null before the sender.
TEST(AddrList, HandlerVectorLeavesTheEntriesBeforeTheSenderNull)
{
    Conn c;
    for (const char* address : {"s@x", "r1@y", "r2@y"})
        ASSERT_EQ(addrlist_append_copy(&c.conn->addresses, address), 0);
    // Of the three addresses, the last two are recipients; the first is the sender.
    c.conn->recipient_count = 2;
    ASSERT_EQ(build_handler_argv(c.conn), 0);
    const char** argv = c.conn->handler_argv;
    for (int i = 0; i < MH_ARGV_SENDER; ++i)
        EXPECT_EQ(argv[i], nullptr);
    EXPECT_STREQ(argv[MH_ARGV_SENDER], "s@x");
    EXPECT_STREQ(argv[MH_ARGV_RECIPIENTS], "r1@y");
    EXPECT_STREQ(argv[MH_ARGV_RECIPIENTS + 1], "r2@y");
    EXPECT_EQ(argv[MH_ARGV_RECIPIENTS + 2], nullptr);
}

TEST(AnswerDeadline, PostfixTimeValues)
{
    // Each text with the seconds expected; -1 marks a refused value. A number without a unit
    // counts as seconds and zero is refused. Leading whitespace and a single '+' are allowed, but
    // trailing characters and upper-case units are not. An overflowing count is capped at
    // 1'000'000'000.
    const std::pair<const char*, long long> cases[] = {
        {"30s", 30},
        {"300", 300},
        {"5m", 300},
        {"2h", 7200},
        {"1d", 86400},
        {"1w", 604800},
        {"1s", 1},
        {"0s", -1},
        {"0", -1},
        {"", -1},
        {"s", -1},
        {"15x", -1},
        {"15ss", -1},
        {" 15s", 15},
        {"+15s", 15},
        {"\t+5m", 300},
        {"+", -1},
        {"++15s", -1},
        {"+ 15s", -1},
        {"   ", -1},
        {"15s ", -1},
        {"-15s", -1},
        {"1.5m", -1},
        {"15S", -1},
        {"99999999999999999999w", 1'000'000'000},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(postfix_time_seconds(text), seconds) << '"' << text << '"';
}

// The last moment to start a handler lies a second (half of a very short
// timeout) before Postfix stops waiting; without settings, or with a value
// Postfix would not take, its defaults count.
TEST(AnswerDeadline, DueBeforePostfixStopsWaiting)
{
    using namespace std::chrono_literals;
    const auto started = std::chrono::steady_clock::now();
    vantor::mailflow::PostfixSettings settings;
    settings.milterContentTimeout = "15s";
    settings.milterCommandTimeout = "1";
    // A content timeout of 15s gives 15 - 1 = 14 s. A command timeout of "1" is too short to lose
    // a whole second, so the deadline is half of it, 500 ms.
    EXPECT_EQ(answer_due(&settings, milter_wait::content, started), started + 14s);
    EXPECT_EQ(answer_due(&settings, milter_wait::command, started), started + 500ms);
    // "soon" is not a time value, so the content default counts: 299 s is a second before 300 s.
    // With no settings at all, the command default gives 29 s, a second before 30 s.
    settings.milterContentTimeout = "soon";
    EXPECT_EQ(answer_due(&settings, milter_wait::content, started), started + 299s);
    EXPECT_EQ(answer_due(nullptr, milter_wait::command, started), started + 29s);
    EXPECT_STREQ(milter_wait_setting(milter_wait::content), "milter_content_timeout");
    EXPECT_STREQ(milter_wait_setting(milter_wait::command), "milter_command_timeout");
}

TEST(HandlerEnv, EntriesInOrderAndTooLongValuesLeftOut)
{
    Conn c;
    std::strcpy(c.conn->client_address, "2001:db8::1");
    c.conn->helo = strdup(std::string(600, 'h').c_str());
    c.conn->authorized_user = strdup("box@example.org");
    // A global option and the process environment both feed the handler environment; both are
    // undone below, so the second build sees neither.
    milter_options.shortnames = true;
    setenv("VANTOR_LOG_LEVEL", "7", 1);
    testsupport::LogCapture log;
    ASSERT_EQ(build_handler_env(c.conn, "4Q1D"), 0);
    // The order is fixed. The IPv6 client gets an "IPv6:" prefix, and the 600-character helo is
    // left out entirely rather than cut short, which is logged once.
    EXPECT_EQ(envOf(c.conn),
              (std::vector<std::string>{"TCPREMOTEIP=IPv6:2001:db8::1", "SMTP_AUTHORIZED=box@example.org",
                                        "SHORTNAMES=1", "VANTOR_LOG_LEVEL=7", "VANTOR_LOG_TRACE_ID=4Q1D"}));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text, "FIXME: internal env string buffer is too small...");

    milter_options.shortnames = false;
    unsetenv("VANTOR_LOG_LEVEL");
    std::strcpy(c.conn->client_address, "192.0.2.7");
    // An empty trace id adds no VANTOR_LOG_TRACE_ID entry, and the rebuilt environment keeps none
    // of the first build's entries.
    ASSERT_EQ(build_handler_env(c.conn, ""), 0);
    EXPECT_EQ(envOf(c.conn), (std::vector<std::string>{"TCPREMOTEIP=192.0.2.7", "SMTP_AUTHORIZED=box@example.org"}));
}

TEST(Poplock, RecordValues)
{
    struct Case {
        const char* value;
        int result;
        const char* mailname;
    };
    // A record whose time equals now still passes, while one second earlier it has expired, with
    // result 0 and no mailname.
    const time_t now = 1700000000;
    const Case cases[] = {
        {"1700000000:box@example.org\n", 1, "box@example.org"}, // ends this second: still valid
        {"1699999999:box@example.org", 0, nullptr},
        {"4102444800:late@example.org", 1, "late@example.org"}, // past 2038
        {"1700000100:", 1, ""},
        {"no colon", -1, nullptr},
        {":box@example.org", -1, nullptr},
        {"-5:box@example.org", -1, nullptr},
        {" 1700000100:box", -1, nullptr},
        {"99999999999999999999999:box", -1, nullptr}, // beyond 64 bits
    };
    // A mailname comes back only with result 1, and every refused record (-1) must also name a
    // problem.
    for (const Case& c : cases) {
        char* mailname = nullptr;
        const char* problem = nullptr;
        EXPECT_EQ(poplock_parse(c.value, now, &mailname, &problem), c.result) << c.value;
        if (c.mailname) {
            ASSERT_NE(mailname, nullptr) << c.value;
            EXPECT_STREQ(mailname, c.mailname);
        } else {
            EXPECT_EQ(mailname, nullptr) << c.value;
        }
        if (c.result < 0) {
            EXPECT_NE(problem, nullptr) << c.value;
        }
        std::free(mailname);
    }
}

} // namespace
