// The texts that the Maildir++ quota file code reports, kept in one place so
// that code and tests agree on every byte. Those with conversions are printf
// formats.
#pragma once

namespace vantor::mail::quota_msg {

// set_mbox_quota.
inline constexpr char idnFailed[] = "idn_toascii(%s) failed: %s";
inline constexpr char pathTooLong[] = "domain and/or user name too long to be stored on the filesystem";
inline constexpr char openMbox[] = "unable to change to mbox folder %s: %s";
inline constexpr char attachmentsSize[] = "unable to count attachments folder size";
inline constexpr char attachmentsTooBig[] = "WARNING: @attachments directory is big enough to disable delivery!";
// Thrown as std::invalid_argument; the name follows, then "'".
inline constexpr char invalidDomain[] = "invalid domain name '";
inline constexpr char invalidMailname[] = "invalid mail name '";

// write_maildirsize.
inline constexpr char noHostname[] = "Unable to receive hostname";
inline constexpr char writeData[] = "unable to write data to file";
inline constexpr char commitData[] = "unable to commit written data to file";
inline constexpr char attemptsExceeded[] = "Maximal allowed number of attempts to create a maildirsize file exceeded";
inline constexpr char badEntry[] = "Bad/unrecognized entry %s within Maildir folder %s\n"; // entry, Maildir path
inline constexpr char maildirOpen[] = "Unable to open Maildir folder. Has it just been removed?";
// Inside the Maildir's tmp/.
inline constexpr char tempName[] = "%lu.%u.%s-maildirsize";
inline constexpr char fileContent[] = "%ldS,%lldC\n%12ld%12lld\n";

// update_max_folder_mtime, with "cur" or "new".
inline constexpr char subfolderTooLong[] = "Maildir subfolder '%s' name too long to fit the allowed buffer";
inline constexpr char subfolderStat[] = "Maildir subfolder '%s' stat failed";

// scan_maildir_usage, to standard error.
inline constexpr char statContinue[] = "unable to stat('%s'). Continue.\n";

// read_maildirsize, through the log hooks at LOG_ERR.
inline constexpr char headerCorrupted[] = "maildirsize quota header is corrupted. Please run quarnel utility to fix.";

} // namespace vantor::mail::quota_msg
