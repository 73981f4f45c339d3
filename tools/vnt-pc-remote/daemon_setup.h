// Start-up of the daemon after its options: the pid file and the switch to
// the user and group it serves mail as. Failures are written to standard
// error; the caller exits with status 69.
#pragma once

// The pid as "%d" without a newline; 0, or -1 after "Cannot create pidfile".
int write_pid_file(const char* path);

// Group first (-g, else the primary group of -u), with every supplementary
// group dropped, then the user; either may be null. 0, or -1 after the
// message.
int switch_user_group(const char* user, const char* group);
