// Read-only connections to the mail-flow databases and the creation of an
// empty one, over the shared opener and busy retries of runtime/sqlite_db.h.
// Failures are logged (creation at LOG_CRIT) and returned.
#include "mailflow/sqlite_retry.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <libgen.h>

#include "mailflow/mail_handler_messages.h"
#include "runtime/file_util.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"

namespace msg = vantor::mailflow::mh_msg;

namespace {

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
    if (sqlite_open_nofollow(path, SQLITE_OPEN_READONLY, db) == 0)
        return 0;
    // The error text lives in the connection, so it is read here, before close_failed_open
    // releases it; a null handle logs msg::noDbHandle instead.
    log_hooks.log(LOG_ERR, msg::openReadonly, path, *db ? sqlite3_errmsg(*db) : msg::noDbHandle);
    close_failed_open(db);
    return -1;
}

int sqlite_try_open_readonly(const char* path, sqlite3** db)
{
    if (sqlite_open_nofollow(path, SQLITE_OPEN_READONLY, db) == 0)
        return 0;
    close_failed_open(db);
    return -1;
}

int sqlite_db_create_dir(const char* path, const char* label)
{
    // dirname may write into its argument, so it is given a copy rather than the caller's path.
    vantor::HeapText copy{strdup(path)};
    if (!copy) {
        log_hooks.log(LOG_CRIT, msg::memoryError);
        return -1;
    }
    // For "/var/lib/mail/flow.db" this gives "/var/lib/mail"; a bare file name gives ".".
    const char* dir = dirname(copy.get());
    if (!dir) {
        // errno is saved before logging, since logging may change it.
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
    // A failed open can still hand back a connection that holds the reason, so it is read for the
    // message and then closed.
    if (sqlite_open_nofollow(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db) != 0) {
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
    // sqlite3_free accepts null, so error is freed whether or not the exec set it, and the
    // connection is closed on success and failure alike.
    sqlite3_free(error);
    sqlite_close_retry(db);
    return rc == SQLITE_OK ? 0 : -1;
}
