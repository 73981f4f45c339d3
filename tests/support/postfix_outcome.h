// Test support for code that runs Postfix tools: what an operation threw, as
// a short "kind:text" that a table of cases can compare, and the same with
// the tool replaced by a script in a forked child. Header only: it needs the
// mail library's error types, which not every test executable links.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "mail/postfix_error.h"
#include "support/tool_standin.h"

namespace testsupport {

// What op threw, as "kind:text", or "ok".
inline std::string postfixOutcome(const std::function<void()>& op)
{
    namespace postfix = vantor::mail::postfix;
    try {
        op();
        return "ok";
    } catch (const postfix::PostfixDatabaseError& e) {
        return std::string("database:") + e.what();
    } catch (const postfix::PostfixConfigurationError& e) {
        return std::string("configuration:") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid:") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("range:") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic:") + e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

// op run in a forked child with tool replaced by script (the real tool is
// "$REAL_TOOL"); its outcome.
inline std::string postfixOutcomeWithTool(const std::string& tool, const std::string& script,
                                          const std::function<void()>& op)
{
    const ForkedRun run = run_with_standin(tool, script, [&] { std::fputs(postfixOutcome(op).c_str(), stdout); });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

} // namespace testsupport
