// transport-sync: makes the host's sender-dependent transports the set it is
// given (the bind addresses on the command line, or the domains of a
// transport_info document on standard input) and restarts Postfix. Status 0
// on success, 1 after the help text or a reported failure, 2 after an
// unidentified one.
#include "runtime/error_report.h"
#include "transport_sync.h"

int main(int argc, char** argv)
{
    return vantor::runConfiguringMain([&] { return syncSenderTransports(argc, argv); });
}
