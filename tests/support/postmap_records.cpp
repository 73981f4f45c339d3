// Test support: a lookup table read back whole through postmap -s.
#include "support/postmap_records.h"

#include "support/run.h"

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

} // namespace testsupport
