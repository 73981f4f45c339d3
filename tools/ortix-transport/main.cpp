// ortix-transport: adds a domain to its sender transport, removes a domain
// from it or removes a transport, or sets the global bind addresses, then
// reloads Postfix. Status 0 on success, 1 after the help text or a reported
// failure, 2 after an unidentified one. Reports of the layers below go to
// syslog and standard error.
#include <exception>
#include <iostream>

#include "runtime/error_report.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/standard_fds.h"
#include "transport_command.h"

int main(int argc, char **argv)
{
    // Before anything is opened: a lock file or pipe must never become a
    // standard stream.
    if (ensure_standard_fds() < 0)
        return 1;
    // The lower layers' reports go to syslog under the ident the panel's
    // outgoing-mail tools share, and to standard error as well.
    log_init(nullptr, LOG_INFO, LOG_MAIL, LOG_PERROR, "ortix-outgoing");
    try {
        return runTransportCommand(argc, argv);
    } catch (const vantor::VantorUtilException &e) {
        std::cout << e.what() << std::endl;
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
