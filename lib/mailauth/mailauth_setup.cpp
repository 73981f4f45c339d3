// Where passwd.db and its key live, their creation with owners and modes,
// the password cipher around each value, and the SMTP server type that
// decides the layout.
//
// The key is written completely into a new file beside its place and synced
// before it is linked there, so it is absent or whole; owners and modes are
// set through descriptors opened without following links. The Postfix maps'
// folder is shared with other programs and keeps its owner and mode
// whatever the layout says.
#include "mailauth/mailauth.h"

#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mailauth/auth_db.h"
#include "mailauth/mailauth_messages.h"
#include "process/fd_holder.h"
#include "runtime/cipher.h"
#include "runtime/file_util.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/secret.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/user.h"

namespace msg = vantor::mailauth::msg;
using vantor::process::FdHolder;

namespace {

const char* db_path = MAILAUTH_QMAIL_DB;
const char* key_path = MAILAUTH_QMAIL_KEY;

constexpr size_t kKeyLength = 32;

constexpr char kCreateScript[] =
    "BEGIN TRANSACTION;"
    "CREATE TABLE domains (  id     INTEGER PRIMARY KEY AUTOINCREMENT, name   VARCHAR(255) UNIQUE, status INTEGER NOT "
    "NULL DEFAULT 0);"
    "CREATE INDEX domains_name ON domains(name);"
    "CREATE TRIGGER fkd_users_domains_id  BEFORE DELETE ON domains  FOR EACH ROW BEGIN    DELETE FROM users WHERE "
    "dom_id = OLD.id;  END;"
    "CREATE TABLE users(  id           INTEGER PRIMARY KEY AUTOINCREMENT, dom_id       INTEGER NOT NULL, name      "
    "   VARCHAR(255) NOT NULL, userPassword VARCHAR(255), cmusaslsecretPLAIN VARCHAR(255), status INT NOT NULL "
    "DEFAULT 0, UNIQUE(name, dom_id));"
    "CREATE INDEX users_name ON users(name);"
    "CREATE INDEX users_dom_id ON users(dom_id);"
    "CREATE TRIGGER fki_users_domains_id  BEFORE INSERT ON users  FOR EACH ROW BEGIN    SELECT RAISE(ROLLBACK, "
    "'insert on table \"users\" violates foreign key constraint \"fk_domains_id\"')    WHERE (SELECT id FROM domains "
    "WHERE id = NEW.dom_id) IS NULL;  END;"
    "CREATE TRIGGER fku_users_domains_id  BEFORE UPDATE ON users  FOR EACH ROW BEGIN    SELECT RAISE(ROLLBACK, "
    "'update on table \"users\" violates foreign key constraint \"fk_domains_id\"')    WHERE (SELECT id FROM domains "
    "WHERE id = NEW.dom_id) IS NULL;  END;"
    "COMMIT;";

constexpr char kNoFiles[] = "nofiles";
constexpr char kPostfix[] = "postfix";
constexpr char kFeatureKey[] = "$features['SMTP_Server']";

using vantor::HeapText;

// The directory of path as a new text, or null (logged).
HeapText parent_dir(const char* path)
{
    HeapText copy{strdup(path)};
    if (!copy) {
        log_hooks.log(LOG_CRIT, msg::memoryError);
        return nullptr;
    }
    const char* dir = dirname(copy.get());
    HeapText result{dir ? strdup(dir) : nullptr};
    if (!dir)
        log_hooks.log(LOG_CRIT, msg::dirnameFailed, path, std::strerror(errno));
    else if (!result)
        log_hooks.log(LOG_CRIT, msg::memoryError);
    return result;
}

// chown, then chmod, through a descriptor that a link cannot redirect.
int set_owner_mode(const char* path, uid_t uid, gid_t gid, mode_t mode, bool directory)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    FdHolder fd(open(path, flags));
    if (!fd.isOpen() || fchown(fd.get(), uid, gid) != 0) {
        log_hooks.log(LOG_CRIT, msg::chownFailed, path, static_cast<int>(uid), static_cast<int>(gid),
                      std::strerror(errno));
        return -1;
    }
    if (fchmod(fd.get(), mode) != 0) {
        log_hooks.log(LOG_CRIT, msg::chmodFailed, path, static_cast<unsigned>(mode), std::strerror(errno));
        return -1;
    }
    return 0;
}

bool is_shared_map_dir(const char* dir)
{
    struct stat ours;
    struct stat shared;
    return stat(dir, &ours) == 0 && stat(MAILAUTH_SHARED_MAP_DIR, &shared) == 0 && ours.st_dev == shared.st_dev &&
           ours.st_ino == shared.st_ino;
}

// Removes path; a missing file is fine.
void remove_file(const std::string& path)
{
    unlink(path.c_str());
}

// Writes the whole key into a new private file beside path, syncs it and
// only then links it to path: a writer killed half-way leaves no key rather
// than an empty or short one. link() never replaces nor follows whatever
// is at path already. 0, or -1 with errno set.
int write_key_file(const char* path, const unsigned char* key, size_t length)
{
    vantor::TempFile temp(vantor::TempFile::uniqueName, std::string(path) + ".");
    if (!temp.isOpen())
        return -1;
    const bool linked =
        write_all(temp.fd(), key, length) >= 0 && temp.sync() == 0 && temp.close() == 0 && temp.link(path) == 0;
    return linked ? 0 : -1;
}

// The group's id, 0 when there is no such group; -1 when the look-up failed.
long long group_id_or_root(const char* name)
{
    errno = 0;
    const struct group* entry = getgrnam(name);
    if (entry)
        return entry->gr_gid;
    // getgrnam may report a missing entry through any of these.
    if (errno == 0 || errno == ENOENT || errno == ESRCH || errno == EBADF || errno == EPERM)
        return 0;
    log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
    return -1;
}

} // namespace

void mailauth_select_layout(int layout)
{
    if (layout == MAILAUTH_LAYOUT_QMAIL) {
        db_path = MAILAUTH_QMAIL_DB;
        key_path = MAILAUTH_QMAIL_KEY;
    } else if (layout == MAILAUTH_LAYOUT_POSTFIX) {
        db_path = MAILAUTH_POSTFIX_DB;
        key_path = MAILAUTH_POSTFIX_KEY;
    }
}

void mailauth_set_db_path(const char* path)
{
    db_path = path;
}

void mailauth_set_key_path(const char* path)
{
    key_path = path;
}

const char* mailauth_db_path()
{
    return db_path;
}

const char* mailauth_key_path()
{
    return key_path;
}

char* mailauth_key_path_for(const char* path)
{
    HeapText copy{strdup(path)};
    if (!copy)
        return nullptr;
    const char* dir = dirname(copy.get());
    const size_t size = std::strlen(dir) + sizeof "/passwd_db_key";
    char* result = static_cast<char*>(std::malloc(size));
    if (result)
        std::snprintf(result, size, "%s/passwd_db_key", dir);
    return result;
}

int mailauth_cipher_init()
{
    if (password_cipher_init(key_path))
        return 0;
    log_hooks.log(LOG_ERR, msg::cipherInitFailed);
    return -1;
}

void mailauth_cipher_release()
{
    password_cipher_release();
}

char* mailauth_crypt_password(const char* text, int mode, const char* mailname, const char* domain)
{
    const char* at = domain ? "@" : "";
    const char* shownDomain = domain ? domain : "";
    if (!password_cipher_init(key_path)) {
        log_hooks.log(LOG_ERR, msg::cryptInitFailed, mailname, at, shownDomain);
        return nullptr;
    }
    char* result = mode == 1 ? password_encrypt(text) : password_decrypt(text);
    if (!result)
        log_hooks.log(LOG_ERR, msg::cryptFailed, mode == 1 ? msg::encrypt : msg::decrypt, mailname, at, shownDomain);
    password_cipher_release();
    return result;
}

int mailauth_make_parent_dir(const char* path)
{
    HeapText dir = parent_dir(path);
    if (!dir)
        return -1;
    if (!mkdir_p(dir.get())) {
        log_hooks.log(LOG_CRIT, msg::mkdirFailed, dir.get(), std::strerror(errno));
        return -1;
    }
    return 0;
}

int mailauth_recreate_db()
{
    if (mailauth_make_parent_dir(db_path) != 0)
        return -1;
    // A journal left by a writer that died would be rolled back into the new
    // file: it goes with the old database.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        remove_file(std::string(db_path) + suffix);
    // Private until the owners and modes are set: the rows are passwords.
    const mode_t saved = umask(077);
    vantor::mailauth::AuthDb db;
    const int opened = db.open(false, true);
    umask(saved);
    if (opened != 0)
        return -1;
    char* error = nullptr;
    const int rc = sqlite_exec_retry(db.get(), kCreateScript, &error);
    if (rc != SQLITE_OK) {
        if (error)
            log_hooks.log(LOG_ERR, msg::recreateDbFailed, error);
        else
            log_hooks.log(LOG_ERR, msg::recreateDbFailedBare);
    }
    sqlite3_free(error);
    return rc == SQLITE_OK ? 0 : -1;
}

int mailauth_recreate_key()
{
    if (mailauth_make_parent_dir(key_path) != 0)
        return -1;
    remove_file(key_path);
    unsigned char key[kKeyLength];
    const vantor::WipeOnExit wipe_key(key, sizeof key);
    if (password_key_generate(key, sizeof key) != kKeyLength) {
        log_hooks.log(LOG_CRIT, msg::keyGenerateFailed, std::strerror(errno));
        return -1;
    }
    const mode_t saved = umask(077);
    const int rc = write_key_file(key_path, key, sizeof key);
    const int error = errno;
    umask(saved);
    if (rc != 0) {
        log_hooks.log(LOG_ERR, msg::keyCreateFailed, std::strerror(error));
        return -1;
    }
    return 0;
}

int mailauth_set_db_owner(uid_t uid, gid_t gid, mode_t mode, uid_t dirUid, gid_t dirGid, mode_t dirMode)
{
    HeapText dir = parent_dir(db_path);
    if (!dir)
        return -1;
    if (dir.get()[0] != '/' || std::strcmp(dir.get(), "/") == 0) {
        log_hooks.log(LOG_CRIT, msg::invalidDbPath, db_path);
        return -1;
    }
    if (!is_shared_map_dir(dir.get()) && set_owner_mode(dir.get(), dirUid, dirGid, dirMode, true) != 0)
        return -1;
    return set_owner_mode(db_path, uid, gid, mode, false);
}

int mailauth_set_key_owner(uid_t uid, gid_t gid, mode_t mode)
{
    return set_owner_mode(key_path, uid, gid, mode, false);
}

int mailauth_init(int layout)
{
    mailauth_select_layout(layout);
    if (mailauth_recreate_db() != 0 || mailauth_recreate_key() != 0)
        return -1;
    uid_t uid = 0;
    gid_t dbGid = 0;
    gid_t dirGid = 0;
    gid_t keyGid = 0;
    mode_t dbMode = 0600;
    mode_t dirMode = 0750;
    mode_t keyMode = 0400;
    if (layout == MAILAUTH_LAYOUT_QMAIL) {
        const long long group = group_id_or_root(kNoFiles);
        if (group < 0)
            return -1;
        dbGid = dirGid = keyGid = static_cast<gid_t>(group);
        dbMode = 0640;
        keyMode = 0440;
    } else if (layout == MAILAUTH_LAYOUT_POSTFIX) {
        gid_t postfixGid = 0;
        if (get_user_info(kPostfix, &uid, &postfixGid, nullptr) != 0) {
            log_hooks.log(LOG_CRIT, msg::noUserId, kPostfix, msg::noSuchUserEntry);
            return -1;
        }
        dirGid = postfixGid;
        // Owner read, group read and write, as the SMTP server's side expects.
        dbMode = 0460;
        dirMode = 0770;
        keyMode = 0440;
    }
    if (mailauth_set_db_owner(uid, dbGid, dbMode, uid, dirGid, dirMode) != 0)
        return -1;
    return mailauth_set_key_owner(uid, keyGid, keyMode);
}

int mailauth_smtp_server_type()
{
    char command[4096];
    std::snprintf(command, sizeof command, msg::serverCommand, msg::panelRoot);
    // A fixed command line: nothing from outside goes into it.
    FILE* pipe = popen(command, "re");
    if (!pipe) {
        log_hooks.log(LOG_ERR, msg::execFailed, command, std::strerror(errno));
        return -1;
    }
    constexpr size_t keyLength = sizeof kFeatureKey - 1;
    char* line = nullptr;
    size_t capacity = 0;
    int result = -1;
    while (result < 0 && getline(&line, &capacity, pipe) > 0) {
        if (std::strncmp(line, kFeatureKey, keyLength) != 0)
            continue;
        const char* open = std::strpbrk(line + keyLength, "'\"");
        const char* close = open ? std::strpbrk(open + 1, "'\"") : nullptr;
        if (!close) {
            line[std::strcspn(line, "\r\n")] = '\0';
            log_hooks.log(LOG_INFO, msg::unparseable, line);
            continue;
        }
        const char* value = open + 1;
        const size_t length = static_cast<size_t>(close - value);
        if (length == sizeof kPostfix - 1 && strncasecmp(value, kPostfix, length) == 0)
            result = 1;
        else if (length == 5 && strncasecmp(value, "qmail", length) == 0)
            result = 0;
        else
            log_hooks.log(LOG_INFO, msg::unknownServer, static_cast<int>(length), value);
    }
    std::free(line);
    pclose(pipe);
    if (result < 0)
        log_hooks.log(LOG_INFO, msg::serverUndetermined);
    return result;
}
