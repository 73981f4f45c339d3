// Spooling of a message that arrives on standard input into the handlers'
// spool folder, where the mail handlers read and rewrite it. Failures are
// logged at LOG_ERR and leave no file behind.
//
// The folder is writable by popuser, who runs the handlers: whatever root
// does with a spool file goes through the descriptor it was created with,
// never through its name, which popuser can point elsewhere at any time.
#pragma once

#include <sys/types.h>

inline constexpr char HANDLERS_SPOOL_DIR[] = "/opt/vnt/handlers/spool";

// 0 when the spool folder is a directory (not a link to one) that others
// cannot write to; else -1, logged.
int check_spool_dir();

// Creates a new file "messageXXXXXX" (mode 0600) in the spool folder, open
// for reading and writing with close-on-exec: its descriptor, with its path
// in *path (free with free()); -1 when it cannot be made.
int spool_create(char** path);
// The same without a report, for callers with messages of their own: on
// failure -1 with errno set, and *path holds the name that was tried (for
// the message; free with free()) or null when there was no memory for it.
int spool_create_file(char** path);
// Copies all of standard input to fd and syncs it: 0, or -1.
int spool_fill(int fd);

// Both of the above and a close: the path of the complete file (free with
// free()), or null with no file left behind.
char* spool_stdin();

// Opens a message file of the spool folder again by its name, for reading.
// Whoever can write to the folder can put something else under that name: a
// link to a file they may not read, a FIFO that would hold the reader for
// ever, a file of their own. So the name is opened without following a link
// and without blocking, and the file must be a regular file with one name,
// owned by owner (whoever made it); anything else is refused and logged. The
// descriptor (close-on-exec, blocking again), or -1 with errno set: *refused
// (may be null) tells a refusal from a plain open failure, which is not
// logged.
int spool_open_read(const char* path, uid_t owner, bool* refused);
