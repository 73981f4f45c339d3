// The texts that the delivery-file functions report, kept in one place so
// that code and tests agree on every byte. Most are printf formats.
#pragma once

namespace vantor::mail::delivery_msg {

// Local delivery agent detection, LOG_ERR.
inline constexpr char noLda[] = "Unable to detect IMAP/POP3 server type - no LDA found";
inline constexpr char ldaUnusable[] =
    "Unable to detect IMAP/POP3 server type - LDA is present at '%s' but is not a regular file or is not executable";

// Path builders, through print_error.
inline constexpr char badNames[] = "empty mailname or maildomain";
inline constexpr char idnFailed[] = "idn_toascii(%s) failed: %s";
inline constexpr char homeTooLong[] =
    "Either domain name '%s' or mailname '%s' are too long to store mailname home path in the provided buffer";
inline constexpr char qmailTooLong[] =
    "Either domain name '%s' or mailname '%s' are too long to store .qmail path in the provided buffer";

// Old delivery lines, LOG_WARNING.
inline constexpr char removeOldFailed[] = "Unable to remove old delivery strings from '%s'";

// Default delivery file, LOG_ERR.
inline constexpr char defaultUnusable[] = "Unable to get default delivery transport string from %s\n";
inline constexpr char defaultOpen[] = "Unable to open default delivery config file(%s): %s\n";
inline constexpr char defaultNoLine[] = "Unable to read line from file: %s: %s\n";
inline constexpr char addDeliveryFailed[] = "Unable to add delivery string to '%s'";

// The "| true" writer, LOG_ERR.
inline constexpr char trueOpen[] = "Unable to open '%s': %s";
inline constexpr char trueWrite[] = "Unable to write to '%s': %s";

// Forwards, through print_error.
inline constexpr char idnEmailFailed[] = "idn_email_toascii(%s) failed: %s";
inline constexpr char badForward[] = "Invalid forward address '%s'";
inline constexpr char addBuildFailed[] = "asprintf(\"&%%s\", %s) failed: %s";
inline constexpr char removeBuildFailed[] = "asprintf(\"&%%s\", %s): %s";
inline constexpr char addForwardFailed[] = "Unable to add string to %s file.";
inline constexpr char removeForwardFailed[] = "Unable to remove string from %s file.";

// What the throwing wrappers put in front of the path.
inline constexpr char unableToModify[] = "unable to modify ";

} // namespace vantor::mail::delivery_msg
