// Addresses as text: a mail address taken out of an SMTP argument or a header
// value, split into its parts, and a client's socket address written out.
// Nothing here is logged but failed allocations (LOG_ERR).
#pragma once

#include <cstddef>
#include <sys/socket.h>

// The text between '<' and '>', then between double quotes, trimmed: "<>"
// gives an empty address. A new string, or null.
char* clean_address(const char* text);

// The address of a From header value: the last '<'...'>' part (or the whole
// value) without comments and double quotes, written into buffer. buffer, or
// null when the value is longer than 501 bytes or the address does not fit.
char* extract_header_address(const char* value, char* buffer, size_t size);

// Cuts address in place at its last '@': *domain is null when it has none.
void split_address(char* address, char** local, char** domain);

// The IPv4 or IPv6 address as text in buffer; null for null arguments, size
// 0, a buffer too small, or another family (which leaves "Unknown AF", cut
// to fit).
char* sockaddr_to_string(const struct sockaddr* address, char* buffer, size_t size);
