// ortix-transport: adds a domain to its sender transport, removes a domain
// from it or removes a transport, or sets the global bind addresses, then
// reloads Postfix. Status 0 on success, 1 after the help text or a reported
// failure, 2 after an unidentified one. Reports of the layers below go to
// syslog and standard error.
#include "runtime/error_report.h"
#include "runtime/log.h"
#include "transport_command.h"

int main(int argc, char** argv)
{
    return vantor::runConfiguringMain(
        [&] {
            // The lower layers' reports go to syslog under the ident the
            // panel's outgoing-mail tools share, and to standard error too.
            log_init(nullptr, LOG_INFO, LOG_MAIL, LOG_PERROR, "ortix-outgoing");
            return runTransportCommand(argc, argv);
        },
        true);
}
