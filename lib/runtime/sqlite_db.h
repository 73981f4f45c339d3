// SQLite connections for the databases that another program rewrites while
// ours read them: handlers.db and the outgoing-mail data.db, which the panel
// changes while mail flows, and passwd.db, which the panel shares with the
// SMTP server's authentication. Every connection is opened without
// following a symbolic link and with a 50 ms busy timeout; every prepare,
// step, exec and close that still meets SQLITE_BUSY is retried after a pause
// growing by 10 microseconds per retry, for at most SQLITE_BUSY_LIMIT_MS,
// after which the busy code is the failure. A pause that fails abandons the
// operation with -1; other failures give SQLite's own code.
#pragma once

struct sqlite3;
struct sqlite3_stmt;

inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 50;
// A writer that keeps its lock for ever must make us fail, not hang: the
// panel's own writes of these databases hold it for milliseconds.
inline constexpr int SQLITE_BUSY_LIMIT_MS = 5000;

// Opens path with flags (SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE,
// SQLITE_OPEN_CREATE) and SQLITE_OPEN_NOFOLLOW, then sets the busy timeout.
// 0 with *db open; -1 with *db the connection SQLite hands out even for a
// failed open (null without one), left for the caller to report with
// sqlite3_errmsg and to close with sqlite_close_retry.
int sqlite_open_nofollow(const char* path, int flags, sqlite3** db);

int sqlite_prepare_retry(sqlite3* db, const char* sql, sqlite3_stmt** stmt, const char** tail);
// A busy step is reset before it is retried.
int sqlite_step_retry(sqlite3_stmt* stmt);
// A message from an earlier try is freed before the next one.
int sqlite_exec_retry(sqlite3* db, const char* sql, char** errmsg);
int sqlite_close_retry(sqlite3* db);
