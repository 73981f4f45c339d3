// mail-provision: applies one domain's mail configuration, read as a
// domain_info JSON document on standard input. Status 0 on success, 1 on a
// reported failure, 2 on an unidentified one.
#include "provision.h"
#include "runtime/error_report.h"

int main()
{
    return vantor::runConfiguringMain([] { return static_cast<int>(provisionFromStdin()); });
}
