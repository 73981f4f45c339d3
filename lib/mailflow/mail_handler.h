// Mail handlers: the executables registered in handlers.db for one point of the
// mail flow are selected, run one after another on a spooled message, and
// their verdicts combined. Everything reports through the log hooks and a
// return code; nothing throws and nothing ends the process.
#pragma once

#include <chrono>
#include <cstddef>

struct sqlite3;

inline constexpr char MH_DB_PATH[] = "/var/lib/vantor/mail/handlers/handlers.db";

// The point in the mail flow (column queue).
enum mh_queue : int {
    MH_QUEUE_BEFORE_DATA = 0,
    MH_QUEUE_BEFORE_QUEUE = 1,
    MH_QUEUE_BEFORE_LOCAL = 2,
    MH_QUEUE_BEFORE_REMOTE = 3,
    MH_QUEUE_BEFORE_SENDMAIL = 4,
    MH_QUEUE_UNKNOWN = 5,
};

// What a handler's address selects (column type).
enum MH_TYPE : int {
    MH_TYPE_SENDER = 0,
    MH_TYPE_RECIPIENT = 1,
    MH_TYPE_SENDER_DOMAIN = 2,
    MH_TYPE_RECIPIENT_DOMAIN = 3,
    MH_TYPE_GLOBAL = 4, // address "all" (per recipient) or "all-recipients" (once)
    MH_TYPE_UNKNOWN = 5,
};

// The verdict of one run. LOG and UNKNOWN have no status word; UNKNOWN is the
// value of a fresh result.
enum mh_status : int {
    MH_STATUS_PASS = 0,
    MH_STATUS_STOP = 1,
    MH_STATUS_DEFER = 2,
    MH_STATUS_REJECT = 3,
    MH_STATUS_LOG = 4,
    MH_STATUS_SKIP = 5,
    MH_STATUS_UNKNOWN = 6,
    MH_STATUS_ERROR = 255,
};

// What the runner functions return; a list run ends at the first STOP,
// REJECT, DEFER or TEMPFAIL. The functions return int because mh_run_queue
// and mh_get_handlers_list also return -1.
enum mh_run_result : int {
    MH_RESULT_CONTINUE = 0,
    MH_RESULT_STOP = 1,
    MH_RESULT_REJECT = 31,
    MH_RESULT_DEFER = 61,
    MH_RESULT_ERROR = 81,
    // Not a handler's verdict: the handler could not run because of this
    // message (its argument vector is more than the kernel takes, or the
    // message file was swapped for a link, a FIFO or another user's file).
    // Counted as an error, the message would pass unseen by the handler; it
    // is deferred instead (the value is EX_TEMPFAIL's).
    MH_RESULT_TEMPFAIL = 75,
};

// The handler argument vector that callers build, and that each handler
// gets in its own form: [unused, unused, sender, recipient ..., null]. The
// runner never reads the first two entries (the sendmail wrapper fills them,
// the milter leaves them null) and puts the handler's executable and context
// there in a handler's own vector.
inline constexpr int MH_ARGV_SENDER = 2;
inline constexpr int MH_ARGV_RECIPIENTS = 3;
// The selectors read no entry at this index or beyond. A vector that holds
// one gets no handler list at all (mh_get_handlers_list fails), so a
// recipient is never delivered to without the handlers registered for it;
// callers take no more recipients than MH_MAX_RECIPIENTS.
inline constexpr int MH_ARGV_LIMIT = 16384;
inline constexpr int MH_MAX_RECIPIENTS = MH_ARGV_LIMIT - MH_ARGV_RECIPIENTS;

inline constexpr char MH_ADDRESS_ALL[] = "all";
inline constexpr char MH_ADDRESS_ALL_RECIPIENTS[] = "all-recipients";
// The domain of an address without '@'.
inline constexpr char MH_DEFAULT_DOMAIN[] = "localhost.localdomain";

// Name tables: an unknown name gives the sentinel (MH_TYPE_UNKNOWN,
// MH_QUEUE_UNKNOWN, MH_STATUS_ERROR); a value out of range gives "unknown"
// (types, queues) or "ERROR" (statuses).
int mh_type_by_name(const char* name);
const char* mh_type_name(int type);
int mh_queue_by_name(const char* name);
const char* mh_queue_name(int queue);
int mh_status_by_name(const char* name);
const char* mh_status_name(int status);

// One row of handlers; the record owns its four strings.
struct mh_handler_t {
    int priority;
    int type;
    int queue;
    char* name;
    char* address;
    char* executable;
    char* context;
    unsigned char spare; // kept for the panel's record layout; never read
    bool enabled;
};

void mh_handler_init(mh_handler_t* handler);
// Copies every field, the strings with strdup; 0, or -1 with dst left empty.
int mh_handler_clone(mh_handler_t* dst, const mh_handler_t* src);
// Frees the strings and re-initialises the record.
void mh_handler_destroy(mh_handler_t* handler);
// mh_handler_destroy and free() of a heap record.
void mh_handler_free(mh_handler_t* handler);

struct mh_handler_node_t {
    mh_handler_t handler;
    mh_handler_node_t* next;
    mh_handler_node_t** prev_next; // address of the previous node's next field
};

// Nodes are inserted at the head, so a list runs in the reverse order of
// insertion.
struct mh_handler_list_t {
    mh_handler_node_t* head;
};

void mh_handler_list_init(mh_handler_list_t* list);
// 0, or -1 after "System error: %s" when memory runs out.
int mh_handler_list_add_clone(mh_handler_list_t* list, const mh_handler_t* handler);
void mh_handler_list_free(mh_handler_list_t* list);

// The result of one run.
struct mh_result_t {
    int status; // mh_status
    char* name; // the handler's name
    char* data; // the text after the handler's last "DATA", or null
};

// status UNKNOWN, no strings; null when memory runs out.
mh_result_t* mh_result_new();
void mh_result_free(mh_result_t* result);

struct mh_result_node_t {
    mh_result_t* result;
    mh_result_node_t* next;
};

// The results of a queue run in run order; the caller owns and frees it.
struct mh_result_queue_t {
    mh_result_node_t* first;
    mh_result_node_t** last; // address of the last next field
};

void mh_result_queue_init(mh_result_queue_t* queue);
// Takes ownership of result when it returns 0; -1 when memory runs out.
int mh_result_queue_append(mh_result_queue_t* queue, mh_result_t* result);
void mh_result_queue_free(mh_result_queue_t* queue);

// How long one handler run may take, in seconds, from its start to its end:
// past it the handler's process group is killed and the run counts as an
// error, so a hung handler cannot hold the message (and its sender) forever.
// Postfix gives a milter as long for its answer to a message's content.
inline constexpr int MH_HANDLER_TIME_LIMIT = 300;
// Replaces the limit for every later run (not thread-safe; tests use it).
void mh_set_handler_time_limit(int seconds);

// handlers.db is MH_DB_PATH unless replaced here (not thread-safe; set it
// before any handler list is built).
void mh_set_db_path(const char* path);
const char* mh_db_path();

// argv, the handler argument vector (MH_ARGV_SENDER, MH_ARGV_RECIPIENTS,
// at most MH_MAX_RECIPIENTS recipients). envp is the handlers' complete
// environment, null for the caller's own. Each handler runs once for each
// recipient it applies to: a recipient or domain named again selects nothing
// more, and a recipient named twice gets one run of a per-recipient handler.

// Builds the queue's list, runs it and frees it: an mh_run_result, or -1 after
// "Unable to get full handlers list" when the list cannot be built. results
// (may be null) receives one result per run.
int mh_run_queue(mh_result_queue_t* results, const char* const* argv, const char* const* envp, const char* message_path,
                 int queue);
// Fills an empty list with the queue's enabled handlers for this sender and
// these recipients, in run order. 0, or -1 when handlers.db cannot be opened
// or tuned, or argv names more than MH_MAX_RECIPIENTS recipients; a
// selection that fails only leaves its handlers out.
int mh_get_handlers_list(mh_handler_list_t* list, const char* const* argv, int queue);
// The queues that have an enabled handler at all, for any sender and
// recipient: bit (1 << queue) set for each; -1 when handlers.db cannot tell
// (missing, unreadable, no handlers table). Nothing is logged: on -1 the
// caller builds the lists as usual, and that reports.
int mh_queues_with_handlers();
// Runs every handler of the list in list order; stops at STOP (1), REJECT (31),
// DEFER (61) or TEMPFAIL (75); a handler's error is logged and the list goes
// on.
int mh_run_handler_list(mh_result_queue_t* results, const mh_handler_list_t* list, const char* const* argv,
                        const char* const* envp, const char* message_path);
// Runs handler once per recipient (a recipient-domain handler only for the
// recipients of its domain) with [executable, context, sender, recipient],
// the recipient whole; a recipient without '@' gets MH_DEFAULT_DOMAIN.
// scratch must hold at least MH_ARGV_RECIPIENTS + 2 entries.
int mh_run_handler_per_recipient(const char* const* argv, const char** scratch, const mh_handler_t* handler,
                                 mh_result_queue_t* results, const char* message_path, const char* const* envp);
// One run on the message file; a passing verdict replaces the message with
// the handler's output (same owner and mode, one atomic rename). The message
// file must be a regular file with one name, owned by this process's user,
// and the output's name must be free; otherwise the handler is not run and
// the result is TEMPFAIL, as it is when the handler cannot be executed
// because its argument vector is too long (E2BIG).
int mh_run_handler(const char* name, mh_result_queue_t* results, const char* message_path, const char* executable,
                   const char* const* handler_argv, const char* const* envp);
// How many handler runs of the calling thread could not even be started (no
// message or output file, no pipe, no fork) since its last call, which
// resets the count. Such a run counts as an error of that handler like any
// other, so the list goes on without it; a caller for whom a message must
// not pass unseen by a handler (the milter, which can ask the client to try
// again) reads it after a list.
int mh_take_start_failures();
// While one lives, the calling thread starts no handler run at or after the
// deadline: such a run gives MH_RESULT_TEMPFAIL, which ends its list, so the
// message is deferred rather than passed unseen by the handlers left. For a
// caller whose verdict is awaited only so long (the milter: Postfix stops
// waiting and answers the client itself); a run under way is not cut short.
// The innermost of nested deadlines holds.
class mh_start_deadline {
public:
    explicit mh_start_deadline(std::chrono::steady_clock::time_point deadline);
    ~mh_start_deadline();
    mh_start_deadline(const mh_start_deadline&) = delete;
    mh_start_deadline& operator=(const mh_start_deadline&) = delete;

private:
    std::chrono::steady_clock::time_point outer_;
};
// A new result (null when memory runs out). fd_in 0 and fd_out 1 are refused
// (status ERROR); otherwise _mh_fork.
mh_result_t* mh_forkexec(int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
                         const char* const* envp);
// Runs the executable with fd_in, fd_out and a pipe as its standard
// descriptors, reads the status words and DATA lines from the pipe, waits,
// and writes status and data into result.
void _mh_fork(mh_result_t* result, int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
              const char* const* envp);

// One SELECT for the key's (queue, type, enabled, address), every row cloned
// into the list head. db null: a connection of its own. 0 / -1.
int mh_select_handlers(sqlite3* db, mh_handler_list_t* list, const mh_handler_t* key);
// The five selectors: each logs its own message on failure and returns -1.
int mh_select_global_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue);
int mh_select_recipient_domain_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue);
int mh_select_sender_domain_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue);
int mh_select_recipient_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue);
int mh_select_sender_handlers(sqlite3* db, mh_handler_list_t* list, const char* const* argv, int queue);

// Parses "REPLY:<code>[:<enhanced code>] <text>": the digits into rcode, the
// digits and dots into xcode (both terminated; xcode empty when the action
// has none), and the text after the separator that ends the codes; null when
// a code does not fit its buffer. Without ':' after the verb the buffers are
// not touched and the text right after the verb is returned.
const char* mh_parse_reply_codes(const char* action, char* rcode, size_t rcode_size, char* xcode, size_t xcode_size);

// Handlers of every queue whose address (after its '@' when it has one)
// equals text (exact 1), or whose address contains what follows the '@' of
// text and matches it the same way (exact 0); full clones at the list head.
int mh_find_handlers_by_address(sqlite3* db, mh_handler_list_t* list, const char* text, int exact);
int mh_find_handlers_by_domain(sqlite3* db, mh_handler_list_t* list, const char* address);

// An empty handlers.db at path: its directory made, the schema created, then
// owner root, group popuser, mode 0640 (mh_db_init removes the file when that
// fails). 0 / -1.
int mh_db_create(const char* path);
int mh_db_init(const char* path);
int mh_db_set_permissions(const char* path);
