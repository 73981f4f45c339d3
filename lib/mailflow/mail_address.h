// Addresses as text: the address of a From header value, an address split
// into its parts, and a client's socket address written out. Nothing here
// allocates or logs: a result that does not fit is null.
#pragma once

#include <cstddef>
#include <sys/socket.h>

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
