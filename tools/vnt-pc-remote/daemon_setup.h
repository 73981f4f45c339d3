// The daemon's options, and its start-up after them: the pid file, the switch
// to the user and group it serves mail as, and the move into the background.
// Failures are written to standard error; the caller exits with status 69.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/unique_fd.h"

// Set once in main before libmilter starts its threads; read-only after.
struct milter_options_t {
    bool shortnames; // -s: handlers get SHORTNAMES=1
    bool poplock;    // -b: POP-before-SMTP look-up of unauthenticated clients
};
extern milter_options_t milter_options;

// The pid file of the daemon in the background. The starting process claims
// it, with locks that the daemon keeps for its life, so that a second start
// fails while this one runs instead of writing its pid over the running
// one's; a file that someone else holds locked is refused as well. The
// daemon writes its pid once it runs and takes the file away when it ends,
// only while the file still holds that pid. A start that fails leaves the
// file as it found it.
class PidFile {
public:
    PidFile() = default;
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;
    ~PidFile() { release(); }

    // Opens or makes path, root's and 0600, and locks it. 0, or -1 after
    // "Cannot create pidfile: %s".
    int claim(const char* path);
    // This process's pid as "%d" without a newline, in place of what the file
    // held. 0, or -1 after "Cannot create pidfile: %s".
    int write_pid();
    // Gives the file up. The daemon that wrote its pid empties the file and
    // removes it from its folder, when it still holds that pid; a daemon
    // that has given up root may not remove a file from a folder only root
    // may write to: it stays, empty, so that it never names a process that
    // is not this daemon. Any other holder (a start that failed, in the
    // starting process or in the child that was to be the daemon) removes a
    // file the claim made, and puts back what a file found there held.
    void release() noexcept;

private:
    void restore_found() noexcept;

    const char* path_ = nullptr;
    vantor::UniqueFd fd_;
    pid_t written_ = 0;
    // Whether the claim made the file, and otherwise what it held then.
    bool made_ = false;
    std::string found_;
    bool found_whole_ = false;
};

// Group first (-g, else the primary group of -u), with every supplementary
// group dropped, then the user; either may be null. 0, or -1 after the
// message.
int switch_user_group(const char* user, const char* group);

// The move into the background, as daemon(1, 1) would: a child in a session
// of its own keeps the working folder and the standard descriptors. The
// starting process stays root and waits: it exits 0 once the child reports
// that it runs, otherwise with the child's failure status, so whoever
// started it sees a failed start as failed, and it gives the pid file up as
// it found it.
class BackgroundStart {
public:
    // Forks. The child returns 0 and goes on with its start-up, as far as
    // report_running(); the starting process never returns. -1 after
    // "Cannot daemonize" when no child could be started.
    int detach(PidFile* pidfile);
    // In the child: its pid into the pid file, then the word to the starting
    // process. 0, or -1 after the message.
    int report_running();

private:
    PidFile* pidfile_ = nullptr;
    vantor::UniqueFd running_;
};
