// The texts vantor-sendmail logs and the fixed paths it uses, kept in one
// place so that code and tests agree on every byte. Most are printf formats.
#pragma once

namespace vantor::sendmail {

// Executed with execv by run_directly and spawned by the sender process with the spool file as its
// standard input, both after switch_to_sendmail_group.
inline constexpr char realSendmail[] = "/usr/lib/vantor-9.0/sendmail/sendmail.postfix";
// Opened read-only by outgoing_domain_allowed on every call; when it cannot be opened the answer
// is 0.
inline constexpr char outgoingDb[] = "/var/lib/vantor/mail/outgoing/data.db";
// While control_flag_exists reports this flag, runs_directly sends every call to the real
// sendmail.
inline constexpr char wrapperOffFlag[] = "mail@disable-sendmail-wrapper";
inline constexpr char logIdent[] = "vantor-sendmail";

namespace msg {

// Direct run and main.
inline constexpr char directExecFailed[] = "execv(%s): Failed to execute original sendmail utility directly: %s [%d]";
// These texts hold no conversion but are still passed where a format is expected, so any '%' added
// to one would be read as a conversion.
inline constexpr char spoolFailed[] = "Unable to save stdin content to temporary file";
inline constexpr char openSpoolFailed[] = "Unable to open temporary file";
inline constexpr char fromNoMemory[] = "Unable to allocate memory to extract 'From' header data";
inline constexpr char outgoingRequestFailed[] = "Outgoing database request failed.";
inline constexpr char domainTooLong[] = "Buffer for domain name is too short";
inline constexpr char noSysuserDomain[] = "Unable to retrieve sysuser domain.";
inline constexpr char noPasswdRecord[] = "Cannot get password record for user '%s'";
inline constexpr char noSysuserName[] = "Unable to retrieve sysuser name";
inline constexpr char noSystemUserName[] = "Unable to retrieve system user name";
inline constexpr char handlerArgsNoMemory[] = "Unable to allocate memory to store arguments for mail handlers.";
inline constexpr char handlerArgsFailed[] = "Unable to prepare arguments for mail handlers.";
inline constexpr char argvRecipientsFailed[] = "Unable to get list of recipients from command line args.";
inline constexpr char headerRecipientsTooMany[] =
    "Unable to add all recipients specified in headers: total number of arguments exceeds %d";
inline constexpr char headerRecipientsTooLong[] =
    "Unable to read all recipients specified in headers: a header is longer than Postfix keeps";
inline constexpr char headerRecipientsFailed[] = "Unable to get list of recipients from message headers.";
inline constexpr char headerRecipientsNoMemory[] =
    "Unable to allocate memory to store all recipients specified in headers: %s";
inline constexpr char addressUndecided[] =
    "Postfix cannot tell where mail for <%s> goes; the message is not sent, try again later";
inline constexpr char auditFromTo[] = "from=<%s> to=<%s>";
// Both %ju conversions take uintmax_t, so the uid and the parent pid must be cast to it before
// they are passed.
inline constexpr char auditUser[] = "uid=%ju username=%s ppid=%ju";
inline constexpr char auditCwd[] = "cwd=%s";
inline constexpr char auditCmdline[] = "cmdline=%s";
inline constexpr char auditPhpScript[] = "X-PHP-Originating-Script=%s";
// errno comes first and strerror second, as send_message passes them.
inline constexpr char forkFailed[] = "fork failed (%d): %s";
// Logged by send_message when cleanup_wait fails, and by the sender process when it cannot wait
// for the real sendmail.
inline constexpr char waitFailed[] = "waitpid failed";

// The sender process.
inline constexpr char openSpoolFileFailed[] = "Unable to open temporary file `%s' (%d): %s";
inline constexpr char mtaExecFailed[] = "Unable to execute MTA";
inline constexpr char mtaAbnormalEnd[] = "sendmail process did not exit normally";
// Logged for every nonzero code, 1 included, even though send_message later reports 1 as 0.
inline constexpr char mtaExitCode[] = "sendmail unsuccessfully finished with exitcode %d";

// The worker.
inline constexpr char workerPipeFailed[] = "Unable to create pipe to mail handlers process: %s";
// These formats go through log_errno, which supplies errno and then strerror, so each must keep
// its %d before its %s.
inline constexpr char noMailGroup[] = "Unable to get mail group passwd record (%d): %s";
inline constexpr char noMailUser[] = "Unable to get mail user passwd record (%d): %s";
inline constexpr char setMailUserFailed[] = "Unable to set mail user uid/gid.";
inline constexpr char setgidFailed[] = "Failed to change gid (%d): %s";
inline constexpr char setuidToMailUserFailed[] = "Failed to change uid (%d): %s";
inline constexpr char dataWriteFailed[] = "Failed to write mail handler DATA (%zu bytes) into pipe: %s";
// Ends in its own newline, unlike the other texts.
inline constexpr char handlerSaid[] = "Mail handler '%s' said: %s\n";
inline constexpr char fdopenFailed[] = "fdopen() failed: %s";
inline constexpr char chmfromNoMemory[] = "Unable to get envelope sender from '%s' DATA command: %s";
inline constexpr char workerWaitFailed[] = "waitpid failed (%d): %s";
inline constexpr char workerKilled[] = "Worker process failed to execute handlers (%d)";
inline constexpr char workerExitCode[] = "Worker process failed to execute handlers: unexpected exit code: %d";
inline constexpr char handlerCannotRun[] = "A mail handler cannot run on this message; it is not sent, try again later";
// A switch that left more privilege than asked for stops the process before
// it runs anything.
inline constexpr char rootNotRegained[] = "Unable to regain root privileges after reading as popuser (%d): %s";
// The effective uid comes first and the intended uid second, both as uintmax_t; holds_only_uid
// logs it before switch_to_sendmail_group exits with 70 or switch_to_popuser returns 255.
inline constexpr char privilegesKept[] = "Effective uid %ju differs from the intended uid %ju; nothing is executed";

// Users and groups.
inline constexpr char noSendmailGroup[] = "Unable to get sendmail group passwd record (%d): %s";
// The uid comes first, then strerror and errno, in a different order from the formats that
// log_errno fills.
inline constexpr char setuidFailed[] = "setuid(%d) failed: %s [%d]";
inline constexpr char noMailIds[] = "Unable to get mail user uid or gid.";
// The path comes first, then errno and strerror, as chown_to_popuser passes them.
inline constexpr char chownFailed[] = "Unable to change ownership of mail file `%s' (%d): %s";

// Options.
inline constexpr char unknownOption[] = "Unknown option '-%c'";
inline constexpr char missingArgument[] = "Option '-%c' requires an argument";
inline constexpr char argvRecipientsTooMany[] =
    "Unable to add all recipients specified in argv: total number of arguments exceeds %d";
inline constexpr char argvRecipientsNoMemory[] = "Unable to allocate memory to store all recipients specified in argv";

// The outgoing database.
inline constexpr char dbPrepareFailed[] = "Unable to prepare SQL statement for query '%s': %s";
// Used for the first parameter of both queries; ask gets dbBindDomain with the domain query and
// dbBindAlias with the alias query for the second parameter.
inline constexpr char dbBindSysuser[] = "Unable to bind parameter sysuser: %s";
inline constexpr char dbBindDomain[] = "Unable to bind parameter domain: %s";
inline constexpr char dbBindAlias[] = "Unable to bind parameter alias: %s";
// Logged when a step ends in neither SQLITE_ROW nor SQLITE_DONE; ask still counts that step as "no
// row".
inline constexpr char dbReadFailed[] = "Unable to read data from outgoing database: %s";

// my_popen: the fork and execve failures at LOG_CRIT, the dup ones at LOG_ERR.
inline constexpr char popenForkFailed[] = "my_popen(): fork() failed: %s [%d]";
inline constexpr char popenDupWrite[] = "dup of write side of pipe failed";
inline constexpr char popenDupRead[] = "dup of read side of pipe failed";
// strerror comes before errno here, the reverse of forkFailed.
inline constexpr char popenExecFailed[] = "my_popen(): execve(%s) failed: %s [%d]";

} // namespace msg
} // namespace vantor::sendmail
