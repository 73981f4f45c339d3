// The texts vnt-pc-remote writes and the fixed paths it uses, kept in one
// place so that code and tests agree on every byte. Most are printf formats.
#pragma once

namespace vantor::milter {

inline constexpr char logIdent[] = "vnt-pc-remote";
inline constexpr char filterName[] = "VantorFilter";
inline constexpr char spoolTemplate[] = "/opt/vnt/handlers/spool/mlfi.XXXXXX";
inline constexpr char postmapPath[] = "/usr/sbin/postmap";
inline constexpr char poplockMap[] = "hash:/var/spool/postfix/vantor-pop/poplock";
// The file postmap reads for poplockMap.
inline constexpr char poplockDb[] = "/var/spool/postfix/vantor-pop/poplock.db";
inline constexpr char logLevelVariable[] = "VANTOR_LOG_LEVEL";
inline constexpr char traceIdVariable[] = "VANTOR_LOG_TRACE_ID";

// The header that would be one more than this rejects the message.
inline constexpr int headerLimit = 2000;

namespace msg {

// Command line and start-up, on standard error.
inline constexpr char usage[] =
    "Usage: %s -p socket-addr [-n] [-v] [-t timeout] [-s] [-b] [-P pidfile] [-u user] [-g group]\n";
inline constexpr char missingSocket[] = "%s: Missing required -p argument\n";
inline constexpr char illegalSocket[] = "Illegal socket address: %s\n";
inline constexpr char setconnFailed[] = "smfi_setconn failed\n";
inline constexpr char unsupportedSocket[] = "Unsupported socket address type: unix or local\n";
inline constexpr char illegalTimeout[] = "Illegal timeout: %s\n";
inline constexpr char settimeoutFailed[] = "smfi_settimeout failed\n";
inline constexpr char emptyPidfile[] = "Empty pidfile path.\n";
inline constexpr char registerFailed[] = "smfi_register failed\n";
// The listening socket is opened before the daemon goes into the background
// and gives up root: the reason, or noReason when libmilter left none.
inline constexpr char opensocketFailed[] = "smfi_opensocket failed: %s\n";
inline constexpr char noReason[] = "see the mail log";
inline constexpr char daemonFailed[] = "Cannot daemonize\n";
inline constexpr char pidfileFailed[] = "Cannot create pidfile: %s";
inline constexpr char pidfileForeign[] = "the path holds a link, a special file or a file of another user";
// The reason when the daemon that wrote the pid file still runs.
inline constexpr char pidfileRunning[] = "vnt-pc-remote already runs with pid %d";
// The reason when another process holds a lock on the file: a start under
// way, or anyone who opened the file while it was readable to others.
inline constexpr char pidfileLocked[] = "the file is locked by another process and names no running vnt-pc-remote";
// The reason when the path kept naming another file while it was locked.
inline constexpr char pidfileSwapped[] = "the file at the path keeps being replaced";
inline constexpr char groupRecord[] = "Unable to get group '%s' record (%d): %s\n";
inline constexpr char groupChange[] = "Failed to change group id = %d (%d): %s\n";
inline constexpr char userRecord[] = "Unable to get user '%s' passwd record (%d): %s\n";
inline constexpr char userChange[] = "Failed to change user id = %d (%d): %s\n";
inline constexpr char groupsDrop[] = "Failed to drop supplementary groups (%d): %s\n";
inline constexpr char stillRoot[] =
    "Running as root: mail handlers run with root's rights; start the daemon with -u to run them as another user";

// Connections and messages, to syslog.
inline constexpr char badAddress[] = "[conn:%p] Unable to interpret remote host address";
inline constexpr char aborted[] = "[conn:%p] Message aborted.";
inline constexpr char tooManyRecipients[] = "[conn:%p] Max supported rcptto reached.";
inline constexpr char fromTo[] = "%s: from=<%s> to=<%s>";
inline constexpr char listFailed[] = "Unable to get %s handlers list";
inline constexpr char mkstempFailed[] = "[conn:%p] mkstemp(%.*s) failed: %s";
inline constexpr char noTempName[] = "[conn:%p] Temporary file name is not available.";
inline constexpr char fdopenFailed[] = "[conn:%p] fdopen(%d, 'w') of file %s failed: %s";
inline constexpr char spoolCloseFailed[] = "[conn:%p] Unable to complete the spool file %s: %s";
inline constexpr char noStart[] = "[conn:%p] A mail handler could not be started; the client is asked to retry";
inline constexpr char handlerCannotRun[] =
    "[conn:%p] A mail handler cannot run on this message; the client is asked to retry";
inline constexpr char answerNotAwaited[] =
    "[conn:%p] Postfix no longer waits for the verdict (%s): the handlers left do not run, the client is asked to retry";
inline constexpr char headerNoData[] =
    "[conn:%p] Header handler called but DATA handler not. Milter configurations may be wrong.";
inline constexpr char eohNoData[] =
    "[conn:%p] End of header handler called but DATA handler not. Milter configurations may be wrong.";
inline constexpr char bodyNoData[] =
    "[conn:%p] Body handler called but DATA handler not. Milter configurations may be wrong.";
inline constexpr char eomNoData[] =
    "[conn:%p] End of message handler called but DATA handler not. Milter configurations may be wrong.";
inline constexpr char headerLimitExceeded[] =
    "[conn:%p] Message header limit (%d) exceeded. Probably malformed message or spam. Dropping it.";
inline constexpr char handlerHeadersExceeded[] =
    "[conn:%p] Internal error: mail handlers generated message "
    "with too many headers (more than %d). Dropping message.";
inline constexpr char reopenFailed[] = "[conn:%p] failed to open file with message modified by handler: %s [%d]";
inline constexpr char noReplyCode[] = "SMTP reply code was not specified by handler";
inline constexpr char replyNoMemory[] = "Cannot allocate memory for reply message, it will be lost";
inline constexpr char setreplyFailed[] = "smfi_setreply failed";
// The system's fixed texts, kept word for word (the "FIXME:" and the trailing
// dots included): log readers tell the three places apart by them.
inline constexpr char envTooSmallV6[] = "FIXME: internal env string buffer is too small..";
inline constexpr char envTooSmallV4[] = "FIXME: internal env string buffer is too small";
inline constexpr char envTooSmall[] = "FIXME: internal env string buffer is too small...";
inline constexpr char systemError[] = "System error: %s";
// An envelope address (as the client wrote it) that Postfix could not route
// either; the message gets a temporary failure.
inline constexpr char addressUndecided[] = "Postfix cannot tell where mail for <%s> goes; try again later";

// POP-before-SMTP look-up.
inline constexpr char poplockMissing[] =
    "POP-before-SMTP map %s does not exist yet: clients without SMTP authentication count as not authorised";
inline constexpr char poplockFailed[] =
    "[conn:%p] POP-before-SMTP look-up of %s failed, the client counts as not authorised: %s";
// poplockFailed's reason when postmap was killed, or failed and said nothing.
inline constexpr char postmapAbnormal[] = "postmap failed without a message";
// poplockFailed's reason when postmap did not answer in time (someone holds
// the map's lock, say): the seconds it was given.
inline constexpr char postmapTimedOut[] = "postmap did not answer within %lld seconds";
inline constexpr char poplockMalformed[] = "[conn:%p] POP-before-SMTP record of %s is malformed: %s";
inline constexpr char pipeFailed[] = "Unable to create a pipe to %s: %s";
inline constexpr char forkFailed[] = "Unable to start %s: %s";
// postmap's standard error when it cannot be executed: path, strerror.
inline constexpr char postmapExecFailed[] = "execv(%s) failed: %s\n";

} // namespace msg
} // namespace vantor::milter
