// Reading handlers.db: the handler list of one queue for one sender and its
// recipients, the search by address, and the creation of an empty database.
// Every value is bound, never spliced into SQL. Failures are logged and give
// -1; a selector that fails only leaves its handlers out of the list.
#include "mailflow/mail_handler.h"

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mailflow/mail_handler_messages.h"
#include "mailflow/sqlite_retry.h"
#include "runtime/log.h"
#include "runtime/mail_user.h"
#include "runtime/user.h"

namespace msg = vantor::mailflow::mh_msg;

namespace {

constexpr char kSchema[] =
    "BEGIN TRANSACTION;CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER, "
    "name VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL, "
    "context VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0, CONSTRAINT uniq_entries_constaraint "
    "PRIMARY KEY (queue, type, name, address));CREATE INDEX idx1 ON handlers(queue, type, enabled, address);"
    "CREATE INDEX idx2 ON handlers(queue, type, enabled, address, priority);"
    "CREATE INDEX idx3 ON handlers(name, queue, type, address);CREATE INDEX idx4 ON handlers(name, queue, type);"
    "COMMIT;";
constexpr char kTuning[] = "PRAGMA temp_store=MEMORY;PRAGMA read_uncommitted=1;PRAGMA cache_size=10000;";
constexpr char kSelect[] =
    "SELECT executable, context, name FROM handlers WHERE queue=? AND type=? AND enabled=? "
    "AND address=? ORDER BY priority DESC";
constexpr char kQueuesInUse[] = "SELECT DISTINCT queue FROM handlers WHERE enabled=1";
constexpr char kDataVersion[] = "PRAGMA data_version";
constexpr char kFindLike[] =
    "SELECT priority, type, queue, name, address, executable, context, enabled FROM "
    "handlers WHERE address LIKE '%' || ? || '%'";
constexpr char kFindExact[] =
    "SELECT priority, type, queue, name, address, executable, context, enabled FROM "
    "handlers WHERE address = ?";
constexpr mode_t kDbMode = 0640;

struct statement {
    sqlite3_stmt* stmt = nullptr;
    ~statement() { sqlite3_finalize(stmt); }
};

// The caller's connection, or one opened for this call and closed with it.
class connection {
public:
    explicit connection(sqlite3* given) : db_(given) {}
    ~connection()
    {
        if (owned_)
            sqlite_close_retry(owned_);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool open()
    {
        if (db_)
            return true;
        if (sqlite_open_readonly(mh_db_path(), &owned_) < 0)
            return false;
        db_ = owned_;
        return true;
    }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_;
    sqlite3* owned_ = nullptr;
};

bool prepare(sqlite3* db, const char* sql, statement& st, const char** tail = nullptr)
{
    if (sqlite_prepare_retry(db, sql, &st.stmt, tail) == SQLITE_OK)
        return true;
    log_hooks.log(LOG_ERR, msg::prepareFailed, sql, sqlite3_errmsg(db));
    return false;
}

// The tuning only speeds reading up, so a step that fails is logged and the
// build goes on.
int tune(sqlite3* db)
{
    for (const char* sql = kTuning; *sql;) {
        statement st;
        if (!prepare(db, sql, st, &sql))
            return -1;
        if (!st.stmt)
            break;
        if (sqlite_step_retry(st.stmt) != SQLITE_DONE)
            log_hooks.log(LOG_ERR, msg::tuneFailed, sqlite3_errmsg(db));
    }
    return 0;
}

// handlers.db as the process last read it. The milter looks at it for every
// message, on a thread of each SMTP connection, and opening the file,
// reading its schema and preparing the statements each time cost more than
// the look itself. The one connection is kept while the path names the same
// unchanged file (device, inode, size, times), and the queues in use while
// SQLite's data_version also says that nobody committed since: a change to
// the file counts from the next look on. The threads take turns (db_lock);
// every statement is reset after use, so no lock on the file is held between
// looks. A connection must not cross a fork (its file locks stay with the
// parent): a child opens its own.
class cached_db {
public:
    cached_db() = default;
    cached_db(const cached_db&) = delete;
    cached_db& operator=(const cached_db&) = delete;

    // The open and tuned connection to path; null when it cannot be opened,
    // after the open's message when report is set.
    sqlite3* get(const char* path, bool report)
    {
        struct stat now;
        const bool seen = stat(path, &now) == 0;
        if (db_ && (owner_ != getpid() || !seen || !same_file(now) || path_ != path))
            close();
        if (db_)
            return db_;
        if ((report ? sqlite_open_readonly(path, &db_) : sqlite_try_open_readonly(path, &db_)) < 0)
            return nullptr;
        owner_ = getpid();
        if (tune(db_) < 0) {
            close();
            return nullptr;
        }
        path_ = path;
        // A file that was not there a moment ago is opened again next time.
        file_ = {};
        if (seen)
            file_ = now;
        return db_;
    }

    bool is(const sqlite3* db) const { return db && db == db_ && owner_ == getpid(); }

    // The handler selection prepared on the connection; null after the
    // message when it cannot be prepared.
    sqlite3_stmt* select()
    {
        if (!select_ && !prepare_once(select_, kSelect))
            log_hooks.log(LOG_ERR, msg::prepareFailed, kSelect, sqlite3_errmsg(db_));
        return select_;
    }

    // The queues with an enabled handler as bits, or -1; nothing logged.
    int queues_in_use(const char* path)
    {
        sqlite3_int64 version = -1;
        if (!get(path, false) || !read_version(&version)) {
            close();
            return -1;
        }
        if (queues_ < 0 || version != queues_version_) {
            // Read after the version: a commit in between is seen at the
            // next look.
            queues_ = read_queues();
            queues_version_ = version;
        }
        const int queues = queues_;
        if (queues < 0)
            close();
        return queues;
    }

    void close()
    {
        // In a child the handles are the parent's: forgotten, not closed.
        if (db_ && owner_ == getpid()) {
            for (sqlite3_stmt* stmt : {select_, version_, queues_stmt_})
                sqlite3_finalize(stmt);
            sqlite_close_retry(db_);
        }
        db_ = nullptr;
        select_ = version_ = queues_stmt_ = nullptr;
        queues_ = -1;
    }

private:
    bool same_file(const struct stat& now) const
    {
        const auto same_time = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return now.st_dev == file_.st_dev && now.st_ino == file_.st_ino && now.st_size == file_.st_size &&
               same_time(now.st_mtim, file_.st_mtim) && same_time(now.st_ctim, file_.st_ctim);
    }

    bool prepare_once(sqlite3_stmt*& stmt, const char* sql)
    {
        if (!stmt && sqlite_prepare_retry(db_, sql, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        return stmt != nullptr;
    }

    bool read_version(sqlite3_int64* version)
    {
        if (!prepare_once(version_, kDataVersion))
            return false;
        const bool read = sqlite_step_retry(version_) == SQLITE_ROW;
        if (read)
            *version = sqlite3_column_int64(version_, 0);
        sqlite3_reset(version_);
        return read;
    }

    int read_queues()
    {
        if (!prepare_once(queues_stmt_, kQueuesInUse))
            return -1;
        int queues = 0;
        int rc;
        while ((rc = sqlite_step_retry(queues_stmt_)) == SQLITE_ROW) {
            const int queue = sqlite3_column_int(queues_stmt_, 0);
            if (queue >= 0 && queue < MH_QUEUE_UNKNOWN)
                queues |= 1 << queue;
        }
        sqlite3_reset(queues_stmt_);
        return rc == SQLITE_DONE ? queues : -1;
    }

    sqlite3* db_ = nullptr;
    pid_t owner_ = 0;
    std::string path_;
    struct stat file_ {};
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* version_ = nullptr;
    sqlite3_stmt* queues_stmt_ = nullptr;
    sqlite3_int64 queues_version_ = -1;
    int queues_ = -1;
};

std::mutex db_lock;
// Guarded by db_lock. Never destroyed: the milter's connection threads may
// still look while the process exits.
cached_db& shared_db = *new cached_db;

char* column(sqlite3_stmt* stmt, int index)
{
    return const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(stmt, index)));
}

// The text after the first '@', or the whole text.
const char* after_at(const char* address)
{
    const char* at = std::strchr(address, '@');
    return at ? at + 1 : address;
}

// The domain is what follows the last '@': the callers pass canonical
// addresses, whose quoted local part may hold an '@' of its own.
const char* domain_or_default(const char* address)
{
    const char* at = std::strrchr(address, '@');
    return at ? at + 1 : MH_DEFAULT_DOMAIN;
}

int select_for(sqlite3* db, mh_handler_list_t* list, int queue, int type, const char* address)
{
    mh_handler_t key;
    mh_handler_init(&key);
    key.queue = queue;
    key.type = type;
    key.enabled = true;
    key.address = const_cast<char*>(address);
    return mh_select_handlers(db, list, &key);
}

// The recipients of a handler vector, counted no further than limit. The
// entries before the sender are not read: the milter leaves them null.
size_t recipients_within(const char* const* argv, size_t limit)
{
    if (!argv[MH_ARGV_SENDER])
        return 0;
    size_t count = 0;
    while (count < limit && argv[MH_ARGV_RECIPIENTS + count])
        ++count;
    return count;
}

// Selects with the address that pick gives for each recipient, once per
// address: a row selected twice would be in the list twice, and each entry
// runs for every recipient the row applies to, so forty recipients of one
// domain would make 1,600 runs of its handlers. The selection is made at the
// last recipient that gives the address, so the list still runs the last
// recipient's handlers first.
template <typename Pick>
int select_per_recipient(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue, int type, Pick pick)
{
    const size_t count = recipients_within(argv, MH_MAX_RECIPIENTS);
    const char* const* recipients = argv + MH_ARGV_RECIPIENTS;
    std::vector<bool> selected;
    try {
        selected.resize(count);
        std::unordered_set<std::string_view> seen;
        seen.reserve(count);
        for (size_t i = count; i-- > 0;)
            selected[i] = seen.insert(pick(recipients[i])).second;
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(ENOMEM));
        return -1;
    }
    for (size_t i = 0; i < count; ++i)
        if (selected[i] && select_for(db, list, queue, type, pick(recipients[i])) < 0)
            return -1;
    return 0;
}

int reported(int rc, const char* message)
{
    if (rc < 0)
        log_hooks.log(LOG_ERR, "%s", message);
    return rc;
}

} // namespace

int mh_select_handlers(sqlite3* db, mh_handler_list_t* list, const mh_handler_t* key)
{
    mh_handler_t row = *key;
    row.priority = 0;
    if (key->type == MH_TYPE_GLOBAL) {
        if (!key->address)
            row.address = const_cast<char*>(MH_ADDRESS_ALL);
        else if (std::strcmp(key->address, MH_ADDRESS_ALL) != 0 &&
                 std::strcmp(key->address, MH_ADDRESS_ALL_RECIPIENTS) != 0) {
            log_hooks.log(LOG_ERR, msg::badGlobalAddress, key->address, MH_ADDRESS_ALL, MH_ADDRESS_ALL_RECIPIENTS);
            return -1;
        }
    }
    // The thread's kept connection has the statement prepared; it is reset
    // and its address unbound whichever way this ends.
    connection conn(db);
    statement own;
    sqlite3_stmt* stmt = nullptr;
    if (shared_db.is(db)) // the caller holds db_lock
        stmt = shared_db.select();
    else if (conn.open() && prepare(conn.get(), kSelect, own))
        stmt = own.stmt;
    if (!stmt)
        return -1;
    const struct reset_after {
        sqlite3_stmt* stmt;
        ~reset_after()
        {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    } reset{stmt};

    // The whole address, however long: a shortened one could select the
    // handlers of another address, or miss those of its own.
    const char* unbound = nullptr;
    if (sqlite3_bind_int(stmt, 1, row.queue) != SQLITE_OK)
        unbound = "queue";
    else if (sqlite3_bind_int(stmt, 2, row.type) != SQLITE_OK)
        unbound = "type";
    else if (sqlite3_bind_int(stmt, 3, row.enabled ? 1 : 0) != SQLITE_OK)
        unbound = "enabled";
    else if (sqlite3_bind_text(stmt, 4, row.address, -1, SQLITE_STATIC) != SQLITE_OK)
        unbound = "address";
    if (unbound) {
        log_hooks.log(LOG_ERR, msg::bindFailed, unbound, sqlite3_errmsg(conn.get()));
        return -1;
    }

    int rc;
    while ((rc = sqlite_step_retry(stmt)) == SQLITE_ROW) {
        row.executable = column(stmt, 0);
        row.context = column(stmt, 1);
        row.name = column(stmt, 2);
        if (mh_handler_list_add_clone(list, &row) < 0) {
            log_hooks.log(LOG_ERR, msg::cloneFailed);
            log_hooks.log(LOG_ERR, msg::saveFailed);
            return -1;
        }
    }
    if (rc != SQLITE_DONE) {
        log_hooks.log(LOG_ERR, msg::stepFailed, sqlite3_errmsg(conn.get()));
        return -1;
    }
    return 0;
}

int mh_select_global_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue)
{
    (void)argv;
    const int rc = select_for(db, list, queue, MH_TYPE_GLOBAL, MH_ADDRESS_ALL) < 0
                       ? -1
                       : select_for(db, list, queue, MH_TYPE_GLOBAL, MH_ADDRESS_ALL_RECIPIENTS);
    return reported(rc, msg::globalFailed);
}

int mh_select_recipient_domain_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue)
{
    return reported(select_per_recipient(db, list, argv, queue, MH_TYPE_RECIPIENT_DOMAIN, domain_or_default),
                    msg::recipientDomainFailed);
}

int mh_select_sender_domain_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue)
{
    return reported(select_for(db, list, queue, MH_TYPE_SENDER_DOMAIN, domain_or_default(argv[MH_ARGV_SENDER])),
                    msg::senderDomainFailed);
}

int mh_select_recipient_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue)
{
    return reported(
        select_per_recipient(db, list, argv, queue, MH_TYPE_RECIPIENT, [](const char* rcpt) { return rcpt; }),
        msg::recipientFailed);
}

int mh_select_sender_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue)
{
    return reported(select_for(db, list, queue, MH_TYPE_SENDER, argv[MH_ARGV_SENDER]), msg::senderFailed);
}

int mh_queues_with_handlers()
{
    const std::lock_guard<std::mutex> hold(db_lock);
    return shared_db.queues_in_use(mh_db_path());
}

int mh_get_handlers_list(mh_handler_list_t* list, const char* const* argv, int queue)
{
    using selector = int (*)(sqlite3*, mh_handler_list_t*, const char* const*, int);
    // Each selection lands at the list head, so the list runs the last
    // selector's handlers first.
    static constexpr selector kQueuedOrder[] = {mh_select_recipient_domain_handlers, mh_select_sender_domain_handlers,
                                                mh_select_recipient_handlers, mh_select_sender_handlers,
                                                mh_select_global_handlers};
    static constexpr selector kDefaultOrder[] = {mh_select_global_handlers, mh_select_recipient_domain_handlers,
                                                 mh_select_sender_domain_handlers, mh_select_recipient_handlers,
                                                 mh_select_sender_handlers};
    // A recipient the selectors leave out would be delivered to without its
    // handlers: no list, and the caller does not send the message.
    if (recipients_within(argv, MH_MAX_RECIPIENTS + 1) > static_cast<size_t>(MH_MAX_RECIPIENTS)) {
        log_hooks.log(LOG_ERR, msg::recipientsBeyondSelection, MH_MAX_RECIPIENTS);
        return -1;
    }
    const std::lock_guard<std::mutex> hold(db_lock);
    sqlite3* db = shared_db.get(mh_db_path(), true);
    if (!db)
        return -1;
    const bool queued = queue == MH_QUEUE_BEFORE_QUEUE || queue == MH_QUEUE_BEFORE_LOCAL;
    for (selector select : queued ? kQueuedOrder : kDefaultOrder)
        select(db, list, argv, queue);
    return 0;
}

int mh_find_handlers_by_address(sqlite3* db, mh_handler_list_t* list, const char* text, int exact)
{
    const char* wanted = exact ? text : after_at(text);
    connection conn(db);
    statement st;
    if (!conn.open() || !prepare(conn.get(), exact ? kFindExact : kFindLike, st))
        return -1;
    if (sqlite3_bind_text(st.stmt, 1, wanted, -1, SQLITE_STATIC) != SQLITE_OK) {
        log_hooks.log(LOG_ERR, msg::findFailed, sqlite3_errmsg(conn.get()));
        return -1;
    }
    int rc;
    while ((rc = sqlite_step_retry(st.stmt)) == SQLITE_ROW) {
        // LIKE also matches inside longer names (and takes '_' as a wildcard).
        const char* address = column(st.stmt, 4);
        if (!address || std::strcmp(after_at(address), after_at(wanted)) != 0)
            continue;
        const mh_handler_t found{sqlite3_column_int(st.stmt, 0),
                                 sqlite3_column_int(st.stmt, 1),
                                 sqlite3_column_int(st.stmt, 2),
                                 column(st.stmt, 3),
                                 const_cast<char*>(address),
                                 column(st.stmt, 5),
                                 column(st.stmt, 6),
                                 0,
                                 sqlite3_column_int(st.stmt, 7) != 0};
        if (mh_handler_list_add_clone(list, &found) < 0)
            return -1;
    }
    if (rc != SQLITE_DONE) {
        log_hooks.log(LOG_ERR, msg::findFailed, sqlite3_errmsg(conn.get()));
        return -1;
    }
    return 0;
}

int mh_find_handlers_by_domain(sqlite3* db, mh_handler_list_t* list, const char* address)
{
    return mh_find_handlers_by_address(db, list, address, 0);
}

int mh_db_create(const char* path)
{
    if (sqlite_db_create_dir(path, msg::handlersLabel) < 0) {
        log_hooks.log(LOG_CRIT, msg::createDirFailed, path, std::strerror(errno));
        return -1;
    }
    return sqlite_db_recreate(path, kSchema, msg::handlersLabel);
}

int mh_db_init(const char* path)
{
    if (mh_db_create(path) < 0)
        return -1;
    if (mh_db_set_permissions(path) < 0) {
        unlink(path);
        return -1;
    }
    return 0;
}

int mh_db_set_permissions(const char* path)
{
    errno = 0;
    const struct group* group = get_group(vantor::mailGroup);
    if (!group) {
        log_hooks.log(LOG_CRIT, msg::groupFailed, std::strerror(errno));
        return -1;
    }
    if (chown(path, 0, group->gr_gid) < 0) {
        log_hooks.log(LOG_CRIT, msg::ownerFailed, path, std::strerror(errno));
        return -1;
    }
    if (chmod(path, kDbMode) < 0) {
        log_hooks.log(LOG_CRIT, msg::modeFailed, path, std::strerror(errno));
        return -1;
    }
    return 0;
}
