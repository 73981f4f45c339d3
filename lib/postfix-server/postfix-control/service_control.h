// Postfix and the milter service started, stopped, restarted, reloaded or
// queried through the panel's service script, boot-time registration through
// its registration tool, and Postfix's running state read from master.pid
// and the master's qmgr child in /proc. Every run is synchronous and returns
// the child's exit status, or -1 when it was killed or could not be waited
// for; nothing is thrown, and quiet runs print nothing.
#pragma once

inline constexpr char SERVICE_SCRIPT[] = "/opt/vnt/admin/sbin/vantorrc";
inline constexpr char SERVICE_REGISTRATION_TOOL[] = "/opt/vnt/admin/sbin/korvane";
inline constexpr char POSTFIX_SERVICE[] = "postfix";
inline constexpr char PC_REMOTE_SERVICE[] = "pc-remote";
inline constexpr char POSTFIX_MASTER_PID_FILE[] = "/var/spool/postfix/pid/master.pid";
inline constexpr char POSTFIX_QMGR_NAME[] = "qmgr";

// The service script with service and action; the quiet form drops the
// child's output, the other reports a failure with it.
int run_service_action_quiet(const char* service, const char* action);
int run_service_action(const char* service, const char* action);

// Quiet runs of the script for Postfix. restart and start then wait up to
// five seconds for the queue manager: 0 once it runs, 1 when it never did.
// start does nothing when Postfix runs, stop nothing when it does not.
int postfix_try_restart();
int postfix_reload();
int postfix_restart();
int postfix_start();
int postfix_stop();

// Quiet runs of the script for the milter service.
int pc_remote_start();
int pc_remote_stop();
int pc_remote_status();
int pc_remote_restart();

// Quiet runs of the registration tool with --enable or --disable.
int enable_service(const char* service);
int disable_service(const char* service);

// The first decimal integer of master.pid, or -1.
int read_postfix_master_pid();
// 0 when a process named qmgr is a child of the master, else 1; checks once
// and then once a second, retries + 1 times at most.
int wait_postfix_running(int retries);
// "is stopped" (stopped non-zero) or "is running" and a newline on standard
// output; 0.
int print_service_state(int stopped);
