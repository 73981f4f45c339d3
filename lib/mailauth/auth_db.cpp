// SQLite access to passwd.db. The panel and the SMTP server's authentication
// share the file; a writer that keeps its lock for ever must make us fail,
// not hang, so the shared retries stop after MAILAUTH_BUSY_LIMIT_MS and the
// caller sees SQLITE_BUSY as a failure.
#include "mailauth/auth_db.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "mailauth/mailauth.h"
#include "mailauth/mailauth_messages.h"
#include "runtime/log.h"

namespace vantor::mailauth {

namespace {

// A writer killed inside a transaction leaves a hot journal that only a
// read-write connection can roll back: a read-only one fails every query
// ("attempt to write a readonly database") until some writer comes by. A
// reader that may write rolls it back first; reading the schema does that.
void roll_back_hot_journal(const char* path)
{
    struct stat journal;
    if (lstat((std::string(path) + "-journal").c_str(), &journal) != 0 || journal.st_size == 0)
        return;
    sqlite3* db = nullptr;
    if (sqlite_open_nofollow(path, SQLITE_OPEN_READWRITE, &db) == 0)
        sqlite_exec_retry(db, "PRAGMA schema_version", nullptr);
    if (db)
        sqlite_close_retry(db);
}

} // namespace

const char* db_error(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : msg::noDbHandle;
}

AuthDb::~AuthDb()
{
    if (db_)
        sqlite_close_retry(db_);
}

int AuthDb::open(bool readonly, bool create)
{
    int flags = readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    const char* path = mailauth_db_path();
    if (readonly)
        roll_back_hot_journal(path);
    if (sqlite_open_nofollow(path, flags, &db_) == 0)
        return 0;
    log_hooks.log(LOG_ERR, readonly ? msg::openReadonlyFailed : msg::openFailed, path, db_error(db_));
    if (db_)
        sqlite_close_retry(db_);
    db_ = nullptr;
    return -1;
}

AuthStmt::~AuthStmt()
{
    sqlite3_finalize(stmt_);
}

int AuthStmt::prepare(const char* sql)
{
    sql_ = sql;
    if (sqlite_prepare_retry(db_, sql, &stmt_, nullptr) == SQLITE_OK)
        return 0;
    log_hooks.log(LOG_ERR, msg::prepareFailed, sql, db_error(db_));
    return -1;
}

int AuthStmt::bindText(int index, const char* label, const char* value)
{
    const int rc =
        value ? sqlite3_bind_text(stmt_, index, value, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(stmt_, index);
    if (rc == SQLITE_OK)
        return 0;
    // A password never goes into the log.
    const char* shown = !value ? "(null)" : label == msg::labelPassword ? "(hidden)" : value;
    log_hooks.log(LOG_ERR, msg::bindFailed, label, shown, sql_, db_error(db_));
    return -1;
}

int AuthStmt::bindInt(int index, const char* label, long long value)
{
    if (sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK)
        return 0;
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    log_hooks.log(LOG_ERR, msg::bindFailed, label, text, sql_, db_error(db_));
    return -1;
}

} // namespace vantor::mailauth
