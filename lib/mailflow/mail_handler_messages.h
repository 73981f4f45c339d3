// The texts that the mail-handler runtime logs, in one place so that code and
// tests agree on every byte. Most are printf formats.
#pragma once

namespace vantor::mailflow::mh_msg {

// Opening and tuning handlers.db (shared by every SQLite user of the flow).
inline constexpr char openReadonly[] = "Unable to open database(readonly) %s: %s";
inline constexpr char noDbHandle[] = "general DB errror";
inline constexpr char prepareFailed[] = "Unable to prepare SQL statement for query '%s': %s";
inline constexpr char tuneFailed[] = "Tune database: %s";

// Building the list.
inline constexpr char fullListFailed[] = "Unable to get full handlers list";
inline constexpr char globalFailed[] = "Unable to get global handlers from the database";
inline constexpr char recipientDomainFailed[] = "Unable to get recipient-domain handlers from the database";
inline constexpr char senderDomainFailed[] = "Unable to get sender-domain handlers from the database";
inline constexpr char recipientFailed[] = "Unable to get recipient handlers from the database";
inline constexpr char recipientsBeyondSelection[] =
    "Handlers are selected for at most %d recipients; this message has more";
inline constexpr char senderFailed[] = "Unable to get sender handlers from the database";
inline constexpr char badGlobalAddress[] = "Incorrect recipient address for global handler `%s', expected [NULL|%s|%s]";
inline constexpr char cloneFailed[] = "Unable to clone handlers data record";
inline constexpr char saveFailed[] = "Unable to save the data from SELECT query";
inline constexpr char bindFailed[] = "Unable to bind parameter '%s' to the 'SELECT' query: %s";
inline constexpr char stepFailed[] = "Unable to get data from mail handlers database: %s";
inline constexpr char findFailed[] = "Unable to select data from handlers database: %s";

// Running handlers.
inline constexpr char systemError[] = "System error: %s";
inline constexpr char outOfMemory[] = "Out of memory. %s: %d";
inline constexpr char unknownType[] = "Unknown MH_TYPE: %d";
inline constexpr char tempNameTooLong[] = "Unable to generate a tempfile name. Path too long";
inline constexpr char openFailed[] = "System error (%s): %s";
inline constexpr char renameFailed[] = "Unable to rename '%s' file: %s";
inline constexpr char ownerModeFailed[] = "Unable to set ownership/permissions for file: %s: %s";
// A handler that cannot run because of the message itself (name, file,
// reason): the message is deferred rather than passed unseen.
inline constexpr char cannotRun[] = "Mail handler '%s' cannot run on %s: %s; the message is deferred";
inline constexpr char fileRefused[] = "the file was replaced by something else";
inline constexpr char pastDeadline[] = "the verdict is no longer awaited";

// Starting a handler and reading its verdict.
inline constexpr char forkexec[] = "mh_forkexec";
inline constexpr char fork[] = "_mh_fork";
inline constexpr char standardFds[] = "%s(%s): values 0,1,2 not allowed for variables fd_in & fd_out\n";
inline constexpr char pipeFailed[] = "%s(%s): pipe failed: %s";
inline constexpr char forkFailed[] = "%s(%s): Error occured during fork(): %s";
inline constexpr char stderrLine[] = "%s%s: stderr: %s";
inline constexpr char waitFailed[] = "%s(%s): Error occured during waiting the child process with pid: %d: %s\n";
inline constexpr char killed[] = "%s(%s): The child process with pid %d killed by signal %i\n";
inline constexpr char stopped[] = "%s(%s): The child process with pid %d stopped by signal %i\n";
inline constexpr char timedOut[] = "%s(%s): The child process with pid %d ran longer than %d seconds and was killed";
inline constexpr char unrecognizedStatus[] = "%s(%s): unrecognized status code '%i'";
// Written by the child on its standard error when execve fails.
// In pieces, because the child may not format: the executable goes after the
// first, strerror after the second, and the third or fourth ends it.
inline constexpr char execFailed[] = "Mail handler call failed. Error occured during execv(";
inline constexpr char execFailedReason[] = "):\n";
inline constexpr char execFailedEnd[] = ".\n";
inline constexpr char execFaultHint[] =
    ", possible reason - terminated NULL parameter is absent in parameter 'char **args'.\n";

// Reply codes.
inline constexpr char rcodeTooSmall[] = "Buffer is too small to store rcode";
inline constexpr char xcodeTooSmall[] = "Buffer is too small to store xcode";

// Creating a database (LOG_CRIT).
inline constexpr char handlersLabel[] = "mail handlers";
inline constexpr char dirnameFailed[] = "Unable to get dirname for %s database (%s): %s (%d)";
inline constexpr char mkdirFailed[] = "Unable to create directories for %s database (%s): %s (%d)";
inline constexpr char memoryError[] = "Memory allocation error";
inline constexpr char recreateFailed[] = "Unable to re-create %s database: %s";
inline constexpr char recreateFailedBare[] = "Unable to re-create %s database";
inline constexpr char openWritable[] = "Unable to open database %s: %s";
inline constexpr char createDirFailed[] = "Unable to create directory for mail handlers database for(%s): %s";
inline constexpr char groupFailed[] = "Unable to get mail handlers group uid: %s";
inline constexpr char ownerFailed[] = "Unable to set owner on %s: %s";
inline constexpr char modeFailed[] = "Unable to set permissions on %s: %s";

} // namespace vantor::mailflow::mh_msg
