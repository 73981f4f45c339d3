// Who is sending: the caller's identity as the handlers see it, and the
// envelope sender settled for a call that names none. Failures are logged
// (LOG_ERR, warnings at LOG_WARNING) and leave the sender unset.
#pragma once

#include "mailflow/header_list.h"

#include <sys/types.h>

// The kinds of caller the handlers tell apart.
enum class Caller {
    mail_service, // popuser, sending for a mailbox
    web_server,   // www-data
    system_user,  // anybody else
};

// popuser and www-data by their uids (unknown users match nobody).
Caller classify_caller(uid_t uid, long popuser);

// Sets exactly one of KVX_OVERRIDE_SENDER, KVX_SENDER_VHOST_ID and
// KVX_SENDER_USER_ID for the handlers, sets KVX_INSIDE_SENDMAIL and removes
// KV_VHOST_ID.
void set_caller_environment(uid_t uid, long popuser);

// The sender for a call without one: the From address for popuser and
// www-data; for a system user the From address when its domain belongs to
// the user's subscription, else user@<the domain of its home directory>.
// A new string, or null.
char* settle_sender(const header_list_t* headers, Caller caller, const char* user_name);

// user@domain, the domain being the directory under vhosts_dir that holds
// the user's home; null when the home is elsewhere.
char* sysuser_sender(const char* user_name, const char* vhosts_dir);
