// The texts brenquill writes and logs and the fixed names it uses, kept in
// one place so that code and tests agree on every byte. Most are printf
// formats.
#pragma once

#include "runtime/mail_user.h"

namespace vantor::brenquill {

inline constexpr char logIdent[] = "brenquill";
inline constexpr char postaliasPath[] = "/usr/sbin/postalias";
inline constexpr char aliasesMap[] = "hash:/var/spool/postfix/vantor/aliases";
inline constexpr char virtualMap[] = "hash:/var/spool/postfix/vantor/virtual";
inline constexpr char permanentContext[] = "permanent";

// The users and groups that may run the handler: the milter's and the
// sendmail wrapper's workers.
inline constexpr const auto& popUser = vantor::mailUser;
inline constexpr char postfixUser[] = "postfix";

// Bare names in the aliases map may name each other in a ring; a chain
// that has not reached an address after this many look-ups never will.
inline constexpr int maxAliasLookups = 16;
// Room for a Maildir path, as get_maildir_path is given it.
inline constexpr int maildirPathSize = 4097;

// Exit statuses.
inline constexpr int exitSkip = 5;
inline constexpr int exitDefer = 2;
inline constexpr int exitReject = 3;
inline constexpr int exitFailure = 255;

namespace msg {

// Standard error: the handler's answer. The words carry no newline.
inline constexpr char replyLine[] = "DATA REPLY:%d52:%d.2.2 Mailbox full\n";
inline constexpr char wordSkip[] = "SKIP";
inline constexpr char wordDefer[] = "DEFER";
inline constexpr char wordReject[] = "REJECT";

// Set-up.
inline constexpr char usage[] = "Some args not defined. Use %s <CONTEXT> <FROM> <TO>\n";
inline constexpr char noHostname[] = "Unable to get hostname";
inline constexpr char signalFailed[] = "set signal(%d) handler failed - %s";
inline constexpr char systemError[] = "System error: %s";
inline constexpr char initFailed[] = "Unable to intialize brenquill mail handler";

// Caller check.
inline constexpr char goAway[] = "I don't know you. Go away!\n";
inline constexpr char noSuchUser[] = "User '%s' or group '%s' doesn't seem to exist.";
inline constexpr char invalidCaller[] =
    "Invalid caller detected: uid=%d, gid=%d. Expected: user='%s' group='%s'; "
    "user='%s' group='%s' or group='%s'. Terminated.";

// Reading the message, LOG_WARNING.
inline constexpr char readFailed[] = "read(fd=%d) failed. %s: %d";

// Finding a Maildir. The fatal ones are logged through fatalFormat.
inline constexpr char fatalFormat[] = "%s. %s: %d";
inline constexpr char outOfMemory[] = "Out of memory";
inline constexpr char assembleFailed[] = "Failed to assemble Maildir path";
inline constexpr char assembleRealFailed[] = "Failed to assemble Maildir path for real address";
inline constexpr char statRealFailed[] = "Unable to get info about mail directory";
inline constexpr char statFailed[] = "stat('%s') failed. %s: %d";
// LOG_WARNING: names that cannot be folder names, alias rings, map failures.
inline constexpr char unsafeAddress[] = "Address '%s' cannot name a mailbox folder";
inline constexpr char aliasLoop[] = "Alias '%s' names no address after %d look-ups";
inline constexpr char lookupFailed[] = "postalias -q '%s' %s failed: %s";

} // namespace msg
} // namespace vantor::brenquill
