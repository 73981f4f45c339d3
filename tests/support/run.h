// Test support: runs a program as a child with a given standard input and
// collects its status and output; reads what the sandbox recorded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int exitCode = -1; // -1 when the child was killed
    int signal = 0;
    std::string out;
    std::string err;
};

// argv[0] is the program path; the environment is inherited but for the
// GoogleTest shard settings, which belong to the calling test executable.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");

// Path of a file in the sandbox's scratch folder (calls.log, syslog.log, ...).
std::string sandboxFile(const std::string& name);
// The copy of tests/standins/NAME that vnt-sandbox keeps in its scratch
// folder: a program running as popuser or a mailbox owner can run it even
// when the clone sits in a folder that only root may enter.
std::string standinPath(const std::string& name);

// The size of the sandbox's syslog.log now: a mark for syslogSince.
size_t syslogSize();
// What the sandbox's syslog listener has written since mark. The listener
// writes a line a moment after the program's syslog call has returned, so
// this waits until the text holds each of awaited (a minute at most, a guard
// against a hang).
std::string syslogSince(size_t mark, const std::vector<std::string>& awaited = {});
// What it has written since mark of all that was logged before this call:
// a line of the test's own, sent now, comes after those, and once it is
// written they are. For lines that must not come, which no wait can await.
std::string syslogSinceUpToNow(size_t mark);

// The panel-tool stand-ins' calls, oldest first: tool name, then arguments.
std::vector<std::vector<std::string>> standinCalls();

// Makes the stand-in `tool` exit with `status` (for calls holding `arg`).
void failStandin(const std::string& tool, int status, const std::string& arg = "");

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

} // namespace testsupport
