// popen without a shell: the program runs from an argument vector with the
// current environment, in a process group of its own. Failures are logged
// (fork and exec at LOG_CRIT) and give null.
#pragma once

#include <cstdio>
#include <sys/types.h>

// mode "w": the stream feeds the program's standard input; "r": it reads
// the program's standard output and standard error. *pid gets the child,
// which the caller waits for after closing the stream.
// A child that cannot be set up or exec'd is reaped before null is
// returned.
FILE* my_popen(const char* path, char* const argv[], const char* mode, pid_t* pid);

// The program with the open file input_fd (left open for the caller) as its
// standard input, so that it reads the file itself: its pid, or -1 after the
// same reports as my_popen.
pid_t my_spawn_reading(const char* path, char* const argv[], int input_fd);
