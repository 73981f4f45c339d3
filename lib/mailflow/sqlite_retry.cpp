// SQLite calls retried while the database is busy, and the creation of an
// empty database. The busy timeout alone is not enough: the panel may hold its
// write lock for longer, and mail must not fail for that, so BUSY is retried
// without limit. Failures are logged (creation at level 2) and returned.
#include "mailflow/sqlite_retry.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <libgen.h>

#include "mailflow/mail_handler_messages.h"
#include "runtime/file_util.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"

namespace msg = vantor::mailflow::mh_msg;

namespace {

constexpr long kRetryStepMicros = 10;

// The growing pause before the next retry; false when the sleep fails for
// another reason than a signal.
class busy_backoff {
public:
    bool wait()
    {
        timespec pause{static_cast<time_t>(micros_ / 1000000), (micros_ % 1000000) * 1000};
        micros_ += kRetryStepMicros;
        while (nanosleep(&pause, &pause) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }

private:
    long micros_ = 0;
};

// Runs call until it gives something other than SQLITE_BUSY; -1 when a pause
// fails.
template <typename Call, typename BeforeRetry>
int retry_busy(Call call, BeforeRetry before_retry)
{
    busy_backoff backoff;
    for (;;) {
        const int rc = call();
        if (rc != SQLITE_BUSY)
            return rc;
        before_retry();
        if (!backoff.wait())
            return -1;
    }
}

template <typename Call>
int retry_busy(Call call)
{
    return retry_busy(call, [] {});
}

int open_readonly(const char* path, sqlite3** db)
{
    *db = nullptr;
    return sqlite3_open_v2(path, db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                   sqlite3_busy_timeout(*db, SQLITE_BUSY_TIMEOUT_MS) == SQLITE_OK
               ? 0
               : -1;
}

// SQLite hands out a connection even when the open fails.
void close_failed_open(sqlite3** db)
{
    if (*db)
        sqlite_close_retry(*db);
    *db = nullptr;
}

} // namespace

int sqlite_open_readonly(const char* path, sqlite3** db)
{
    if (open_readonly(path, db) == 0)
        return 0;
    log_hooks.log(LOG_ERR, msg::openReadonly, path, *db ? sqlite3_errmsg(*db) : msg::noDbHandle);
    close_failed_open(db);
    return -1;
}

int sqlite_try_open_readonly(const char* path, sqlite3** db)
{
    if (open_readonly(path, db) == 0)
        return 0;
    close_failed_open(db);
    return -1;
}

int sqlite_prepare_retry(sqlite3* db, const char* sql, sqlite3_stmt** stmt, const char** tail)
{
    return retry_busy([&] { return sqlite3_prepare_v2(db, sql, -1, stmt, tail); });
}

int sqlite_step_retry(sqlite3_stmt* stmt)
{
    return retry_busy([&] { return sqlite3_step(stmt); }, [&] { sqlite3_reset(stmt); });
}

int sqlite_exec_retry(sqlite3* db, const char* sql, char** errmsg)
{
    return retry_busy([&] {
        if (errmsg && *errmsg) {
            sqlite3_free(*errmsg);
            *errmsg = nullptr;
        }
        return sqlite3_exec(db, sql, nullptr, nullptr, errmsg);
    });
}

int sqlite_close_retry(sqlite3* db)
{
    return retry_busy([&] { return sqlite3_close(db); });
}

int sqlite_db_create_dir(const char* path, const char* label)
{
    vantor::HeapText copy{strdup(path)};
    if (!copy) {
        log_hooks.log(LOG_CRIT, msg::memoryError);
        return -1;
    }
    const char* dir = dirname(copy.get());
    if (!dir) {
        const int error = errno;
        log_hooks.log(LOG_CRIT, msg::dirnameFailed, label, path, std::strerror(error), error);
        return -1;
    }
    if (!mkdir_p(dir)) {
        const int error = errno;
        log_hooks.log(LOG_CRIT, msg::mkdirFailed, label, dir, std::strerror(error), error);
        return -1;
    }
    return 0;
}

int sqlite_db_recreate(const char* path, const char* script, const char* label)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, SQLITE_BUSY_TIMEOUT_MS) != SQLITE_OK) {
        log_hooks.log(LOG_CRIT, msg::openWritable, path, db ? sqlite3_errmsg(db) : msg::noDbHandle);
        if (db)
            sqlite_close_retry(db);
        return -1;
    }
    char* error = nullptr;
    const int rc = sqlite_exec_retry(db, script, &error);
    if (rc != SQLITE_OK) {
        if (error)
            log_hooks.log(LOG_CRIT, msg::recreateFailed, label, error);
        else
            log_hooks.log(LOG_CRIT, msg::recreateFailedBare, label);
    }
    sqlite3_free(error);
    sqlite_close_retry(db);
    return rc == SQLITE_OK ? 0 : -1;
}
