// Handing a call to the real sendmail (Postfix's own), always as the
// caller in group vantorsendmail and never as root on an ordinary caller's
// behalf. Failures are logged at LOG_ERR (a failed exec at LOG_CRIT).
#pragma once

// Calls that carry no message for the handlers: the mailq, newaliases and
// smtpd names, the options -q, -I and -b modes other than -bm and -bv (an
// option's value never counts), and every call while the wrapper is switched
// off by its control flag.
bool runs_directly(int argc, char** argv);
// execs the real sendmail with argv; ends the process with status 70 when
// that fails.
[[noreturn]] void run_directly(char** argv);

// Feeds the spool file to the real sendmail run with sendmail_argv in a
// sender process: its exit status with 1 reported as 0; 70 when the process
// could not be started, waited for, or was killed; 255 when the real
// sendmail could not be waited for or did not exit normally.
int send_message(const char* spool_path, char** sendmail_argv);
