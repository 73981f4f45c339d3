// outgoing_domain_allowed: two bound SELECTs over data.db, domains first,
// then domain aliases. A failed step counts as "no row", so a database
// being rewritten never lets a sender through; a statement that cannot be
// prepared or bound gives "unknown" (0).
#include "outgoing_db.h"

#include <sqlite3.h>

#include "mailflow/sqlite_retry.h"
#include "runtime/log.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

namespace {

constexpr char kDomainQuery[] =
    "SELECT d.name FROM sysusers AS u JOIN subscriptions s ON u.subscription_id = s.id JOIN domains d ON "
    "d.subscription_id = s.id WHERE u.name=? AND d.name=? LIMIT 1";
constexpr char kAliasQuery[] =
    "SELECT a.name FROM sysusers AS u JOIN subscriptions s ON u.subscription_id = s.id JOIN domains d ON "
    "d.subscription_id = s.id JOIN domain_aliases a ON a.domain_id = d.id WHERE u.name=? AND a.name=? LIMIT 1";

// 2 for a row, 1 for none, 0 when the statement could not be made.
int ask(sqlite3* db, const char* query, const char* bind_name_message, const char* sysuser, const char* name)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite_prepare_retry(db, query, &stmt, nullptr) != SQLITE_OK) {
        log_hooks.log(LOG_ERR, msg::dbPrepareFailed, query, sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return 0;
    }
    int result = 0;
    if (sqlite3_bind_text(stmt, 1, sysuser, -1, SQLITE_STATIC) != SQLITE_OK)
        log_hooks.log(LOG_ERR, msg::dbBindSysuser, sqlite3_errmsg(db));
    else if (sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC) != SQLITE_OK)
        log_hooks.log(LOG_ERR, bind_name_message, sqlite3_errmsg(db));
    else {
        const int step = sqlite_step_retry(stmt);
        if (step != SQLITE_ROW && step != SQLITE_DONE)
            log_hooks.log(LOG_ERR, msg::dbReadFailed, sqlite3_errmsg(db));
        result = step == SQLITE_ROW ? 2 : 1;
    }
    sqlite3_finalize(stmt);
    return result;
}

} // namespace

int outgoing_domain_allowed(const char* sysuser, const char* domain)
{
    sqlite3* db = nullptr;
    if (sqlite_open_readonly(vantor::sendmail::outgoingDb, &db) != 0)
        return 0;
    int result = ask(db, kDomainQuery, msg::dbBindDomain, sysuser, domain);
    if (result == 1)
        result = ask(db, kAliasQuery, msg::dbBindAlias, sysuser, domain);
    sqlite_close_retry(db);
    return result;
}
