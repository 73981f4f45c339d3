// The plain records of the mail-handler runtime: the name tables, handler
// records and their list, run results and their queue, and the database path.
// Allocation failures log "System error: %s" and return -1 or null.
#include "mailflow/mail_handler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailflow/mail_handler_messages.h"
#include "runtime/log.h"

namespace msg = vantor::mailflow::mh_msg;

namespace {

// Each name's position is its numeric value: index_of returns the position and name_at reads it
// back, so reordering a table changes what the stored integers mean.
constexpr const char* kTypeNames[] = {"sender", "recipient", "sender-domain", "recipient-domain", "global"};
constexpr const char* kQueueNames[] = {"before-data", "before-queue", "before-local", "before-remote",
                                       "before-sendmail"};
// There is no "ERROR" entry, so mh_status_name gives the fallback "ERROR" for any value outside 0
// to 6.
constexpr const char* kStatusNames[] = {"PASS", "STOP", "DEFER", "REJECT", "LOG", "SKIP", "UNKNOWN"};
constexpr char kUnknownName[] = "unknown";
constexpr char kErrorName[] = "ERROR";

// A case-sensitive linear search where the first match wins. A null name gives the sentinel
// without comparing anything. For example, "global" gives 4, and "Global" gives the sentinel.
template <size_t N>
int index_of(const char* const (&names)[N], const char* name, int sentinel)
{
    for (size_t i = 0; name && i < N; ++i)
        if (std::strcmp(names[i], name) == 0)
            return static_cast<int>(i);
    return sentinel;
}

// A negative or too-large value gives the fallback. For example, mh_queue_name(5) gives "unknown"
// because the queue table has five entries.
template <size_t N>
const char* name_at(const char* const (&names)[N], int value, const char* fallback)
{
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : fallback;
}

void log_no_memory()
{
    log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
}

// strdup that keeps null; false when memory runs out.
bool copy_text(char** dst, const char* src)
{
    *dst = src ? strdup(src) : nullptr;
    // True when there was nothing to copy or the copy succeeded.
    return !src || *dst;
}

// A function-local static, built on the first call, so the setter and the getter share one string.
std::string& db_path()
{
    static std::string path = MH_DB_PATH;
    return path;
}

} // namespace

int mh_type_by_name(const char* name)
{
    return index_of(kTypeNames, name, MH_TYPE_UNKNOWN);
}
const char* mh_type_name(int type)
{
    return name_at(kTypeNames, type, kUnknownName);
}
int mh_queue_by_name(const char* name)
{
    return index_of(kQueueNames, name, MH_QUEUE_UNKNOWN);
}
const char* mh_queue_name(int queue)
{
    return name_at(kQueueNames, queue, kUnknownName);
}

// "ERROR" is not in the table and so maps to the sentinel, which is ERROR.
int mh_status_by_name(const char* name)
{
    return index_of(kStatusNames, name, MH_STATUS_ERROR);
}

const char* mh_status_name(int status)
{
    return name_at(kStatusNames, status, kErrorName);
}

void mh_handler_init(mh_handler_t* handler)
{
    *handler = mh_handler_t{0, MH_TYPE_UNKNOWN, MH_QUEUE_UNKNOWN, nullptr, nullptr, nullptr, nullptr, 0, false};
}

// dst is reset first, so on failure destroy frees only the copies already made. Any strings dst
// held before are overwritten, not freed.
int mh_handler_clone(mh_handler_t* dst, const mh_handler_t* src)
{
    mh_handler_init(dst);
    dst->priority = src->priority;
    dst->type = src->type;
    dst->queue = src->queue;
    dst->spare = src->spare;
    dst->enabled = src->enabled;
    if (copy_text(&dst->name, src->name) && copy_text(&dst->address, src->address) &&
        copy_text(&dst->executable, src->executable) && copy_text(&dst->context, src->context))
        return 0;
    log_no_memory();
    mh_handler_destroy(dst);
    return -1;
}

void mh_handler_destroy(mh_handler_t* handler)
{
    std::free(handler->name);
    std::free(handler->address);
    std::free(handler->executable);
    std::free(handler->context);
    // Re-initialised after freeing, so a second destroy frees only null pointers.
    mh_handler_init(handler);
}

void mh_handler_free(mh_handler_t* handler)
{
    if (!handler)
        return;
    mh_handler_destroy(handler);
    std::free(handler);
}

void mh_handler_list_init(mh_handler_list_t* list)
{
    list->head = nullptr;
}

// The clone is pushed at the head, so the last handler added comes first in the list. prev_next
// holds the address of the pointer to this node, and the old head's prev_next is moved onto the
// new node's next. If cloning fails, the list is unchanged.
int mh_handler_list_add_clone(mh_handler_list_t* list, const mh_handler_t* handler)
{
    auto* node = static_cast<mh_handler_node_t*>(std::malloc(sizeof(mh_handler_node_t)));
    if (!node) {
        log_no_memory();
        return -1;
    }
    if (mh_handler_clone(&node->handler, handler) < 0) {
        std::free(node);
        return -1;
    }
    node->next = list->head;
    node->prev_next = &list->head;
    if (list->head)
        list->head->prev_next = &node->next;
    list->head = node;
    return 0;
}

void mh_handler_list_free(mh_handler_list_t* list)
{
    // Ends with head null, so the list is empty and can be filled again.
    while (mh_handler_node_t* node = list->head) {
        list->head = node->next;
        mh_handler_destroy(&node->handler);
        std::free(node);
    }
}

mh_result_t* mh_result_new()
{
    auto* result = static_cast<mh_result_t*>(std::malloc(sizeof(mh_result_t)));
    if (!result) {
        log_no_memory();
        return nullptr;
    }
    *result = mh_result_t{MH_STATUS_UNKNOWN, nullptr, nullptr};
    return result;
}

void mh_result_free(mh_result_t* result)
{
    if (!result)
        return;
    std::free(result->name);
    std::free(result->data);
    std::free(result);
}

// last points at the link where the next node goes, which is first while the queue is empty, so
// append needs no empty case.
void mh_result_queue_init(mh_result_queue_t* queue)
{
    queue->first = nullptr;
    queue->last = &queue->first;
}

// The queue owns result only when this returns 0; on -1 the caller still owns it.
int mh_result_queue_append(mh_result_queue_t* queue, mh_result_t* result)
{
    auto* node = static_cast<mh_result_node_t*>(std::malloc(sizeof(mh_result_node_t)));
    if (!node) {
        log_no_memory();
        return -1;
    }
    *node = mh_result_node_t{result, nullptr};
    *queue->last = node;
    queue->last = &node->next;
    return 0;
}

void mh_result_queue_free(mh_result_queue_t* queue)
{
    while (mh_result_node_t* node = queue->first) {
        queue->first = node->next;
        mh_result_free(node->result);
        std::free(node);
    }
    // Reset so that appends after a free link from first again.
    queue->last = &queue->first;
}

void mh_set_db_path(const char* path)
{
    // Null restores the built-in MH_DB_PATH. Pointers returned earlier by mh_db_path may not stay
    // valid after the string is reassigned.
    db_path() = path ? path : MH_DB_PATH;
}
const char* mh_db_path()
{
    return db_path().c_str();
}
