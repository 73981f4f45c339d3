// The texts that the message utilities and the header reader log, kept in one
// place so that code and tests agree on every byte. Most are printf formats.
#pragma once

namespace vantor::mailflow::msg {

// Any allocation failure that has no text of its own; strerror(errno).
inline constexpr char systemError[] = "System error: %s";

// spool_stdin.
inline constexpr char spoolCreate[] = "cannot create temporary file - (%d) %s";
inline constexpr char spoolSave[] = "cannot save message from stdin to temporary file";
inline constexpr char spoolFsync[] = "cannot fsync temporary file - (%d) %s";
inline constexpr char spoolClose[] = "cannot close temporary file - (%d) %s";
// check_spool_dir: the folder and why it is refused.
inline constexpr char spoolDirUnsafe[] = "Refusing the spool folder %s: %s";
inline constexpr char spoolDirNotDirectory[] = "it is a symbolic link or not a directory";
inline constexpr char spoolDirWorldWritable[] = "others can write to it";
// spool_open_read: the file and why it is refused.
inline constexpr char spoolFileRefused[] = "Refusing the spool file %s: %s";
inline constexpr char spoolFileLink[] = "it is a symbolic link";
inline constexpr char spoolFileNotRegular[] = "it is not a regular file";
inline constexpr char spoolFileHardLink[] = "it has more than one name";
inline constexpr char spoolFileOwner[] = "it is owned by another user";

// get_message_headers: one parse error at LOG_WARNING (function, line, reason).
inline constexpr char headerParse[] = "%s: Can't parse the header line '%s' (%s)";
inline constexpr char headerReverse[] = "%s: Can't reverse list of headers";
inline constexpr char headerReader[] = "get_message_headers";
inline constexpr char reasonNoEol[] = "header doesn't contain the end of line";
inline constexpr char reasonValueMemory[] = "memory for a header value can't be allocated";
inline constexpr char reasonNoValue[] = "value of the header can't be extracted from the line";
inline constexpr char reasonNotAdded[] = "header struct wasn't added to the temporary list";

// Maildir paths.
inline constexpr char maildirTooLong[] =
    "Either domain name '%s' or mailname '%s' are too long to store Maildir path in the provided buffer";
inline constexpr char folderTooLong[] =
    "Domain name '%s', mailname '%s', or IMAP folder 'INBOX%s' are too long to store folder path in the provided buffer";
inline constexpr char folderInvalid[] =
    "Supplied IMAP folder name '%s' is not valid. '.' should be used as a separator";
inline constexpr char maildirUnsafeName[] = "Domain name '%s' or mailname '%s' cannot be part of a Maildir path";

// sockaddr_to_string, for an address family other than IPv4 and IPv6.
inline constexpr char unknownFamily[] = "Unknown AF";

// Reading an address as Postfix routes it: postconf's path and why it
// failed; myorigin's file; a table, the key and why its look-up failed.
inline constexpr char settingsUnreadable[] = "Cannot read Postfix's address settings through %s: %s";
inline constexpr char settingsUnexpected[] = "unexpected output";
inline constexpr char myoriginUnreadable[] = "Cannot read myorigin from %s";
inline constexpr char tableLookupFailed[] = "Cannot look up '%s' in %s: %s";
// The reason settingsUnreadable and tableLookupFailed give for a postconf or
// postmap killed at its deadline: the seconds it was given.
inline constexpr char toolTimedOut[] = "no answer within %lld seconds";
inline constexpr char destinationFileUnreadable[] = "Cannot read the mydestination file %s";
inline constexpr char tooManyLookups[] = "Addresses that need more than %d mydestination look-ups";
inline constexpr char routingTooLong[] = "An address of %zu bytes still routes after %zu steps";
inline constexpr char caseFoldUnavailable[] = "Cannot fold letters beyond ASCII as Postfix does: %s";

} // namespace vantor::mailflow::msg
