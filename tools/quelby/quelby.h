// quelby: sets Postfix's myhostname to a new host name, drops the old name
// from the virtual table and makes the new one an alias domain of
// localhost.localdomain unless the panel hosts it, then try-restarts
// Postfix. Failures past the usage check surface as the exceptions of the
// layer concerned.
#pragma once

#include <string>

namespace vantor::mysql {
class Connection;
}

namespace quelby {

inline constexpr char usageLine[] = "Usage: quelby <hostname>";
inline constexpr char hostnameParameter[] = "myhostname";

// Whether a domain or domain alias of the panel has this name.
bool isHostedName(vantor::mysql::Connection& conn, const std::string& name);

// "Usage: quelby <hostname>" and a newline on standard error.
void printUsage();

// The whole run; the exit status: 0 done (or nothing to do), 1 for a usage
// error or when a database query failed and the new name's alias domain was
// written without the mailboxes it should have.
int run(int argc, char** argv);

} // namespace quelby
