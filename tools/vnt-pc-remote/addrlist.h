// The addresses of one message: the envelope sender first, then the
// recipients, as a singly linked tail queue of owned strings. Allocation
// failures give -1 or null (logged at LOG_ERR).
#pragma once

#include <cstddef>

struct addrlist_node_t {
    char* address;
    addrlist_node_t* next;
};

struct addrlist_t {
    addrlist_node_t* first;
    addrlist_node_t** last; // address of the last next field
    size_t length;
};

void addrlist_init(addrlist_t* list);
// Takes ownership of address when it returns 0.
int addrlist_append(addrlist_t* list, char* address);
int addrlist_append_copy(addrlist_t* list, const char* address);
// Frees the first element's text and takes ownership of address instead; -1
// when the list is empty.
int addrlist_replace_first(addrlist_t* list, char* address);
// The element pointers (still owned by the list) in an array of capacity
// entries starting at argv[offset], null-terminated; null when they and the
// terminator do not fit, or memory runs out. Free the array with free().
const char** addrlist_to_argv(const addrlist_t* list, size_t capacity, size_t offset);
void addrlist_free(addrlist_t* list);
