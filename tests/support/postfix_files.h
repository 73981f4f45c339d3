// What Postfix reads, as tests look at it: main.cf values and master.cf
// services as postconf reports them, a tool's output cut into lines, and configuration files put back
// fresh after a test. A postconf that fails fails the calling test.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kPostconf[] = "/usr/sbin/postconf";

// The lines of text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// The value main.cf sets explicitly ("" when it sets none), as
// `postconf -n -h` reads it; tool is the real postconf where a test has
// replaced it.
std::string mainCfValue(const std::string& name, const std::string& tool = kPostconf);

// master.cf's lines of the services whose name starts with prefix, in file
// order; postconf -M must list as many, or the calling test fails.
std::vector<std::string> masterCfServices(const std::string& prefix);

// path written again as text, mode 0644, as a new file.
void restoreFile(const std::string& path, const std::string& text);

} // namespace testsupport
