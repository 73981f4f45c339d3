// Paths of a mailbox's Maildir and of its IMAP folders under the mailbox root
// (VANTOR_MAILNAMES_D). Names that do not fit the buffer or would lead out of
// the mailbox are logged and refused with -1.
#pragma once

#include <cstddef>

// Null, "" and "INBOX" name the inbox.
bool is_inbox_folder(const char* folder);
// Maildir++ subfolders start with '.' (".Sent", ".Archive.2024").
bool is_subfolder(const char* folder);

// "<root>/<domain>/<mailname>/Maildir" into buffer: 0, or -1.
int get_maildir_path(char* buffer, size_t size, const char* mailname, const char* domain);
// The Maildir path for the inbox, "<Maildir>/<folder>" for a subfolder: 0, or
// -1 (also for any other folder name).
int get_maildir_folder_path(char* buffer, size_t size, const char* mailname, const char* domain, const char* folder);
