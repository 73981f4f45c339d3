// quelby: changes the mail server's host name. Exactly one argument, the
// new host name. Status 0 on success, 1 for a usage error or a reported
// failure, 2 for an unidentified one.
#include "quelby.h"
#include "runtime/error_report.h"

int main(int argc, char** argv)
{
    return vantor::runConfiguringMain([&] { return quelby::run(argc, argv); });
}
