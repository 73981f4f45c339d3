// Makes sure descriptors 0, 1 and 2 are open before a program opens anything
// else, so that no file or pipe of its own is ever taken for a standard
// stream (and written to by a stray message).
#pragma once

// Opens "/dev/null" on each of 0, 1 and 2 that is closed. 0, or -1 with errno
// set when one cannot be opened; the caller then has nowhere safe to report.
int ensure_standard_fds();
