// The transport_info document as a plain record, bound from JSON with the
// pull reader: {"domains": [{"domain", "ip4_addr", "ip6_addr"}, ...]}.
// Texts point into the reader's buffer; the element array is allocated
// through the reader's allocator. Failures are reader error codes.
#pragma once

#include <cstddef>

struct json_reader;

struct transport_info_domain {
    char* domain;
    char* ip4_addr;
    char* ip6_addr;
};

struct transport_info {
    size_t count;    // elements read, also after a failure
    size_t capacity; // elements allocated
    transport_info_domain* domains;
};

// An empty record from the reader's allocator; null when allocation fails.
transport_info* transport_info_new(json_reader* reader);

// Binds the whole document; returns the reader's error code (0 on success),
// which also stays in the reader for json_error_message.
int transport_info_parse(json_reader* reader, transport_info* info);

// Frees the element array (not the texts, which belong to the document).
void transport_info_clear(json_reader* reader, transport_info* info);
void transport_info_free(json_reader* reader, transport_info* info);
