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

inline constexpr char hostnameParameter[] = "myhostname";

// Whether a domain or domain alias of the panel has this name.
bool isHostedName(vantor::mysql::Connection& conn, const std::string& name);

// "Usage: quelby <hostname>" and a newline on standard error.
void printUsage();

// The whole run; the exit status: 0 done (or nothing to do), 1 for a usage
// error or when a mail-data query failed, in which case nothing was changed.
int run(int argc, char** argv);

} // namespace quelby
