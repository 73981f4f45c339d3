// quelby: changes the mail server's host name. Exactly one argument, the
// new host name. Status 0 on success, 1 for a usage error or a reported
// failure, 2 for an unidentified one.
#include <exception>
#include <iostream>

#include "quelby.h"
#include "runtime/error_report.h"
#include "runtime/exceptions.h"
#include "runtime/standard_fds.h"

int main(int argc, char **argv)
{
    // Before anything is opened: a lock file, pipe or database socket must
    // never become a standard stream.
    if (ensure_standard_fds() < 0)
        return 1;
    try {
        return quelby::run(argc, argv);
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
