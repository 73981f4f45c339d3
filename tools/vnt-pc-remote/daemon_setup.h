// The daemon's options, and its start-up after them: the pid file and the
// switch to the user and group it serves mail as. Failures are written to
// standard error; the caller exits with status 69.
#pragma once

// Set once in main before libmilter starts its threads; read-only after.
struct milter_options_t {
    bool shortnames; // -s: handlers get SHORTNAMES=1
    bool poplock;    // -b: POP-before-SMTP look-up of unauthenticated clients
    // VANTOR_MAILNAMES_D of vnt.conf. vnt.conf is read in main: a lazy first
    // read from two connection threads at once would race.
    const char* mailnames_root;
};
extern milter_options_t milter_options;

// The pid as "%d" without a newline; 0, or -1 after "Cannot create pidfile".
int write_pid_file(const char* path);

// Group first (-g, else the primary group of -u), with every supplementary
// group dropped, then the user; either may be null. 0, or -1 after the
// message.
int switch_user_group(const char* user, const char* group);
