// Runs test code in a forked child whose private mount namespace has one
// program replaced by a shell script, for failures the real tool cannot be
// made to show. Needs root (the sandbox runs tests as root).
#pragma once

#include "support/forked_run.h"

#include <functional>
#include <string>

namespace testsupport {

// script is the body of a /bin/sh script bind-mounted over tool; the real
// program stays reachable as "$REAL_TOOL". body runs in the child after the
// mounts (see run_forked) and should catch its own exceptions. A child that
// cannot set the mounts up exits with status 90.
ForkedRun run_with_standin(const std::string& tool, const std::string& script, const std::function<void()>& body);

} // namespace testsupport
