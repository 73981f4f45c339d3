// mail-provision: applies one domain's mail configuration, read as a
// domain_info JSON document on standard input. Status 0 on success, 1 on a
// reported failure, 2 on an unidentified one.
#include <exception>
#include <iostream>

#include "provision.h"
#include "runtime/error_report.h"
#include "runtime/exceptions.h"
#include "runtime/standard_fds.h"

int main()
{
    // Before anything is opened: a lock file or pipe must never become a
    // standard stream.
    if (ensure_standard_fds() < 0)
        return 1;
    try {
        return static_cast<int>(provisionFromStdin());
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
