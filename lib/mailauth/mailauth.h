// The mail authentication database passwd.db: the domains and mailbox names
// that may authenticate to the SMTP server, each with a password and a
// disabled flag, and the key file that encrypts the passwords this library
// stores. Every operation opens its own SQLite connection and closes it
// again; names are lower-cased by SQL. Functions return 0 for success and
// -1 for failure unless said, and log every failure through the log hooks.
#pragma once

#include <sys/types.h>

#include "runtime/sqlite_db.h"

struct sqlite3;

// The flags word; only its low byte is used.
inline constexpr int MAILAUTH_ENCRYPTED = 1; // the password is handed over encrypted
inline constexpr int MAILAUTH_USER_DISABLED = 2;
inline constexpr int MAILAUTH_DOMAIN_DISABLED = 4;
inline constexpr int MAILAUTH_NO_CREATE = 8; // domain look-up only: never create

// The two places the database and its key live in.
inline constexpr int MAILAUTH_LAYOUT_QMAIL = 0;
inline constexpr int MAILAUTH_LAYOUT_POSTFIX = 1;
inline constexpr char MAILAUTH_QMAIL_DB[] = "/var/lib/vantor/mail/auth/passwd.db";
inline constexpr char MAILAUTH_QMAIL_KEY[] = "/var/lib/vantor/mail/auth/passwd_db_key";
inline constexpr char MAILAUTH_POSTFIX_DB[] = "/var/spool/postfix/vantor/passwd.db";
inline constexpr char MAILAUTH_POSTFIX_KEY[] = "/var/spool/postfix/vantor/passwd_db_key";
// The folder of the Postfix maps, which other programs share: its owner and
// mode are never changed here.
inline constexpr char MAILAUTH_SHARED_MAP_DIR[] = "/var/spool/postfix/vantor";

// A busy database is retried for at most this long per statement.
inline constexpr int MAILAUTH_BUSY_LIMIT_MS = SQLITE_BUSY_LIMIT_MS;

struct mailauth_record {
    char* name;     // owned by the caller
    char* password; // owned by the caller
    int flags;
};

// address ("mailname@domain"), password, flags byte, data; a result of 0 or
// less stops a walk.
using mailauth_user_callback = int (*)(const char* address, const char* password, int flags, void* data);

// Paths. The texts are referenced, not copied.
void mailauth_select_layout(int layout);
void mailauth_set_db_path(const char* path);
void mailauth_set_key_path(const char* path);
const char* mailauth_db_path();
const char* mailauth_key_path();
// The directory of path followed by "/passwd_db_key" (free with free()), or
// null.
char* mailauth_key_path_for(const char* path);

// The password cipher with the key file, and its release.
int mailauth_cipher_init();
void mailauth_cipher_release();
// mode 1 encrypts, any other mode decrypts; mailname and domain (may be null)
// name the address in the messages. A new text, or null.
char* mailauth_crypt_password(const char* text, int mode, const char* mailname, const char* domain);

// Creation.
int mailauth_init(int layout);
int mailauth_recreate_db();
int mailauth_recreate_key();
int mailauth_make_parent_dir(const char* path);
int mailauth_set_db_owner(uid_t uid, gid_t gid, mode_t mode, uid_t dirUid, gid_t dirGid, mode_t dirMode);
int mailauth_set_key_owner(uid_t uid, gid_t gid, mode_t mode);
// 1 Postfix, 0 qmail, -1 not determined: from "ortix-server --features".
int mailauth_smtp_server_type();

// The domain's id on an open connection, creating the domain (disabled when
// the low byte of flags is not 0) unless MAILAUTH_NO_CREATE; -1 when absent
// with that flag, or on error.
long long mailauth_domain_id(const char* domain, sqlite3* db, int flags);

// Users.
int mailauth_store_user(const char* mailname, const char* domain, const char* password, int flags);
int mailauth_set_password(const char* mailname, const char* domain, const char* password, int flags);
int mailauth_set_or_remove_user(const char* mailname, const char* domain, const char* password, int flags);
// 0 also when the domain is not there (nothing to remove); a failed look-up
// is -1, and the domain is never created.
int mailauth_remove_user(const char* mailname, const char* domain);
int mailauth_rename_user(const char* oldMailname, const char* newMailname, const char* domain);
int mailauth_copy_user(const char* mailname, const char* domain, const char* newMailname, const char* newDomain);
// 1 found (record filled; its texts belong to the caller), 0 domain or user
// not found, -1 error.
int mailauth_get_user(mailauth_record* record, const char* mailname, const char* domain);

// Domains.
int mailauth_set_domain_status(const char* domain, int status);
int mailauth_disable_domain(const char* domain);
int mailauth_enable_domain(const char* domain);
int mailauth_rename_domain(const char* oldDomain, const char* newDomain);
int mailauth_remove_domain(const char* domain);

// Walks: the last callback result, 1 when no user reached the callback, -1
// on error. Passwords this library encrypted reach the callback decrypted;
// one that cannot be decrypted is skipped.
int mailauth_for_each_user(mailauth_user_callback callback, void* data);
int mailauth_for_each_user_named(const char* mailname, mailauth_user_callback callback, void* data);
// The one user of address: the callback's result, 1 when there is no such
// user, -1 on error.
int mailauth_check_user(const char* address, mailauth_user_callback callback, void* data);
