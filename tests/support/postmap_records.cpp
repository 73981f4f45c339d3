// Test support: a lookup table read back whole through postmap -s.
#include "support/postmap_records.h"

#include "support/postfix_files.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::map<std::string, std::string> postmapRecords(const std::string& table)
{
    const RunResult dump = run({"/usr/sbin/postmap", "-s", table});
    if (dump.exitCode != 0)
        throw std::runtime_error("postmap -s " + table + " failed: " + dump.err);
    std::map<std::string, std::string> records;
    std::istringstream text(dump.out);
    for (std::string line; std::getline(text, line);) {
        const std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos)
            throw std::runtime_error("postmap -s " + table + ": no tab in line '" + line + "'");
        // A key appears once in a hash table; a second one would be a
        // fault the caller's checks must not hide.
        if (!records.emplace(line.substr(0, tab), line.substr(tab + 1)).second)
            throw std::runtime_error("postmap -s " + table + ": key twice in line '" + line + "'");
    }
    return records;
}

std::vector<std::string> postmapRecordLines(const std::string& table)
{
    const std::string path = table.substr(table.find(':') + 1);
    if (!std::filesystem::exists(path + ".db"))
        return {};
    const RunResult dump = run({"/usr/sbin/postmap", "-s", table});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    std::vector<std::string> records = lines(dump.out);
    for (std::string& record : records)
        std::replace(record.begin(), record.end(), '\t', ' ');
    std::sort(records.begin(), records.end());
    return records;
}

} // namespace testsupport
