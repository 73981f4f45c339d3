// The address list of one message (see addrlist.h).
#include "addrlist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "milter_messages.h"
#include "runtime/log.h"

namespace msg = vantor::milter::msg;

void addrlist_init(addrlist_t* list)
{
    list->first = nullptr;
    // The last pointer starts at first, so the first append writes through it into first and no
    // separate empty-list case is needed.
    list->last = &list->first;
    list->length = 0;
}

int addrlist_append(addrlist_t* list, char* address)
{
    auto* node = static_cast<addrlist_node_t*>(std::malloc(sizeof(addrlist_node_t)));
    if (!node) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return -1;
    }
    node->address = address;
    node->next = nullptr;
    *list->last = node;
    list->last = &node->next;
    ++list->length;
    return 0;
}

int addrlist_append_copy(addrlist_t* list, const char* address)
{
    char* copy = strdup(address);
    if (!copy) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return -1;
    }
    // A failed append leaves the copy owned here, so it is freed.
    if (addrlist_append(list, copy) < 0) {
        std::free(copy);
        return -1;
    }
    return 0;
}

int addrlist_replace_first(addrlist_t* list, char* address)
{
    if (!list->first)
        return -1;
    std::free(list->first->address);
    list->first->address = address;
    return 0;
}

const char** addrlist_to_argv(const addrlist_t* list, size_t capacity, size_t offset)
{
    // Offset is checked first so capacity - offset cannot underflow. For example, capacity 5,
    // offset 2 and length 3 are rejected, because three addresses plus the terminator need slots 2
    // to 5.
    if (offset > capacity || list->length >= capacity - offset)
        return nullptr;
    // calloc leaves the slots before offset null for the caller to fill.
    auto* argv = static_cast<const char**>(std::calloc(capacity, sizeof(char*)));
    if (!argv) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return nullptr;
    }
    size_t i = offset;
    for (const addrlist_node_t* node = list->first; node; node = node->next)
        argv[i++] = node->address;
    argv[i] = nullptr;
    return argv;
}

void addrlist_free(addrlist_t* list)
{
    for (addrlist_node_t* node = list->first; node;) {
        addrlist_node_t* next = node->next;
        std::free(node->address);
        std::free(node);
        node = next;
    }
    // Reinitialising leaves an empty list that can be appended to again.
    addrlist_init(list);
}
