// The texts that the process-execution functions and the /proc scan report,
// kept in one place so that code and tests agree on every byte. Most are
// printf formats; their arguments are listed beside them.
#pragma once

namespace vantor::proc_msg {

// Fatal reports of the parent (print_error with status 1).
inline constexpr char forkFailed[] = "fork_execv_pipes: fork() failed";
inline constexpr char pipeFailed[] = "fork_execv_getouterr: pipe() failed";
inline constexpr char nonblockFailed[] = "fork_execv_getouterr: fcntl(O_NONBLOCK) failed";
inline constexpr char mallocFailed[] = "malloc() failed: %s"; // strerror
inline constexpr char noMemory[] = "Cannot allocate memory";
inline constexpr char silentForkFailed[] = "fork_execv: fork() failed";
inline constexpr char spawnForkFailed[] = "Unable to fork";

// Written by a child of fork_execv that cannot start its program.
inline constexpr char childDupFailed[] = "fork_execv: dup() failed: ";          // strerror, newline
inline constexpr char childExecFailed[] = "fork_execv: execv(\"%s\") failed: "; // path; then strerror, newline

// Written to standard error when a collecting read fails.
inline constexpr char pipeReadFailed[] = "fork_exec*: read(pipe) failed: %s\n"; // strerror

// wait_process, through the log hook.
inline constexpr char unknownName[] = "<unknown>";
inline constexpr char waitNoChild[] = "fork before spawning '%s' failed";             // name
inline constexpr char waitFailed[] = "waitpid(%ld) for '%s' process failed: %s (%d)"; // pid, name, strerror, errno
inline constexpr char waitZero[] = "waitpid(%ld) for '%s' process returned unexpected 0 code"; // pid, name
inline constexpr char waitKilled[] = "waitpid(%ld)=%ld: process '%s' killed by signal %d";     // pid, pid, name, signal
inline constexpr char waitStopped[] = "waitpid(%ld)=%ld: process '%s' stopped by signal %d";   // pid, pid, name, signal
inline constexpr char waitContinued[] = "waitpid(%ld)=%ld: process '%s' continued";            // pid, pid, name

// run_utility and the panel's utilities.
inline constexpr char utilityFailed[] = "%s execution failed:\n%s";              // path, collected error
inline constexpr char utilityFailedSilent[] = "%s execution failed (no output)"; // path
inline constexpr char utilityNameInvalid[] = "Utility name '%s' is invalid. Use only utility name without path.";
// A path or argument list that does not fit is refused rather than cut.
inline constexpr char pathTooLong[] = "Path of program '%s' is too long.";                         // name
inline constexpr char tooManyArguments[] = "Too many arguments for '%s': at most %d are allowed."; // path, limit

// util_exec.
inline constexpr char utilFdsRefused[] = "values 0,1,2 not allowed for variables fd_in & fd_out\n";
inline constexpr char utilPipeFailed[] = "fork_exec_fd pipe(): %s";          // strerror
inline constexpr char utilForkFailed[] = "Error occured during fork():\n%s"; // strerror
inline constexpr char utilExecFailed[] = "Error occured during execv():\n";  // then strerror and an ending
inline constexpr char utilExecNullHint[] =
    ", possible reason - NULL parameter is absent in util_exec(path, arg1, arg2, NULL) call.\n";
inline constexpr char utilExecEnd[] = ".\n";
inline constexpr char utilWaitFailed[] =
    "Error occured during waiting the child process with pid: %d: %s\n";                      // pid, strerror
inline constexpr char utilKilled[] = "The child process with pid %d killed by signal %i\n";   // pid, signal
inline constexpr char utilStopped[] = "The child process with pid %d stopped by signal %i\n"; // pid, signal

// popen_exec, popen_exec_report and write_to_command.
inline constexpr char popenFailed[] =
    "popen_exec: failed to execute command: fork or pipe calls failed, or cannot allocate memory\n";
inline constexpr char popenNoMemory[] = "popen_exec: failed to allocate memory\n";
inline constexpr char popenGrowFailed[] = "popen_exec: warning: failed to allocate memory for command output buffer\n";
inline constexpr char popenReportFailed[] = "popen_exec: failed to execute command: %s\n"; // strerror
inline constexpr char popenReportCode[] = "popen_exec: command failed code: %d , %s\n";    // code, output
inline constexpr char popenReportNoOutput[] = "error: none";
inline constexpr char writeShort[] = "Failed to execute command with input: only %lu of %lu bytes were written.";
inline constexpr char writePopenFailed[] =
    "Failed to execute command with input: either pipe, fork or memory allocation failed.";

// iterate_processes, through the log hook.
inline constexpr char procOpenFailed[] = "unable to open /proc filesystem: %s\n"; // strerror

} // namespace vantor::proc_msg
