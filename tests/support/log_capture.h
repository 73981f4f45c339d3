// Test support: collects what the code under test sends through log_hooks,
// with its level, instead of writing it to the console.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LoggedMessage {
    int level;
    std::string text;
    bool operator==(const LoggedMessage&) const = default;
};

// Installs capturing hooks for its lifetime; the previous hooks come back at
// destruction. Not for nesting across threads.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LoggedMessage>& messages() const;
};

} // namespace testsupport
