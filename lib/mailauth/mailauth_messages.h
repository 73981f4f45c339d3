// The texts that the mail authentication library logs, in one place so that
// code and tests agree on every byte. Most are printf formats; the level
// each is logged at follows it where it is not 3.
#pragma once

namespace vantor::mailauth::msg {

// Connections and statements.
inline constexpr char openFailed[] = "Unable to open database %s: %s";
// Takes the same two strings as openFailed, so a failure to open for reading logs apart from one
// to open for writing.
inline constexpr char openReadonlyFailed[] = "Unable to open database(readonly) %s: %s";
// Has no conversion, so it is logged without arguments.
inline constexpr char noDbHandle[] = "general DB errror";
inline constexpr char prepareFailed[] = "Unable to prepare SQL statement for query '%s': %s";
// Parameter label, value, query, SQLite's text.
inline constexpr char bindFailed[] = "Unable to bind parameter %s '%s' to  SQL statement for query '%s': %s";
// Label passed to bindText for a domain name: find_domain, mailauth_domain_id, mailauth_get_user,
// mailauth_check_user and the last parameter of change_domain.
inline constexpr char labelDomain[] = "domain name";
// Only change_domain binds with this, for the target name of mailauth_rename_domain.
inline constexpr char labelNewDomain[] = "new domain name";
// Label for the mailname in walk, remove_or_rename, mailauth_store_user, mailauth_get_user and
// mailauth_check_user.
inline constexpr char labelMailname[] = "mail name";
// Used only when remove_or_rename renames; it labels the first parameter there.
inline constexpr char labelNewMailname[] = "new mail name";
// mailauth_store_user binds both stored forms, encrypted by this library or given by the caller as
// is, under this one label.
inline constexpr char labelPassword[] = "password";
inline constexpr char labelStatus[] = "status";
// Label for the integer id that bindInt binds, not for a text value.
inline constexpr char labelDomainId[] = "domain id";

// Executing (with the name concerned and SQLite's text where there are two).
inline constexpr char statusFailed[] = "Unable to execute the mail domain authorization status change query: %s: %s";
// Takes only SQLite's text; find_domain and mailauth_get_user log it when stepping the domain
// query fails.
inline constexpr char domainSelectFailed[] = "Unable to execute the domain selection query: %s";
inline constexpr char domainInsertFailed[] = "Unable to execute the mail domain authentication registration query: %s";
// mailauth_store_user logs this for a failed BEGIN, insert or COMMIT alike, always with
// mailname@domain first.
inline constexpr char storeFailed[] = "Unable to execute the mail authorization registration query: %s: %s";
inline constexpr char removeFailed[] = "Unable to execute the mail authorization removal query: %s: %s";
inline constexpr char renameFailed[] = "Unable to execute the mail authorization renaming query: %s: %s";
// Gets the old domain name, since change_domain binds and logs oldDomain as its domain.
inline constexpr char domainRenameFailed[] =
    "Unable to execute the mail domain authorization name change query: %s: %s";
inline constexpr char domainRemoveFailed[] = "Unable to execute the domain mail authorization removal query: %s: %s";
// Logged by walk, mailauth_get_user and mailauth_check_user with SQLite's text only.
inline constexpr char userSelectFailed[] = "Unable to execute the user selection query: %s";

// Users and domains.
inline constexpr char noSuchDomain[] = "No such domain '%s' in the mail authentication DB";
// mailauth_copy_user logs this with no argument when reading the source user fails.
inline constexpr char usersListFailed[] = "Unable to get users list from MTA password database";
// Takes strerror(errno); mailauth_get_user logs it when copying a column fails.
inline constexpr char systemError[] = "System error: %s";
// walk logs this for a row whose joined address is null or empty and goes on with the next row.
inline constexpr char emptyAddress[] = "NULL or empty mail address stored in the database, skipped"; // 4
// Takes the address; walk and mailauth_get_user log it at LOG_INFO and skip the row.
inline constexpr char emptyPasswords[] =
    "empty password properties (both plain and encrypted) for user %s, skipped";                       // 6
// row_password logs this at LOG_WARNING when the plain column cannot be decrypted.
inline constexpr char undecryptable[] = "The stored password of user %s cannot be decrypted, skipped"; // 4
// mailauth_check_user rejects an address with no '@', nothing before the first '@' or nothing
// after it.
inline constexpr char invalidAddress[] = "Invalid mail address '%s'";
// mailauth_check_user logs this at LOG_INFO and then returns -1, where walk only skips.
inline constexpr char nullPasswords[] = "NULL password fields (both plain and encrypted) for user %s, skipped"; // 6
// mailauth_check_user returns 1 after this, without calling the callback.
inline constexpr char noSuchUser[] = "No such user '%s' in mail authorization database";                        // 6

// The cipher.
inline constexpr char cipherInitFailed[] = "Failed to initialize password cipher context";
// The three %s are mailname, then "@" and the domain, or two empty strings when the domain is
// null: walk passes "a@b" with no domain and logs 'a@b'.
inline constexpr char cryptInitFailed[] = "Failed to initialize password cipher context (for mail address '%s%s%s')";
// The first %s takes encrypt or decrypt below, by the mode given to mailauth_crypt_password.
inline constexpr char cryptFailed[] = "Failed to %s password for mail address '%s%s%s'";
inline constexpr char encrypt[] = "encrypt";
inline constexpr char decrypt[] = "decrypt";

// Creating the database and the key (LOG_CRIT unless said).
inline constexpr char mkdirFailed[] = "recursive mkdir(%s) failed: %s";
inline constexpr char dirnameFailed[] = "dirname(%s) failed: %s";
inline constexpr char memoryError[] = "Memory allocation error";
inline constexpr char chownFailed[] = "chown(\"%s\", %d, %d) failed: %s";
inline constexpr char chmodFailed[] = "chmod(\"%s\", %04o) failed: %s";
inline constexpr char recreateDbFailed[] = "Unable to re-create Mail Authentication Database: %s"; // 3
inline constexpr char recreateDbFailedBare[] = "Unable to re-create Mail Authentication Database"; // 3
inline constexpr char keyGenerateFailed[] =
    "Unable to generate new Mail Authentication Password Encryption Key data: %s";
inline constexpr char keyCreateFailed[] = "Unable to re-create Mail Authentication Password Encryption Key: %s"; // 3
inline constexpr char noUserId[] = "Unable to get user id for \"%s\": %s";
inline constexpr char noSuchUserEntry[] = "no such user";
inline constexpr char invalidDbPath[] = "Invalid mail authentication DB path %s";

// The SMTP server type.
inline constexpr char serverCommand[] = "%s/admin/sbin/ortix-server --features";
inline constexpr char panelRoot[] = "/opt/vnt";
inline constexpr char execFailed[] = "unable to execute %s: %s";
inline constexpr char unparseable[] = "Unparseable line \"%s\", skipped";         // 6
inline constexpr char unknownServer[] = "Unknown server style \"%.*s\", skipped"; // 6
inline constexpr char serverUndetermined[] =
    "Unable to determine mail server type from ``ortix-server --features''"; // 6

// Domain aliases and mail aliases.
inline constexpr char setFailed[] = "Unable to set password for mailname %s@%s";
inline constexpr char domainAliasesFailed[] = "Unable to get domain aliases for domain %s";
inline constexpr char removeMailnameFailed[] = "Unable to remove mailname %s@%s";
inline constexpr char removeFromAliasesFailed[] = "Unable to remove mailname from domain aliases";
inline constexpr char forDomainFailed[] = "Unable to %s for domain %s";
inline constexpr char aliasesFailed[] = "Unable to get aliases for domain %s";
inline constexpr char forAliasFailed[] = "Unable to %s for domain alias %s";
inline constexpr char removeDomainFailed[] = "Unable to remove domain %s from auth database";
inline constexpr char domainByAliasFailed[] = "Unable to get domain by domain alias %s";
inline constexpr char mailnamesFailed[] = "Unable to get mailnames from domain %s";
inline constexpr char mailnameAliasesFailed[] = "Unable to get aliases for mailname %s@%s";
inline constexpr char removeMailAliasFailed[] = "Unable to remove mail alias %s@%s";
inline constexpr char mailAliasesFailed[] = "Unable to get mail aliases for %s@%s";
inline constexpr char cloneFailed[] = "Unable to clone auth record for %s@%s";

} // namespace vantor::mailauth::msg
