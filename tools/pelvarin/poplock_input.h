// The facts of a POP3/IMAP login as the server's post-login hook hands them
// over in the environment, checked before any of them reaches the poplock
// map. Pure functions: nothing is logged here.
#pragma once

#include <cstddef>

// POPLOCK_TIME: optional blanks, an optional '+', optional blanks, decimal
// digits that fit 32 bits unsigned, optional blanks. true with *minutes set,
// false (*minutes untouched) for anything else, the empty text included.
bool parse_minutes(const char* text, unsigned* minutes);

// The address to record for TCPREMOTEIP, written into out (size bytes,
// INET6_ADDRSTRLEN is always enough) as inet_ntop writes it: an IPv4-mapped
// IPv6 address ("::ffff:" in any case, then an IPv4 address, or any other
// spelling of one) as its IPv4 address, any other IPv4 or IPv6 address in
// inet_ntop's form. false when the text is no address.
bool poplock_client_address(const char* text, char* out, size_t size);

// A mail name may become the value of a map record: not empty, no white
// space and no control characters (a line end would start a record of its
// own, under a key the client chose).
bool poplock_mailname_ok(const char* name);
