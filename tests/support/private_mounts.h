// Runs test code in a forked child with a private mount namespace, so that
// a test can lay an empty folder over a system folder or hide a user without
// the rest of the test run seeing it. Needs root (the sandbox runs tests as
// root).
#pragma once

#include "support/forked_run.h"

#include <functional>
#include <string>

namespace testsupport {

// setup runs in the child after the namespace is made private and returns
// false when a mount failed; the child then exits with status 90 and body
// does not run. Otherwise as run_forked.
ForkedRun run_with_private_mounts(const std::function<bool()>& setup, const std::function<void()>& body);

// For setup: an empty tmpfs over dir (created first when missing).
bool mount_empty_dir(const std::string& dir);
// For setup: /etc/passwd without the user's line; copy is a scratch file
// that holds the copy.
bool hide_user(const std::string& user, const std::string& copy);

} // namespace testsupport
