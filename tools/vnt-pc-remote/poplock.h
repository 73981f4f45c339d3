// POP-before-SMTP: a client that logged in by POP3 or IMAP a short while ago
// counts as authenticated under its mail name, as the poplock map records it
// ("deadline:mailname" under the client address).
#pragma once

#include <ctime>

#include "milter_conn.h"

// The look-up for conn's client; a current record makes its mail name the
// authorized user. 0 to go on (authorised or not), -1 when the message must
// end with a temporary failure (postmap could not be started, or the record
// is malformed). A map that does not exist yet counts as "not authorised",
// logged once until it appears; so does a map that postmap cannot read or
// that it does not answer from within its deadline, logged at each look-up.
int poplock_lookup(milter_conn_t* conn);

// The record value postmap printed: 1 with a copy of the mail name in
// *mailname when its deadline is not before now, 0 when it has passed, -1
// (with *problem set) when the value is malformed or memory runs out.
int poplock_parse(const char* value, time_t now, char** mailname, const char** problem);

// Runs "postmap -q key map" without a shell: its wait status with its
// standard output and error in *out and *err (malloc'ed, caller frees), -1
// when it could not be waited for, -2 (logged) when no pipe or child could be
// made, so that a daemon short of processes fails one message and lives on.
// A postmap that cannot be executed exits with 255 and says why on *err; one
// that runs past lookupDeadline is killed with its process group, and -3
// comes back with the reason on *err.
int postmap_query(const char* key, const char* map, char** out, char** err);
