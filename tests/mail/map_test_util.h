// Lookup tables for the map tests: scratch tables, what Postfix itself reads
// back from them (postmap -q, postmap -s), never our own parser, and the
// failures of map operations as comparable text.
#pragma once

#include "mail/postfix_error.h"
#include "runtime/lock_file.h"
#include "support/fs_fixture.h"
#include "support/postmap_records.h"
#include "support/run.h"
#include "support/postfix_outcome.h"
#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace maptest {

inline constexpr char postmap[] = "/usr/sbin/postmap";

// A hash: table in a scratch folder; nothing of it exists at first.
struct ScratchTable {
    testsupport::ScratchDir dir;
    std::string path = dir.file("map");
    std::string name = "hash:" + path;
    std::string index = path + ".db";
};

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The value postmap finds for key, or nothing.
inline std::optional<std::string> query(const std::string& table, const std::string& key)
{
    const testsupport::RunResult result = testsupport::run({postmap, "-q", key, table});
    if (result.exitCode != 0)
        return std::nullopt;
    std::string value = result.out;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// Every record as "key<TAB>value", sorted; fails the test when the dump does.
inline std::vector<std::string> dump(const std::string& table)
{
    const testsupport::RunResult result = testsupport::run({postmap, "-s", table});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream text(result.out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Builds the table from text (postmap's own input format) with the real tool.
inline void build(const std::string& table, const std::string& path, const std::string& text)
{
    testsupport::writeFile(path, text);
    const testsupport::RunResult result = testsupport::run({postmap, table});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::remove(path.c_str());
}

inline std::string lockFileOf(const std::string& path)
{
    char* raw = lock_file_path(path.c_str());
    std::string result = raw;
    free(raw);
    return result;
}

inline std::string outcome(const std::function<void()>& op)
{
    return testsupport::postfixOutcome(op);
}

// op run with postmap replaced by script.
inline std::string outcomeWithStandin(const std::string& script, const std::function<void()>& op)
{
    return testsupport::postfixOutcomeWithTool(postmap, script, op);
}

// The map tests take lock files under /run/lock/files and run postmap as root.
class MapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
    }
};

} // namespace maptest
