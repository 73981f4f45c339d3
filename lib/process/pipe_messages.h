// The texts that the child spawn, the SIGCHLD catcher and the pipeline runner
// put into their exceptions and into a failed child's report, kept in one
// place so that code and tests agree on every byte.
#pragma once

namespace vantor::process::msg {

// Descriptor codes refused by spawn.
inline constexpr char invalidStdin[] = "invalid FD for stdin";
inline constexpr char invalidStdout[] = "invalid FD for stdout";
inline constexpr char invalidStderr[] = "invalid FD for stderr";

// Set-up in the parent before fork.
inline constexpr char stdinDevNull[] = "stdin /dev/null open";
inline constexpr char stdinPipe[] = "stdin pipe";
inline constexpr char stdoutDevNull[] = "stdout /dev/null open";
inline constexpr char stdoutPipe[] = "stdout pipe";
inline constexpr char stderrDevNull[] = "stderr /dev/null open";
inline constexpr char stderrPipe[] = "stderr pipe";
inline constexpr char controlPipe[] = "pipe";
inline constexpr char fork[] = "fork";
inline constexpr char controlReadEndClose[] = "pipe read-end close";

// Failures in the child between fork and exec.
inline constexpr char stdinDup2[] = "stdin dup2";
inline constexpr char stdoutDup2[] = "stdout dup2";
inline constexpr char stderrDup2[] = "stderr dup2";
inline constexpr char chdir[] = "cwd chdir";
inline constexpr char execve[] = "execve";
inline constexpr char execv[] = "execv";
inline constexpr char execvp[] = "execvp";

// The child's failure report: NUL-terminated fields on the control pipe.
inline constexpr char fieldType[] = "ET: ";
inline constexpr char fieldMessage[] = "EM: ";
inline constexpr char fieldCode[] = "EC: ";
inline constexpr char typeSystemError[] = "SystemError";
inline constexpr char typeRuntimeError[] = "std::runtime_error";
inline constexpr char typeException[] = "std::exception";
inline constexpr char unknownError[] = "unknown error";
inline constexpr int exitUnknown = 65;   // something that is not a std::exception
inline constexpr int exitException = 66; // std::runtime_error or another std::exception
inline constexpr int exitSystemError = 67;

// Reading the report in the parent.
inline constexpr char controlPipeRead[] = "control pipe read";
inline constexpr char emptyChildMessage[] = "an error in child process";
inline constexpr char childOutput[] = "child output: ";
inline constexpr char waitChild[] = "unable to wait for child process exit";

// The SIGCHLD catcher.
inline constexpr char catcherInstalled[] = "ProcessSetCatcher instance has been installed already";
inline constexpr char sigaction[] = "sigaction";
inline constexpr char catcherPipe[] = "process set catcher control pipe";
inline constexpr char childrenRunning[] = "there're some child processes still running";
inline constexpr char restoreSigaction[] = "restore sigaction";
inline constexpr char noSuchPid[] = "no such pid";

// The pipeline runner.
inline constexpr char alreadyLaunched[] = "the pipe has been launched already";
inline constexpr char noProcesses[] = "No processes to launch were assigned so far";
inline constexpr char fcntl[] = "fcntl";
inline constexpr char select[] = "select";
inline constexpr char read[] = "read";
inline constexpr char write[] = "write";
inline constexpr char getSigprocmask[] = "get sigprocmask";
inline constexpr char sigaddset[] = "sigaddset";
inline constexpr char setSigprocmask[] = "set sigprocmask";
inline constexpr char restoreSigprocmask[] = "restore sigprocmask";

} // namespace vantor::process::msg
