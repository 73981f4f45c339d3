// Reading main.cf through postconf and putting Postfix's files back; see
// postfix_files.h.
#include "support/postfix_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "support/run.h"

namespace testsupport {

// getline splits at each newline: a last line without one is kept, a trailing newline adds no
// empty line, and empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// -n shows only settings main.cf makes, and -h shows only the value. One trailing newline is cut.
// A failed run fails the test but still returns its output.
std::string mainCfValue(const std::string& name, const std::string& tool)
{
    const RunResult result = run({tool, "-n", "-h", name});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string value = result.out;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

std::vector<std::string> masterCfServices(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : lines(readFile("/etc/postfix/master.cf")))
        if (line.starts_with(prefix))
            found.push_back(line);
    const RunResult postconf = run({kPostconf, "-M"});
    EXPECT_EQ(postconf.exitCode, 0) << postconf.err;
    size_t listed = 0;
    for (const std::string& line : lines(postconf.out))
        listed += line.starts_with(prefix);
    EXPECT_EQ(listed, found.size()) << postconf.out;
    return found;
}

void restoreFile(const std::string& path, const std::string& text)
{
    // Removed first: a test may have left a link or a broken file in its place.
    std::remove(path.c_str());
    writeFile(path, text);
    // The mode is set after writing, so the file ends at 0644 whatever mode it was created with.
    chmod(path.c_str(), 0644);
    ageFile(path);
}

void ageFile(const std::string& path)
{
    // Access and modification times both go to ten seconds before now. Flags 0 follows a link to
    // its target.
    const timespec past{::time(nullptr) - 10, 0};
    const timespec times[2] = {past, past};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace testsupport
