// The users and groups the wrapper deals with: popuser (who owns the spool
// file and runs the handlers), vantorsendmail (the real sendmail's group),
// www-data and the caller. Failures are logged at LOG_ERR.
//
// The program runs setuid root. A switch sets the supplementary groups
// first, then the gid, then the uid, and checks that no other uid is left
// in the real, effective or saved slot before anything is executed. Where
// the process has nothing to drop (an unprivileged caller), setgroups
// failing with EPERM is not an error.
#pragma once

#include <sys/types.h>

#include <functional>

// The uid of user popuser, or -1 (logged) when there is no such user.
long popuser_uid();
// True for the uid of user www-data; false for every uid on a host without
// that user (so root never passes for www-data).
bool is_www_data(uid_t uid);
// A copy of the caller's user name (its uid in digits when it has none), or
// null when memory runs out.
char* caller_user_name();

// The spool file fd (whose name is path) to user popuser and group popuser:
// 0, or 1. By descriptor: the name lies in a folder popuser can write to.
int chown_to_popuser(int fd, const char* path);

// Group vantorsendmail, then back to the caller's uid for good. -1 when the
// group could not be set or setuid failed; a process that still holds
// another uid afterwards exits with status 70 here.
int switch_to_sendmail_group();

// The worker's switch to popuser's uid and popuser's group: 0, or the exit
// status the worker ends with (1 when the ids cannot be looked up, 255 when
// they cannot be set).
int switch_to_popuser();

// look() run with popuser's group as the effective and only supplementary
// group and popuser's uid as the effective uid, so that it can read no more
// than the worker will; root comes back afterwards. -1 without calling look()
// when popuser or its group is unknown or the process is not root.
int look_as_popuser(const std::function<int()>& look);

// Removes the caller-identity variables that only the handlers may see.
void scrub_sender_environment();
// Removes every MAIL_ variable, through which a caller could steer the real
// sendmail that runs with group vantorsendmail: MAIL_CONFIG picks the folder
// its main.cf, and so the postdrop it runs, come from. (The dynamic loader's
// variables need no such care: the C library drops them itself when the
// wrapper starts set-uid.)
void scrub_mail_environment();
