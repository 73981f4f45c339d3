// The milter callbacks of vnt-pc-remote and the filter description that
// registers them with libmilter. Every internal failure ends the message with
// a temporary failure, so that Postfix answers 4xx and the client retries.
#pragma once

#include <libmilter/mfapi.h>

#include "milter_conn.h"

extern struct smfiDesc milter_description;

// mh_run_handler_list on message_path mapped to a milter result: -1 when the
// handlers passed, else SMFIS_DISCARD (STOP), SMFIS_REJECT or SMFIS_TEMPFAIL
// (DEFER, or a handler that could not even be started).
int run_milter_queue(mh_result_queue_t* results, const mh_handler_list_t* list, const milter_conn_t* conn,
                     const char* message_path);
