// Where a recipient's mail is stored: its own Maildir under the mailbox root,
// or the Maildir of the address the aliases and virtual maps turn it into.
// Map look-ups run postalias -q. Failures that leave the answer unknown end
// the program with status 255 (fatal_errno); an address that leads nowhere
// is simply not found.
#pragma once

#include <cstddef>

// Logs "<text>. <strerror(errno)>: <errno>" and exits with status 255.
[[noreturn]] void fatal_errno(const char* text);

// An address (text with '@') as a copy; a bare name looked up in the aliases
// map until the value holds '@', at most 16 look-ups. Null when there is no
// such address. The result is malloc'd.
char* resolve_local_alias(const char* text);

// resolve_local_alias, then the virtual map's value for that address when it
// has one, else that address. Null when the first step found nothing.
char* resolve_virtual_address(const char* address);

// The recipient's Maildir path into buffer: true when found.
bool resolve_maildir(const char* recipient, char* buffer, size_t size);
