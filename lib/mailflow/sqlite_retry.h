// SQLite access for the mail-flow databases, which the panel rewrites while
// mail is flowing: read-only connections with a 50 ms busy timeout, and every
// prepare, step, exec and close that still meets SQLITE_BUSY retried without
// limit after a sleep growing by 10 microseconds per retry. A sleep that fails
// abandons the operation with -1; other failures give SQLite's own code.
#pragma once

struct sqlite3;
struct sqlite3_stmt;

inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 50;

// 0 with *db open read-only, or -1 after "Unable to open database(readonly)
// %s: %s" with nothing left open.
int sqlite_open_readonly(const char* path, sqlite3** db);
// The same without the message, for a look whose failure the caller handles
// by taking the ordinary way, which reports it.
int sqlite_try_open_readonly(const char* path, sqlite3** db);

int sqlite_prepare_retry(sqlite3* db, const char* sql, sqlite3_stmt** stmt, const char** tail);
// A busy step is reset before it is retried.
int sqlite_step_retry(sqlite3_stmt* stmt);
int sqlite_exec_retry(sqlite3* db, const char* sql, char** errmsg);
int sqlite_close_retry(sqlite3* db);

// The directory of a database path (mkdir_p, mode 0755), label naming the
// database in the messages. 0 / -1.
int sqlite_db_create_dir(const char* path, const char* label);
// Opens path read-write (created when missing) and runs script in one exec.
// 0 / -1.
int sqlite_db_recreate(const char* path, const char* script, const char* label);
