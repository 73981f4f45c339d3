// SQLite access to passwd.db with bounded busy retries. The panel and the
// SMTP server's authentication share the file; a writer that keeps its lock
// for ever must make us fail, not hang, so the retries stop after
// MAILAUTH_BUSY_LIMIT_MS and the caller sees SQLITE_BUSY as a failure.
#include "mailauth/auth_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "mailauth/mailauth.h"
#include "mailauth/mailauth_messages.h"
#include "runtime/log.h"

namespace vantor::mailauth {

namespace {

constexpr int kBusyTimeoutMs = 50;
constexpr long kRetryStepMicros = 10;

long long now_millis()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs call until it gives something other than SQLITE_BUSY or the time is
// up; -1 when a pause fails.
template <typename Call, typename BeforeRetry>
int retry_busy(Call call, BeforeRetry before_retry)
{
    const long long deadline = now_millis() + MAILAUTH_BUSY_LIMIT_MS;
    long micros = 0;
    for (;;) {
        const int rc = call();
        if (rc != SQLITE_BUSY || now_millis() >= deadline)
            return rc;
        before_retry();
        timespec pause{static_cast<time_t>(micros / 1000000), (micros % 1000000) * 1000};
        micros += kRetryStepMicros;
        while (nanosleep(&pause, &pause) != 0)
            if (errno != EINTR)
                return -1;
    }
}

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
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, kBusyTimeoutMs) == SQLITE_OK)
        exec_retry(db, "PRAGMA schema_version", nullptr);
    if (db)
        close_retry(db);
}

} // namespace

int prepare_retry(sqlite3* db, const char* sql, sqlite3_stmt** stmt)
{
    return retry_busy([&] { return sqlite3_prepare_v2(db, sql, -1, stmt, nullptr); }, [] {});
}

int step_retry(sqlite3_stmt* stmt)
{
    return retry_busy([&] { return sqlite3_step(stmt); }, [&] { sqlite3_reset(stmt); });
}

int exec_retry(sqlite3* db, const char* sql, char** errmsg)
{
    return retry_busy(
        [&] {
            if (errmsg && *errmsg) {
                sqlite3_free(*errmsg);
                *errmsg = nullptr;
            }
            return sqlite3_exec(db, sql, nullptr, nullptr, errmsg);
        },
        [] {});
}

int close_retry(sqlite3* db)
{
    return retry_busy([&] { return sqlite3_close(db); }, [] {});
}

const char* db_error(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : msg::noDbHandle;
}

AuthDb::~AuthDb()
{
    if (db_)
        close_retry(db_);
}

int AuthDb::open(bool readonly, bool create)
{
    // NOFOLLOW: the file is opened by root; a link in its place is refused.
    int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    const char* path = mailauth_db_path();
    if (readonly)
        roll_back_hot_journal(path);
    if (sqlite3_open_v2(path, &db_, flags, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db_, kBusyTimeoutMs) == SQLITE_OK)
        return 0;
    log_hooks.log(LOG_ERR, readonly ? msg::openReadonlyFailed : msg::openFailed, path, db_error(db_));
    if (db_)
        close_retry(db_);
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
    if (prepare_retry(db_, sql, &stmt_) == SQLITE_OK)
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
