// Running other programs with plain functions: fork and exec with redirected
// standard descriptors, output collected through non-blocking pipes, waiting
// with a report of how the child ended, the panel's utilities, popen commands.
// Failures to make pipes or children end the program through print_error;
// everything after the start is reported and returned (-1: no exit code).
// Safe to call from several threads: each call waits only for its own child.
#pragma once

#include <cstdarg>
#include <sys/types.h>

// Descriptor arguments, one per standard descriptor of the child: the
// target's own number keeps the inherited descriptor, -1 means /dev/null,
// any other descriptor is moved onto the target. Argument vectors are
// NULL-terminated; element 0 is the program's name. The functions whose
// names end in l take the vector elements as arguments, ended by NULL.

// The child's pid. Every descriptor from 3 up is closed in the child; a child
// that cannot set its descriptors or exec writes why on its standard error
// and exits with status 255.
pid_t fork_execv(int fdIn, int fdOut, int fdErr, const char* path, char* const argv[]);
pid_t fork_execl(int fdIn, int fdOut, int fdErr, const char* path, ...);

// For a child the caller forked itself: the three descriptors onto 0, 1 and 2
// (a target that a later source still names is saved first), every other
// descriptor closed. Errors are ignored. Async-signal-safe.
void setup_child_fds(int fdIn, int fdOut, int fdErr);

// The child's exit code, or -1 (logged) when it was killed, stopped, or could
// not be waited for. status (may be NULL) receives the raw wait status; name
// (may be NULL) names the child in the reports.
int wait_process(pid_t pid, const char* name, int* status);
// The exit code in raw, the wait status of pid, or -1 (logged as by
// wait_process) when it was killed or stopped.
int judge_wait_status(pid_t pid, const char* name, int raw);
// -1 when pid is -1 (a start that failed), else wait_process(pid, name, NULL).
int wait_child(pid_t pid, const char* name);

// One read from a readable non-blocking pipe into *buffer, which is grown with
// realloc as needed and always keeps room for a final NUL. At end of file or
// on a read error the descriptor is closed and *fd set to -1.
void read_pipe_chunk(int* fd, char** buffer, int* capacity, int* used);

// Run a program with standard input inherited, collecting its standard output
// (and in the getouterr forms its standard error; otherwise inherited) into
// malloc'ed texts that the caller frees. A text is NULL only when its pipe
// gave neither data nor its end. Result: the exit code, or -1. A child that
// exits while something it started still holds the pipes is taken as
// finished after one second of silence, or once it has gone on writing for
// five seconds or 4 MiB after the exit (AfterExit in process/pipe_exchange.h,
// the rule every runner reading through that exchange follows).
int fork_execv_getout(char** out, const char* path, char* const argv[]);
int fork_execl_getout(char** out, const char* path, ...);
int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]);
int fork_execl_getouterr(char** out, char** err, const char* path, ...);

// fork_execv_getouterr; unless quiet, a non-zero result is reported with the
// child's standard output copied to standard error.
int run_utility(const char* path, char* const argv[], int quiet);
int run_utility_l(const char* path, ...);
// The vector is path followed by at most 99 arguments (after element 0) up to
// NULL; more are refused with -1. Reported as run_utility.
int run_command_v(const char* path, va_list args);
int run_command(const char* path, ...);
// A program of the panel's library folder by name, reported.
int run_lib_program(const char* name, ...);
// A panel utility by name (a name with '/' is refused with -1), reported.
int run_admin_utility_l(const char* name, ...);
int run_admin_utility(const char* name, char* const argv[]);

// The program with all three standard descriptors on /dev/null: its exit
// code, 1 when it was killed, -1 when it could not be waited for.
int run_silently(const char* path, ...);
// The raw wait status of the program, or -1 when it could not be waited for.
int spawn_and_wait(const char* path, char* const argv[]);

// The program with fdIn and fdOut as its standard input and output; what it
// writes to standard error is reported through print_error. fdIn 0 and
// fdOut 1 are refused. The exit code, or -1.
int util_exec(int fdIn, int fdOut, const char* path, char* const argv[]);

// command through the shell, its standard output collected into *out (a
// malloc'ed text; not set when the command could not start). The exit code,
// or -1 when it could not start, be waited for, or was killed.
int popen_exec(char** out, const char* command);
// popen_exec with a non-zero result reported and the output freed.
int popen_exec_report(const char* command);
// command through the shell with text on its standard input. The exit code,
// or -1 (reported) when part of the text was not written, also because the
// command exited before reading everything.
int write_to_command(const char* command, const char* text);
