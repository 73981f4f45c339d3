// Logging hooks, level and trace-id settings, and print_error's output and
// exit. Everything that changes the logging state runs in a forked child.
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "support/forked_run.h"
#include "support/run.h"

using testsupport::ForkedRun;
using testsupport::run_forked;

namespace {

// Tests the logging runtime. The default log_hooks.log writes to both stderr and stdout. log_init
// sets a target, a level, a syslog facility and options, and can take its level and trace id from
// the environment. print_error reports a message with errno text and may exit, and escape_controls
// keeps a value on one line. log_init and the hooks change process-wide state, so every check runs
// in a run_forked child, and the parent compares the child's captured streams and exit code. The
// syslog tests need the sandbox listener and find their lines by a marker that is unique to each
// run.
TEST(LogConsole, DefaultHooksWriteLevelSixToBothStreamsAndHideDebug)
{
    ForkedRun run = run_forked([] {
        log_hooks.log(7, "debug %d", 7);
        log_hooks.log(6, "info %s", "shown");
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "info shown\n");
    EXPECT_EQ(run.out, "info shown\n");
}

TEST(LogConsole, TargetSelectsStreams)
{
    struct Case {
        const char* target;
        bool to_err;
        bool to_out;
    };
    const Case cases[] = {
        {"console", true, true}, {"CoNsOlE", true, true}, {"stderr", true, false},
        {"STDERR", true, false}, {"file", false, false},  {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ForkedRun run = run_forked([&] {
            log_init(c.target, 6, LOG_MAIL, 0, nullptr);
            // Level 7 is above the level 6 passed to log_init, so it never shows on any target.
            log_hooks.log(7, "hidden");
            log_hooks.log(3, "failure %d", 3);
        });
        EXPECT_EQ(run.err, c.to_err ? "failure 3\n" : "");
        EXPECT_EQ(run.out, c.to_out ? "failure 3\n" : "");
    }
}

TEST(LogConsole, LongMessageIsWrittenWholeAndErrnoIsKept)
{
    const std::string long_text(20000, 'x');
    ForkedRun run = run_forked([&] {
        errno = EACCES;
        log_hooks.log(6, "%s|", long_text.c_str());
        if (errno != EACCES)
            _exit(9);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, long_text + "|\n");
    EXPECT_EQ(run.out, long_text + "|\n");
}

TEST(LogLevel, EnvironmentCanOnlyRaiseWhenAsked)
{
    struct Case {
        unsigned spec;
        const char* env; // null: unset
        int level;
    };
    // The cases read spec as a base level in the low three bits plus bit 8, which lets
    // VANTOR_LOG_LEVEL raise the level but never lower it. A value that is not a digit from 0 to 7
    // is ignored. For example, 14 = 8|6 turns "7" into 7 but keeps 6 for "3", "8" or "a". Spec 6
    // has no bit 8 and ignores "7". Spec 10 = 8|2 is raised to 5 by "5".
    const Case cases[] = {
        {14, "7", 7}, {14, "3", 6},     {14, "10", 6}, {14, "", 6},     {14, "a", 6},
        {14, "8", 6}, {14, nullptr, 6}, {6, "7", 6},   {8 | 2, "5", 5}, {15, "0", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spec << " " << (c.env ? c.env : "(unset)"));
        ForkedRun run = run_forked([&] {
            if (c.env != nullptr)
                setenv("VANTOR_LOG_LEVEL", c.env, 1);
            else
                unsetenv("VANTOR_LOG_LEVEL");
            log_init("console", static_cast<int>(c.spec), LOG_MAIL, 0, nullptr);
            // The exit code carries the resulting level back to the parent.
            _exit(log_settings.level);
        });
        EXPECT_EQ(run.exit_code, c.level);
    }
}

std::string syslog_text()
{
    return testsupport::syslogSince(0);
}

// The line holding marker, once the sandbox's /dev/log listener has written
// it; empty when it never came.
std::string wait_for_syslog_line(const std::string& marker)
{
    const std::string log = testsupport::syslogSince(0, {marker});
    const size_t at = log.find(marker);
    if (at == std::string::npos)
        return "";
    // This takes the whole line around the first match, from just after the newline before it (or
    // from the start) up to the next newline. If no newline follows, npos - start makes substr
    // stop at the end of the text.
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', at) - start);
}

class LogSyslog : public testing::Test {
protected:
    void SetUp() override
    {
        // VNT_SANDBOX marks a run inside the sandbox, where a /dev/log listener records datagrams.
        if (getenv("VNT_SANDBOX") == nullptr)
            GTEST_SKIP() << "needs the sandbox's syslog listener";
    }
};

// These fields hold the three lines the child prints after logging, parsed back into strings.
struct TracedRun {
    std::string pid;
    std::string exported; // VANTOR_LOG_TRACE_ID after log_init
    std::string options;
};

// Runs log_init for syslog as a program called vantor-sendmail and sends one
// message at each of levels 7 and 6, with marker in the text.
TracedRun run_syslog(const char* inherited_id, int options, const std::string& marker)
{
    ForkedRun run = run_forked([&] {
        // The syslog ident comes from this short name, which the lines checked below expect.
        program_invocation_short_name = const_cast<char*>("vantor-sendmail");
        if (inherited_id != nullptr)
            setenv("VANTOR_LOG_TRACE_ID", inherited_id, 1);
        else
            unsetenv("VANTOR_LOG_TRACE_ID");
        log_init(nullptr, 6, LOG_MAIL, options, nullptr);
        log_hooks.log(7, "%s debug", marker.c_str());
        log_hooks.log(6, "%s info", marker.c_str());
        const char* exported = getenv("VANTOR_LOG_TRACE_ID");
        // The child prints the pid, the exported id (or "(unset)") and the options, one per line,
        // for the parent to split.
        printf("%ld\n%s\n%d\n", static_cast<long>(getpid()), exported ? exported : "(unset)", log_get_options());
    });
    EXPECT_EQ(run.exit_code, 0);
    TracedRun traced;
    size_t first = run.out.find('\n');
    size_t second = run.out.find('\n', first + 1);
    traced.pid = run.out.substr(0, first);
    traced.exported = run.out.substr(first + 1, second - first - 1);
    // For an output of "123\nV123\n5\n", first = 3 and second = 8, so options = substr(9, 11 - 8 -
    // 2) = "5", without the final newline.
    traced.options = run.out.substr(second + 1, run.out.size() - second - 2);
    return traced;
}

TEST_F(LogSyslog, MadeTraceIdIsExportedAndPrefixesMailFacilityLines)
{
    // A missing id and an empty id both lead log_init to make "V" followed by the pid.
    for (const char* inherited : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(inherited ? "empty id" : "no id");
        const std::string marker = std::string("made-id-") + (inherited ? "empty" : "unset");
        TracedRun run = run_syslog(inherited, LOG_TRACE_ID, marker);
        const std::string id = "V" + run.pid;
        EXPECT_EQ(run.exported, id);
        // log_init adds LOG_PID to the options it was given.
        EXPECT_EQ(run.options, std::to_string(LOG_TRACE_ID | LOG_PID));
        std::string line = wait_for_syslog_line(marker + " info");
        // <22> is LOG_MAIL with LOG_INFO; the ident is the short name.
        EXPECT_EQ(line.rfind("<22>", 0), 0u) << line;
        EXPECT_NE(line.find("vantor-sendmail[" + run.pid + "]: " + id + ": " + marker + " info"), std::string::npos)
            << line;
        // Datagrams arrive in order, so the earlier debug line would be here.
        EXPECT_EQ(syslog_text().find(marker + " debug"), std::string::npos);
    }
}

TEST_F(LogSyslog, InheritedTraceIdIsKeptAndUntracedLinesHaveNoPrefix)
{
    // A non-empty inherited id is kept as it is, exported unchanged and used as the prefix.
    TracedRun inherited = run_syslog("Q777", LOG_TRACE_ID | LOG_PERROR, "inherited-id");
    EXPECT_EQ(inherited.exported, "Q777");
    std::string line = wait_for_syslog_line("inherited-id info");
    EXPECT_NE(line.find("]: Q777: inherited-id info"), std::string::npos) << line;

    // Without LOG_TRACE_ID the lines carry no prefix, even though an id is in the environment.
    TracedRun plain = run_syslog("Q777", 0, "untraced-line");
    EXPECT_EQ(plain.options, std::to_string(LOG_PID));
    line = wait_for_syslog_line("untraced-line info");
    EXPECT_NE(line.find("vantor-sendmail[" + plain.pid + "]: untraced-line info"), std::string::npos) << line;
}

TEST(PrintError, WritesMessageAndErrnoTextToBothStreams)
{
    const std::string long_text(5000, 'y');
    struct Case {
        const char* name;
        int status;
        int error;
        std::string message;
        std::string expected;
    };
    // With status 0 print_error returns; any other status exits with that status. A nonzero errno
    // adds a "System error N: text" line. A message that already ends in a newline gets no second
    // one. The 5000-character cases check that long text is written in full.
    const Case cases[] = {
        {"errno reported, returns", 0, ENOENT, "cannot open %s",
         "cannot open /x\nSystem error 2: " + std::string(strerror(ENOENT)) + "\n"},
        {"bare message, exits", 1, 0, "cannot open %s", "cannot open /x\n"},
        {"own newline kept", 4, 0, "done %s\n", "done /x\n"},
        {"long with errno", 0, EACCES, long_text + "%s", long_text + "/x\nSystem error 13: " + strerror(EACCES) + "\n"},
        {"long bare, exits", 70, 0, long_text + "%s", long_text + "/x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedRun run = run_forked([&] {
            errno = c.error;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // "/x" fills the format's %s.
            print_error(c.status, c.message.c_str(), "/x");
#pragma GCC diagnostic pop
            // Reached only for status 0: errno is still the caller's.
            _exit(errno == c.error ? 42 : 43);
        });
        // 42 means print_error returned and left errno as it was set.
        EXPECT_EQ(run.exit_code, c.status == 0 ? 42 : c.status);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_EQ(run.out, c.expected);
    }
}

// A value shown in a report of its own keeps to one line: every control
// character is written as syslog lines write it, everything else as it is.
TEST(EscapeControls, ShowsControlCharactersAsSyslogLinesDo)
{
    // Newline and carriage return become \n and \r, while tab, bell and DEL become three-digit
    // octal escapes. Bytes of UTF-8 text, quotes and backslashes pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain name", "plain name"},
        {"new\nline\n", "new\\nline\\n"},
        {"cr\rtab\tbell\adel\x7f", "cr\\rtab\\011bell\\007del\\177"},
        {"caf\xc3\xa9 '\\'", "caf\xc3\xa9 '\\'"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(escape_controls(text.c_str()), shown);
    }
    // A null value is shown as an empty string.
    EXPECT_EQ(escape_controls(nullptr), "");
}

} // namespace
