// One queue of mail handlers run in a worker process as popuser, so that no
// handler ever runs with the wrapper's root privileges. The worker hands the
// handlers' DATA lines back through a pipe. Failures are logged at LOG_ERR.
#pragma once

// Runs queue over the spool file with handler_argv. A CHMFROM action of a
// before-sendmail handler replaces the sender in *sendmail_argv. Result: 0 to
// go on, 1 STOP (or popuser unknown), 100 REJECT, 111 DEFER, 255 when the
// worker could not switch user or build the list, another exit code of the
// worker as it is, or -1 when the worker could not be started or waited for
// or was killed.
int run_queue_in_worker(char*** sendmail_argv, const char* spool_path, char** handler_argv, int queue);
