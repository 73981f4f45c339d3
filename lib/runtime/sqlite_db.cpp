// Opening and busy retries of the SQLite databases shared with the panel.
// The retry is bounded by a deadline taken at the first try, so a writer
// holding its lock for ever costs a reader SQLITE_BUSY_LIMIT_MS, not its run.
#include "runtime/sqlite_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <ctime>

namespace {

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
    const long long deadline = now_millis() + SQLITE_BUSY_LIMIT_MS;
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

template <typename Call>
int retry_busy(Call call)
{
    return retry_busy(call, [] {});
}

} // namespace

int sqlite_open_nofollow(const char* path, int flags, sqlite3** db)
{
    *db = nullptr;
    // Our programs open these files as root: a link planted in a database's
    // place would have them read or write whatever it points to.
    return sqlite3_open_v2(path, db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
                   sqlite3_busy_timeout(*db, SQLITE_BUSY_TIMEOUT_MS) == SQLITE_OK
               ? 0
               : -1;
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
