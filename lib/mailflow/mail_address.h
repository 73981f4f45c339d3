// Addresses as text: a mail address taken out of an SMTP argument or a header
// value, split into its parts, and a client's socket address written out.
// Nothing here is logged but failed allocations (level 3).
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

class postfix_local_domains;

// The address that Postfix delivers to (or bounces to, for a sender) when
// given address, which is written as in an SMTP envelope or on the sendmail
// command line; handlers are selected by this form. A quoted local part is
// unquoted and quoted again only when it needs quotes, a source route is
// dropped, the domain is lower case without a trailing dot, and Postfix's
// default routing is followed: site!user and user%site become user@site when
// no '@' follows, and once a local domain (or none) is stripped, whatever
// the local part routes to is taken. Without a domain left the result has
// no '@'. "" stays "". Text that is not one address (a list, a display
// name, a comment) is only trimmed. A new string, or null when memory
// ran out.
char* canonical_mail_address(const char* address, const postfix_local_domains& local_domains);

// Cuts address in place at its last '@': *domain is null when it has none.
void split_address(char* address, char** local, char** domain);

// The IPv4 or IPv6 address as text in buffer; null for null arguments, size
// 0, a buffer too small, or another family (which leaves "Unknown AF", cut
// to fit).
char* sockaddr_to_string(const struct sockaddr* address, char* buffer, size_t size);
