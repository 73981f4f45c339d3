// What Postfix reads, as tests look at it: main.cf values and master.cf
// services as postconf reports them, a tool's output cut into lines, and configuration files put back
// fresh after a test. A postconf that fails fails the calling test.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kPostconf[] = "/usr/sbin/postconf";
inline constexpr char kMainCf[] = "/etc/postfix/main.cf";

// Postfix's tools read a configuration file changed less than two seconds
// before they started again and again, 300 ms apart, until it is that old.
// A test dates a file it wrote ten seconds back, which spares every later
// tool run that wait; nothing Postfix reads depends on the file's time.
void ageFile(const std::string& path = kMainCf);

// A postconf stand-in body (see tool_standin.h) that runs the real one and
// then dates main.cf back in the same way.
inline constexpr char kAgingPostconf[] =
    "\"$REAL_TOOL\" \"$@\"; status=$?\n"
    "touch -d '10 seconds ago' /etc/postfix/main.cf\n"
    "exit $status\n";

// The lines of text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// The value main.cf sets explicitly ("" when it sets none), as
// `postconf -n -h` reads it; tool is the real postconf where a test has
// replaced it.
std::string mainCfValue(const std::string& name, const std::string& tool = kPostconf);

// master.cf's lines of the services whose name starts with prefix, in file
// order; postconf -M must list as many, or the calling test fails.
std::vector<std::string> masterCfServices(const std::string& prefix);

// path written again as text, mode 0644, as a new file, dated back.
void restoreFile(const std::string& path, const std::string& text);

} // namespace testsupport
