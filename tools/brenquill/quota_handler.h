// The quota handler's run: its arguments and set-up, the check of who runs
// it, the size of the message, and the answer it gives the handler runtime
// on standard error.
#pragma once

#include <cstddef>

struct quota_handler_t {
    char hostname[65];
    const char* context;
    const char* sender;
    const char* sender_domain; // after the sender's first '@', or ""
    char* const* recipients;
    int recipient_count;
    long message_size;
};

// Logging (syslog, trace ids, level raised by VANTOR_LOG_LEVEL), the
// arguments, the host name and the ignored signals: 0, or -1 after the
// failure is reported (a short argument list also on standard error).
int quota_handler_init(quota_handler_t* handler, int argc, char* const argv[]);

// Whether the real user and group are user and group; a user or group that
// does not exist is logged and is no match.
bool caller_is(const char* user, const char* group);
// postfix with popuser or postfix, or popuser with popuser.
bool caller_allowed();

// Bytes readable from fd until its end; 0 (logged) when reading fails.
long stdin_size(int fd);

// 1 when every recipient has a Maildir that the message would take over
// its quota, 0 as soon as one has not.
int all_recipients_over_quota(const quota_handler_t* handler);

// The answer on standard error, and the exit status that goes with it.
int answer_skip();
int answer_full(const char* context);
