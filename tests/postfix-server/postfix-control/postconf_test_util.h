// Fixtures for the tests of the postconf layer and the master.cf model:
// main.cf and master.cf put back after every test, what Postfix itself reads
// back (postconf -n, -h, -M, -P), postconf runs recorded while the real tool
// does the work, and failures as comparable text.
#pragma once

#include "mail/postfix_error.h"
#include "runtime/lock_file.h"
#include "support/fs_fixture.h"
#include "support/run.h"
#include "support/postfix_files.h"
#include "support/postfix_outcome.h"
#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace postconftest {

inline constexpr char postconf[] = "/usr/sbin/postconf";
inline constexpr char mainCf[] = "/etc/postfix/main.cf";
inline constexpr char masterCf[] = "/etc/postfix/master.cf";

inline std::string lockFileOf(const std::string& path)
{
    char* raw = lock_file_path(path.c_str());
    std::string result = raw;
    free(raw);
    return result;
}

// postconf's standard output, failing the test when it fails; tool is the
// real postconf where a test has replaced it.
inline std::string postconfOut(const std::vector<std::string>& args, const std::string& tool = postconf)
{
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::RunResult result = testsupport::run(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// The value main.cf sets explicitly, as Postfix reads it ("" when unset).
inline std::string explicitValue(const std::string& name, const std::string& tool = postconf)
{
    return testsupport::mainCfValue(name, tool);
}

using testsupport::lines;

inline std::string outcome(const std::function<void()>& op)
{
    return testsupport::postfixOutcome(op);
}

// op run in a forked child with postconf replaced by script (the real tool
// is "$REAL_TOOL"); its outcome.
inline std::string outcomeWithPostconf(const std::string& script, const std::function<void()>& op)
{
    return testsupport::postfixOutcomeWithTool(postconf, script, op);
}

// "ok:" and what query returned, or what it threw, when run in a forked
// child with postconf replaced by script.
inline std::string answerWithPostconf(const std::string& script, const std::function<std::string()>& query)
{
    const testsupport::ForkedRun run = testsupport::run_with_standin(postconf, script, [&] {
        std::string answer;
        const std::string failure = outcome([&] { answer = query(); });
        std::fputs((failure == "ok" ? "ok:" + answer : failure).c_str(), stdout);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// A postconf that records its arguments, one call per line as [arg][arg]...,
// in log and then lets the real tool do the work.
inline std::string recordingPostconf(const std::string& log)
{
    return "for a; do printf '[%s]' \"$a\"; done >>'" + log + "'; echo >>'" + log + "'; exec \"$REAL_TOOL\" \"$@\"";
}

// body in a forked child (for code with process-wide state, and for tests
// that replace a tool); the child's gtest failures fail the test here.
inline void inChild(const std::function<void()>& body)
{
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

inline void inChildWithPostconf(const std::string& script, const std::function<void()>& body)
{
    const testsupport::ForkedRun run = testsupport::run_with_standin(postconf, script, [&] {
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// Runs inside the sandbox only; main.cf and master.cf come back as they
// were after every test.
class PostfixConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        savedMain_ = testsupport::readFile(mainCf);
        savedMaster_ = testsupport::readFile(masterCf);
        ASSERT_FALSE(savedMain_.empty());
        ASSERT_FALSE(savedMaster_.empty());
    }
    void TearDown() override
    {
        if (!testsupport::inSandbox())
            return;
        testsupport::restoreFile(mainCf, savedMain_);
        testsupport::restoreFile(masterCf, savedMaster_);
    }

    std::string savedMain_;
    std::string savedMaster_;
};

} // namespace postconftest
