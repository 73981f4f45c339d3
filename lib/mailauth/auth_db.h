// Connections and statements on passwd.db for the library's own use, opened
// without following a link and retried while busy for at most
// MAILAUTH_BUSY_LIMIT_MS, as runtime/sqlite_db.h does for every database the
// panel shares. Opening, preparing and binding log their own failures
// (LOG_ERR).
#pragma once

#include <sqlite3.h>

#include "runtime/sqlite_db.h"

namespace vantor::mailauth {

// SQLite's text for db, or "general DB errror" without a connection.
const char* db_error(sqlite3* db);

// One connection to the current database path, closed by the destructor.
class AuthDb {
public:
    AuthDb() = default;
    ~AuthDb();
    AuthDb(const AuthDb&) = delete;
    AuthDb& operator=(const AuthDb&) = delete;

    // Read-only, or read-write (created when create is set). 0, or -1
    // logged. A read-only open first rolls back, where it may write, what a
    // writer killed in a transaction left in the journal.
    int open(bool readonly, bool create = false);
    sqlite3* get() const { return db_; }
    const char* error() const { return db_error(db_); }

private:
    sqlite3* db_ = nullptr;
};

// One prepared statement, finalised by the destructor.
class AuthStmt {
public:
    explicit AuthStmt(const AuthDb& db) : db_(db.get()) {}
    AuthStmt(sqlite3* db) : db_(db) {}
    ~AuthStmt();
    AuthStmt(const AuthStmt&) = delete;
    AuthStmt& operator=(const AuthStmt&) = delete;

    // 0, or -1 logged.
    int prepare(const char* sql);
    // Null binds NULL. 0, or -1 logged with the label.
    int bindText(int index, const char* label, const char* value);
    int bindInt(int index, const char* label, long long value);
    int step() { return sqlite_step_retry(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }
    const char* error() const { return db_error(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    const char* sql_ = "";
};

} // namespace vantor::mailauth
