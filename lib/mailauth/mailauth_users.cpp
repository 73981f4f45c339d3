// Users and domains in passwd.db. Every value is bound, never written into
// the SQL text; names are lower-cased by the statements themselves.
// Look-ups and walks open the database read-only, changes read-write.
#include "mailauth/mailauth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mailauth/auth_db.h"
#include "mailauth/mailauth_messages.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/secret.h"

namespace msg = vantor::mailauth::msg;
using vantor::mailauth::AuthDb;
using vantor::mailauth::AuthStmt;

namespace {

// Status is the first placeholder, so change_domain binds status at 1 and the domain at 2.
constexpr char kDomainStatus[] = "UPDATE domains SET status=? WHERE name=LOWER(?)";
constexpr char kDomainId[] = "SELECT id FROM domains WHERE name=LOWER(?)";
constexpr char kNewDomain[] = "INSERT INTO domains (name, status) VALUES(LOWER(?), ?)";
// With UNIQUE(name, dom_id), REPLACE deletes the old row and inserts a new one, so the other
// password column of a replaced user ends up null.
constexpr char kStorePlain[] =
    "INSERT OR REPLACE INTO users (name, userPassword, status, dom_id) VALUES (LOWER(?), ?, ?, ?)";
// Takes the caller's text unchanged; reads hand this column on as stored, with MAILAUTH_ENCRYPTED
// set.
constexpr char kStoreEncrypted[] =
    "INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN, status, dom_id) VALUES (LOWER(?), ?, ?, ?)";
constexpr char kGetDomain[] = "SELECT id, status FROM domains WHERE name=LOWER(?)";
constexpr char kGetUser[] =
    "SELECT name, userPassword, cmusaslsecretPLAIN, status FROM users WHERE dom_id=? AND name=LOWER(?)";
// Column order matters: walk reads address, plain, encrypted, user status and domain status by
// index 0 to 4.
constexpr char kUserQuery[] =
    "SELECT u.name || '@' || d.name as mailAddress, u.userPassword AS password, u.cmusaslsecretPLAIN AS "
    "encPassword, u.status AS userDisabled, d.status AS domainDisabled FROM users AS u, domains AS d WHERE "
    "u.dom_id = d.id";
// One of the two suffixes is appended by walk; only the full walk is ordered, by domain, then
// mailname.
constexpr char kAllUsers[] = " ORDER BY d.name, u.name";
// The only placeholder of the named walk, so the mailname binds at 1 and matches in every domain.
constexpr char kUsersNamed[] = " AND u.name=LOWER(?)";
// Has no address column, so mailauth_check_user reads the same fields at 0 to 3.
constexpr char kCheckUser[] =
    "SELECT u.userPassword AS password, u.cmusaslsecretPLAIN AS encPassword, u.status AS userDisabled, d.status "
    "AS domainDisabled FROM users AS u, domains AS d WHERE u.dom_id = d.id AND u.name=LOWER(?) AND d.name=LOWER(?)";
// Placeholders: mailname, then domain id.
constexpr char kRemoveUser[] = "DELETE FROM users WHERE name=LOWER(?) AND dom_id=?";
// Placeholders: new name, old name, domain id, the order remove_or_rename binds them in.
constexpr char kRenameUser[] = "UPDATE users SET name=LOWER(?) WHERE name=LOWER(?) AND dom_id=?";
constexpr char kRenameDomain[] = "UPDATE domains SET name=LOWER(?) WHERE name=LOWER(?)";
// The domains table's BEFORE DELETE trigger deletes the domain's users as well.
constexpr char kRemoveDomain[] = "DELETE FROM domains WHERE name=LOWER(?)";

using vantor::HeapText;
using vantor::SecretText;

// In this file it only builds the name shown in log messages.
std::string address_of(const char* mailname, const char* domain)
{
    return std::string(mailname) + "@" + domain;
}

// Null for an SQL NULL; the text lasts only until the statement steps again or is finalized.
const char* column_text(sqlite3_stmt* stmt, int column)
{
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
}

// The domain's id: 1 with *id set, 0 absent, -1 failed (logged).
int find_domain(sqlite3* db, const char* domain, long long* id)
{
    AuthStmt select(db);
    if (select.prepare(kDomainId) != 0 || select.bindText(1, msg::labelDomain, domain) != 0)
        return -1;
    // domains.name is UNIQUE, so one step decides: a row, done, or an error.
    const int rc = select.step();
    if (rc == SQLITE_ROW) {
        *id = sqlite3_column_int64(select.get(), 0);
        return 1;
    }
    if (rc == SQLITE_DONE)
        return 0;
    log_hooks.log(LOG_ERR, msg::domainSelectFailed, select.error());
    return -1;
}

// Runs a change statement to its end: 0, or -1 after format (the name, then
// SQLite's text).
int run_change(AuthStmt& change, const char* format, const std::string& name)
{
    // A statement matching no row also ends in SQLITE_DONE, so removing or renaming an absent
    // mailname returns 0.
    if (change.step() == SQLITE_DONE)
        return 0;
    log_hooks.log(LOG_ERR, format, name.c_str(), change.error());
    return -1;
}

// The flags of a stored row and the password it hands on: the plain column
// decrypted (flag 1 clear), else the encrypted one as stored (flag 1 set).
// 1 ready, 0 skipped (logged), with *plain owning a decrypted text, which is
// wiped when it goes.
int row_password(const char* address, const char* password, const char* encPassword, int userDisabled,
                 int domainDisabled, const char** out, int* flags, SecretText* plain)
{
    *flags = (userDisabled ? MAILAUTH_USER_DISABLED : 0) | (domainDisabled ? MAILAUTH_DOMAIN_DISABLED : 0);
    // A non-empty plain column wins even when the encrypted one is also set.
    if (password && *password) {
        // Mode 0 decrypts; a null domain makes the logs show the address alone.
        plain->reset(mailauth_crypt_password(password, 0, address, nullptr));
        if (!*plain) {
            // Handing on the ciphertext would make it the password.
            log_hooks.log(LOG_WARNING, msg::undecryptable, address);
            return 0;
        }
        *out = plain->get();
        return 1;
    }
    *flags |= MAILAUTH_ENCRYPTED;
    *out = encPassword;
    // Both callers skip rows whose plain column is empty and encrypted column null, so out is not
    // null here.
    return 1;
}

// Returns 1 when no row reaches the callback; a callback result of 0 or less stops the walk and is
// returned, else the last result is: results 2, 2, 0 stop at the third row and return 0.
int walk(const char* mailname, mailauth_user_callback callback, void* data)
{
    AuthDb db;
    if (db.open(true) != 0)
        return -1;
    const std::string sql = std::string(kUserQuery) + (mailname ? kUsersNamed : kAllUsers);
    AuthStmt query(db);
    if (query.prepare(sql.c_str()) != 0 || (mailname && query.bindText(1, msg::labelMailname, mailname) != 0))
        return -1;
    // Starts at 1 so an empty table or all-skipped rows count as a completed walk.
    int result = 1;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        sqlite3_stmt* row = query.get();
        const char* address = column_text(row, 0);
        const char* password = column_text(row, 1);
        const char* encPassword = column_text(row, 2);
        if (!address || !*address) {
            log_hooks.log(LOG_WARNING, msg::emptyAddress);
            continue;
        }
        // An empty string in the encrypted column is not null and is handed on as "".
        if ((!password || !*password) && !encPassword) {
            log_hooks.log(LOG_INFO, msg::emptyPasswords, address);
            continue;
        }
        const char* handed = nullptr;
        int flags = 0;
        // Declared inside the loop, so each row's decrypted text is wiped before the next row is
        // read.
        SecretText plain;
        if (!row_password(address, password, encPassword, sqlite3_column_int(row, 3), sqlite3_column_int(row, 4),
                          &handed, &flags, &plain))
            continue;
        result = callback(address, handed, flags, data);
        if (result <= 0)
            return result;
    }
    // Any result other than SQLITE_DONE is an error, even after callbacks for earlier rows have
    // already run.
    if (rc != SQLITE_DONE) {
        log_hooks.log(LOG_ERR, msg::userSelectFailed, query.error());
        return -1;
    }
    return result;
}

// newMailname null means removal; it shifts the placeholders: removal binds mailname 1, id 2;
// rename binds new 1, old 2, id 3.
int remove_or_rename(const char* sql, const char* format, const char* newMailname, const char* mailname,
                     const char* domain)
{
    AuthDb db;
    if (db.open(false) != 0)
        return -1;
    long long id = -1;
    const int found = find_domain(db.get(), domain, &id);
    if (found < 0)
        return -1;
    // Removing from an absent domain succeeds silently; renaming in it is logged and fails.
    if (found == 0) {
        // Nothing of an absent domain to remove; a rename needs the domain.
        if (!newMailname)
            return 0;
        log_hooks.log(LOG_ERR, msg::noSuchDomain, domain);
        return -1;
    }
    AuthStmt change(db);
    int index = 1;
    if (change.prepare(sql) != 0 ||
        (newMailname && change.bindText(index++, msg::labelNewMailname, newMailname) != 0) ||
        change.bindText(index++, msg::labelMailname, mailname) != 0 ||
        change.bindInt(index, msg::labelDomainId, id) != 0)
        return -1;
    // Logs use the old mailname, also for a rename.
    return run_change(change, format, address_of(mailname, domain));
}

// Binds optional status, optional new name, then the domain: status change gives status 1, domain
// 2; rename gives new 1, old 2; removal gives domain 1.
int change_domain(const char* sql, const char* format, const char* domain, const char* newDomain, int status,
                  bool withStatus)
{
    AuthDb db;
    if (db.open(false) != 0)
        return -1;
    AuthStmt change(db);
    int index = 1;
    if (change.prepare(sql) != 0 || (withStatus && change.bindInt(index++, msg::labelStatus, status) != 0) ||
        (newDomain && change.bindText(index++, msg::labelNewDomain, newDomain) != 0) ||
        change.bindText(index, msg::labelDomain, domain) != 0)
        return -1;
    return run_change(change, format, domain);
}

} // namespace

// Runs on the caller's connection and so inside its transaction; creates an absent domain unless
// MAILAUTH_NO_CREATE is set, disabled when any of the low eight flag bits is set.
long long mailauth_domain_id(const char* domain, sqlite3* db, int flags)
{
    long long id = -1;
    const int found = find_domain(db, domain, &id);
    // find_domain's -1 passes through; 1 gives the id found.
    if (found != 0)
        return found > 0 ? id : -1;
    if (flags & MAILAUTH_NO_CREATE)
        return -1;
    AuthStmt insert(db);
    if (insert.prepare(kNewDomain) != 0 || insert.bindText(1, msg::labelDomain, domain) != 0 ||
        insert.bindInt(2, msg::labelStatus, (flags & 0xff) ? 1 : 0) != 0)
        return -1;
    if (insert.step() != SQLITE_DONE) {
        log_hooks.log(LOG_ERR, msg::domainInsertFailed, insert.error());
        return -1;
    }
    // The id that this connection's insert just produced.
    return sqlite3_last_insert_rowid(db);
}

int mailauth_store_user(const char* mailname, const char* domain, const char* password, int flags)
{
    AuthDb db;
    if (db.open(false) != 0)
        return -1;
    // A new domain and its first user are one change: a writer stopped
    // between the two inserts must not leave the domain behind alone. On a
    // failure, closing the connection rolls the transaction back.
    if (sqlite_exec_retry(db.get(), "BEGIN IMMEDIATE", nullptr) != SQLITE_OK) {
        log_hooks.log(LOG_ERR, msg::storeFailed, address_of(mailname, domain).c_str(), db.error());
        return -1;
    }
    // Only the domain-disabled bit reaches the look-up: it sets a new domain's status and never
    // changes an existing one.
    const long long id = mailauth_domain_id(domain, db.get(), flags & MAILAUTH_DOMAIN_DISABLED);
    if (id < 0) {
        log_hooks.log(LOG_ERR, msg::noSuchDomain, domain);
        return -1;
    }
    {
        // The block ends the statement's life before COMMIT is executed.
        AuthStmt store(db);
        // The user status is bit 1 of flags: flags 2 binds 1, flags 1 binds 0.
        if (store.prepare((flags & MAILAUTH_ENCRYPTED) ? kStoreEncrypted : kStorePlain) != 0 ||
            store.bindText(1, msg::labelMailname, mailname) != 0 ||
            store.bindText(2, msg::labelPassword, password) != 0 ||
            store.bindInt(3, msg::labelStatus, (flags >> 1) & 1) != 0 ||
            store.bindInt(4, msg::labelDomainId, id) != 0 ||
            run_change(store, msg::storeFailed, address_of(mailname, domain)) != 0)
            return -1;
    }
    // A failed commit returns -1 and the open transaction is rolled back when the connection
    // closes.
    if (sqlite_exec_retry(db.get(), "COMMIT", nullptr) != SQLITE_OK) {
        log_hooks.log(LOG_ERR, msg::storeFailed, address_of(mailname, domain).c_str(), db.error());
        return -1;
    }
    return 0;
}

// Only a plain password is encrypted (mode 1), and its ciphertext goes to userPassword because
// MAILAUTH_ENCRYPTED stays clear.
int mailauth_set_password(const char* mailname, const char* domain, const char* password, int flags)
{
    // A null password stores a row with both columns null, which walk and mailauth_get_user then
    // skip.
    if ((flags & MAILAUTH_ENCRYPTED) || !password)
        return mailauth_store_user(mailname, domain, password, flags);
    HeapText encrypted{mailauth_crypt_password(password, 1, mailname, domain)};
    if (!encrypted)
        return -1;
    return mailauth_store_user(mailname, domain, encrypted.get(), flags);
}

// A null or empty password removes the user instead of storing it.
int mailauth_set_or_remove_user(const char* mailname, const char* domain, const char* password, int flags)
{
    if (password && *password)
        return mailauth_set_password(mailname, domain, password, flags);
    return mailauth_remove_user(mailname, domain);
}

int mailauth_remove_user(const char* mailname, const char* domain)
{
    return remove_or_rename(kRemoveUser, msg::removeFailed, nullptr, mailname, domain);
}

int mailauth_rename_user(const char* oldMailname, const char* newMailname, const char* domain)
{
    return remove_or_rename(kRenameUser, msg::renameFailed, newMailname, oldMailname, domain);
}

// Copies the stored text as is, without decrypting or re-encrypting; record.flags keeps the same
// column and, for a new target domain, the domain-disabled bit.
int mailauth_copy_user(const char* mailname, const char* domain, const char* newMailname, const char* newDomain)
{
    mailauth_record record{};
    const int found = mailauth_get_user(&record, mailname, domain);
    if (found < 0) {
        log_hooks.log(LOG_ERR, msg::usersListFailed);
        return -1;
    }
    // An absent source user or domain copies nothing and is not an error.
    if (found == 0)
        return 0;
    // Held only so that the name's memory is freed on return.
    HeapText name{record.name};
    HeapText password{record.password};
    return mailauth_store_user(newMailname, newDomain, password.get(), record.flags);
}

// The record is cleared first, so 0 and -1 leave nothing to free; on 1 the caller owns both
// strings.
int mailauth_get_user(mailauth_record* record, const char* mailname, const char* domain)
{
    record->name = nullptr;
    record->password = nullptr;
    record->flags = 0;
    AuthDb db;
    if (db.open(true) != 0)
        return -1;
    AuthStmt domainQuery(db);
    if (domainQuery.prepare(kGetDomain) != 0 || domainQuery.bindText(1, msg::labelDomain, domain) != 0)
        return -1;
    int rc = domainQuery.step();
    // An absent domain reports 0, as an absent user does.
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        log_hooks.log(LOG_ERR, msg::domainSelectFailed, domainQuery.error());
        return -1;
    }
    const long long id = sqlite3_column_int64(domainQuery.get(), 0);
    const int domainStatus = sqlite3_column_int(domainQuery.get(), 1);

    AuthStmt userQuery(db);
    if (userQuery.prepare(kGetUser) != 0 || userQuery.bindInt(1, msg::labelDomainId, id) != 0 ||
        userQuery.bindText(2, msg::labelMailname, mailname) != 0)
        return -1;
    rc = userQuery.step();
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        log_hooks.log(LOG_ERR, msg::userSelectFailed, userQuery.error());
        return -1;
    }
    sqlite3_stmt* row = userQuery.get();
    const char* name = column_text(row, 0);
    const char* password = column_text(row, 1);
    const char* encPassword = column_text(row, 2);
    // Only both null is skipped; unlike walk, an empty plain column counts as present here.
    if (!password && !encPassword) {
        // A row without a password authenticates no one: as the walks do.
        log_hooks.log(LOG_INFO, msg::emptyPasswords, address_of(mailname, domain).c_str());
        return 0;
    }
    int flags = domainStatus ? MAILAUTH_DOMAIN_DISABLED : 0;
    // The stored name, lower-cased by the insert, which may differ in case from mailname.
    HeapText nameCopy{strdup(name ? name : "")};
    if (sqlite3_column_int(row, 3))
        flags |= MAILAUTH_USER_DISABLED;
    if (encPassword)
        flags |= MAILAUTH_ENCRYPTED;
    // The encrypted column wins when both are set, with MAILAUTH_ENCRYPTED set to match.
    HeapText passwordCopy{strdup(encPassword ? encPassword : password)};
    // If one copy failed, the holders free the other.
    if (!nameCopy || !passwordCopy) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return -1;
    }
    // release hands ownership to the record only after both copies succeeded.
    record->name = nameCopy.release();
    record->password = passwordCopy.release();
    record->flags = flags;
    return 1;
}

int mailauth_set_domain_status(const char* domain, int status)
{
    // The status is stored as given; a missing domain matches no row and still returns 0.
    return change_domain(kDomainStatus, msg::statusFailed, domain, nullptr, status, true);
}

int mailauth_disable_domain(const char* domain)
{
    return mailauth_set_domain_status(domain, 1);
}

int mailauth_enable_domain(const char* domain)
{
    return mailauth_set_domain_status(domain, 0);
}

int mailauth_rename_domain(const char* oldDomain, const char* newDomain)
{
    return change_domain(kRenameDomain, msg::domainRenameFailed, oldDomain, newDomain, 0, false);
}

int mailauth_remove_domain(const char* domain)
{
    // Its users go with it through the schema's delete trigger.
    return change_domain(kRemoveDomain, msg::domainRemoveFailed, domain, nullptr, 0, false);
}

int mailauth_for_each_user(mailauth_user_callback callback, void* data)
{
    return walk(nullptr, callback, data);
}

int mailauth_for_each_user_named(const char* mailname, mailauth_user_callback callback, void* data)
{
    return walk(mailname, callback, data);
}

// Splits at the first '@': "a@b@c" looks up mailname "a" in domain "b@c"; returns 1 for an unknown
// user, -1 for errors or no password, else the callback's result.
int mailauth_check_user(const char* address, mailauth_user_callback callback, void* data)
{
    const char* at = std::strchr(address, '@');
    if (!at || at == address || !at[1]) {
        log_hooks.log(LOG_ERR, msg::invalidAddress, address);
        return -1;
    }
    const std::string mailname(address, static_cast<size_t>(at - address));
    AuthDb db;
    if (db.open(true) != 0)
        return -1;
    AuthStmt query(db);
    // The domain is bound straight from address, after the '@'.
    if (query.prepare(kCheckUser) != 0 || query.bindText(1, msg::labelMailname, mailname.c_str()) != 0 ||
        query.bindText(2, msg::labelDomain, at + 1) != 0)
        return -1;
    const int rc = query.step();
    if (rc == SQLITE_DONE) {
        log_hooks.log(LOG_INFO, msg::noSuchUser, address);
        return 1;
    }
    if (rc != SQLITE_ROW) {
        log_hooks.log(LOG_ERR, msg::userSelectFailed, query.error());
        return -1;
    }
    sqlite3_stmt* row = query.get();
    const char* password = column_text(row, 0);
    const char* encPassword = column_text(row, 1);
    if ((!password || !*password) && !encPassword) {
        log_hooks.log(LOG_INFO, msg::nullPasswords, address);
        return -1;
    }
    const char* handed = nullptr;
    int flags = 0;
    SecretText plain;
    // A password that cannot be decrypted fails the check, where walk would skip the row.
    if (!row_password(address, password, encPassword, sqlite3_column_int(row, 2), sqlite3_column_int(row, 3), &handed,
                      &flags, &plain))
        return -1;
    return callback(address, handed, flags, data);
}
