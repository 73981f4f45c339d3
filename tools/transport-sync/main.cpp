// transport-sync: makes the host's sender-dependent transports the set it is
// given (the bind addresses on the command line, or the domains of a
// transport_info document on standard input) and restarts Postfix. Status 0
// on success, 1 after the help text or a reported failure, 2 after an
// unidentified one.
#include <exception>
#include <iostream>

#include "runtime/error_report.h"
#include "runtime/exceptions.h"
#include "runtime/standard_fds.h"
#include "transport_sync.h"

int main(int argc, char **argv)
{
    // Before anything is opened: a lock file or pipe must never become a
    // standard stream.
    if (ensure_standard_fds() < 0)
        return 1;
    try {
        return syncSenderTransports(argc, argv);
    } catch (const vantor::VantorUtilException &e) {
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception &e) {
        vantor::reportFatalError(e);
        return 1;
    } catch (...) {
        vantor::reportUnspecifiedError();
        return 2;
    }
}
