// Runs test code in a forked child with its standard output and standard
// error captured, for code that exits or changes process-wide state.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

struct ForkedRun {
    int exit_code;   // the child's exit status, or 128 + signal number
    std::string out; // what it wrote to descriptor 1
    std::string err; // what it wrote to descriptor 2
};

// body runs in the child, which exits with status 0 when body returns.
ForkedRun run_forked(const std::function<void()>& body);

} // namespace testsupport
