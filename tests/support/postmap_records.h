// Test support: every record of a Postfix lookup table as Postfix itself
// reads it back, from one `postmap -s` run, for tests that check many keys
// of one table (a `postmap -q` per key costs a process each).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// key -> value for every record of table ("hash:/path"); keys as stored,
// which postmap folds to lower case. Throws std::runtime_error with
// postmap's message when the dump fails, a missing table included.
std::map<std::string, std::string> postmapRecords(const std::string& table);

// Every record of table ("hash:/path") as "key value", sorted, for tests that
// compare a whole table; none when its index file was never built. A failed
// dump fails the calling test.
std::vector<std::string> postmapRecordLines(const std::string& table);

} // namespace testsupport
