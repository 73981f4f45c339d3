// The texts pelvarin logs and the fixed names it uses, kept in one place so
// that code and tests agree on every byte. Most are printf formats.
#pragma once

#include "runtime/mail_user.h"

namespace vantor::pelvarin {

inline constexpr char logIdent[] = "pelvarin";
inline constexpr char postmapPath[] = "/usr/sbin/postmap";
inline constexpr char poplockMap[] = "hash:/var/spool/postfix/vantor-pop/poplock";
inline constexpr char poplockDir[] = "/var/spool/postfix/vantor-pop";
inline constexpr char poplockDbName[] = "poplock.db";
inline constexpr char mainMapDir[] = "/var/spool/postfix/vantor";
inline constexpr char poplockDbOwner[] = "postfix";
inline constexpr const auto& poplockDbGroup = vantor::mailGroup;
inline constexpr unsigned poplockDbMode = 0460;
// The folder in poplockDir a new map is made in, root's alone, before it
// takes the map's name.
inline constexpr char poplockAside[] = ".poplock.new";

// Lifetime of a record when POPLOCK_TIME is missing or unusable.
inline constexpr unsigned defaultMinutes = 20;

// Exit statuses.
inline constexpr int exitRecorded = 0;
inline constexpr int exitNotWanted = 1;
inline constexpr int exitBadInput = 2;
inline constexpr int exitNotRecorded = 3;

namespace msg {

// The record fed to postmap: address, deadline, mail name.
inline constexpr char record[] = "%s %lld:%s\n";

inline constexpr char noMemory[] = "poplockdb_write(): insufficient memory";
inline constexpr char startFailed[] = "poplockdb_write(): unable to start POPLOCK DB update process: %s";
inline constexpr char writeFailed[] =
    "poplockdb_write(ip='%s', deadline=%lld, mailname='%s'): unable to write POPLOCK DB record: %s";
inline constexpr char transactionFailed[] =
    "poplockdb_write(ip='%s', mailname='%s'): unable to complete POPLOCK DB transaction: %s";
// The reasons transactionFailed gives when postmap itself failed.
inline constexpr char postmapStatus[] = "postmap exited with status %d";
inline constexpr char postmapSignal[] = "postmap was killed by signal %d";
inline constexpr char postmapTimedOut[] = "postmap did not finish within %lld seconds";
// The map's folder and file, checked before postmap (running as root) opens
// the file by its name.
inline constexpr char unsafeDir[] =
    "poplockdb_write(): %s is not a directory that only root can write to, refusing to update the map in it";
inline constexpr char unsafeFile[] =
    "poplockdb_write(): %s is a symbolic link, a hard link or not a regular file, refusing to write through it";
inline constexpr char examineFailed[] = "poplockdb_write(): unable to examine %s: %s";
// A map file postmap cannot open is replaced.
inline constexpr char rebuilding[] =
    "poplockdb_write(): postmap cannot open %s, rebuilding the map; the records it held are lost";
// So is one postmap did not update in time, and one other accounts could open.
inline constexpr char rebuildingStuck[] =
    "poplockdb_write(): postmap did not finish with %s within %lld seconds, rebuilding the map; the records it held "
    "are lost";
inline constexpr char rebuildingOpen[] = "poplockdb_write(): %s is not %s:%s with mode %04o, rebuilding the map";
// The records of such a map go into the new one, unless they cannot be read.
inline constexpr char recordsLost[] = "poplockdb_write(): unable to read the records of %s (%s); they are lost";
inline constexpr char recordsDropped[] =
    "poplockdb_write(): %s could be written by other accounts, its records are dropped";
// A new map is made aside and then put in place.
inline constexpr char makeFailed[] = "poplockdb_write(): unable to make %s: %s";
inline constexpr char placeFailed[] = "poplockdb_write(): unable to put %s in place of %s: %s";
inline constexpr char notRecorded[] = "failed to pelvarin DB for '%s' from %s - POP before SMTP will not work";

// Refused input (exit status 2).
inline constexpr char noAddress[] = "TCPREMOTEIP is not set or holds no IP address";
inline constexpr char badAddress[] = "TCPREMOTEIP '%s' is not an IP address";
inline constexpr char noMailname[] = "AUTHENTICATED is not set or empty";
inline constexpr char badMailname[] = "AUTHENTICATED '%s' holds white space or control characters";

// The map file operations.
inline constexpr char fixOwnerFailed[] = "Unable to give %s to %s:%s with mode %04o: %s";
inline constexpr char linkFailed[] = "Unable to link %s to %s: %s";

} // namespace msg
} // namespace vantor::pelvarin
