// SQLite access for the mail-flow databases, which the panel rewrites while
// mail is flowing: read-only connections, and the creation of an empty
// database. Opening without following a link, the busy timeout and the
// bounded busy retries of every prepare, step, exec and close are those of
// runtime/sqlite_db.h.
#pragma once

#include "runtime/sqlite_db.h"

struct sqlite3;

// 0 with *db open read-only, or -1 after "Unable to open database(readonly)
// %s: %s" with nothing left open.
int sqlite_open_readonly(const char* path, sqlite3** db);
// The same without the message, for a look whose failure the caller handles
// by taking the ordinary way, which reports it.
int sqlite_try_open_readonly(const char* path, sqlite3** db);

// The directory of a database path (mkdir_p, mode 0755), label naming the
// database in the messages. 0 / -1.
int sqlite_db_create_dir(const char* path, const char* label);
// Opens path read-write (created when missing) and runs script in one exec.
// 0 / -1.
int sqlite_db_recreate(const char* path, const char* script, const char* label);
