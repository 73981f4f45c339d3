// The texts that the editable message object, local delivery and the SRS
// sender recovery log, in one place so that code and tests agree on every
// byte. Most are printf formats.
#pragma once

namespace vantor::mailflow::mh_message_msg {

// Reading a message from standard input.
inline constexpr char noMemory[] = "cannot allocate memory for mail data structure";
inline constexpr char createFailed[] = "cannot create temporary file '%s': (%d) %s";
inline constexpr char openFailed[] = "cannot open temporary file '%s': (%d) %s";
inline constexpr char parseFailed[] = "cannot parse the e-mail's envelope.";
inline constexpr char headersFailed[] = "cannot save the e-mail's headers.";
inline constexpr char bodyFailed[] = "cannot save the e-mail's body.";

// Writing the edited message.
inline constexpr char readFailed[] = "Unable to open file '%s': %s";
inline constexpr char commitCreateFailed[] = "cannot create temporary file to deliver email '%s'- (%d) %s";
inline constexpr char commitWriteFailed[] = "cannot write e-mail into '%s'.";
inline constexpr char printHeadersFailed[] = "cannot write the e-mail's envelope into '%s'.";
inline constexpr char printBodyFailed[] = "cannot write the e-mail's body into '%s'.";
inline constexpr char standardOutput[] = "stdout";
inline constexpr char moveFailed[] = "Unable to move email into folder";

// Local delivery.
inline constexpr char openMessageFailed[] = "Unable to read mail message from '%s' for delivery to '%s': %s [%d]";
inline constexpr char shortAddress[] =
    "Unable to deliver mail message to short address '%s' - I don't know how to do it";
inline constexpr char noDeliveryMethod[] =
    "Unable to deliver mail message to '%s' because I failed to find suitable delivery method";
// LOG_INFO.
inline constexpr char deliveryFailed[] = "Mail delivery from '%s' to '%s' into 'INBOX%s' failed with return code %d";
inline constexpr char deliveryNoMemory[] = "Unable to deliver mail - out of memory: %s [%d]";
inline constexpr char folderTooLong[] = "IMAP folder name 'INBOX%s' is too long to be present on file system";
inline constexpr char notRegularFile[] = "not a regular file";
inline constexpr char noMailUser[] = "Unable to deliver mail as user '%s': no such user";
// A delivery agent that could not be forked fails its delivery (-1), not
// the process: agentForkFailed with forkFailed (or the process library's
// text for dovecot-lda) and the reason, at LOG_ERR.
inline constexpr char forkFailed[] = "deliver_deliverquota: fork() failed";
inline constexpr char agentForkFailed[] = "%s: %s"; // the fork text, strerror
// Written to standard error when the agent cannot be started (as the
// mailbox owner); the delivery then counts as exited with 255.
inline constexpr char agentStartFailed[] = "cannot start the delivery agent as the mailbox owner\n";

// Sender recovery from an SRS address.
inline constexpr char srsFailed[] = "Unable to get sender from the SRS record: %s";

} // namespace vantor::mailflow::mh_message_msg
