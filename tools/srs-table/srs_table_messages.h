// The texts srs-table writes and the fixed paths it uses, kept in one place
// so that code and tests agree on every byte. Most are printf formats.
#pragma once

#include "runtime/mail_user.h"

namespace vantor::srs_table {

inline constexpr char secretPath[] = "/var/lib/vantor/mail/srs/secret";
inline constexpr const auto& secretOwner = vantor::mailUser;
inline constexpr char randomSource[] = "/dev/urandom";
inline constexpr char logIdent[] = "srs-table";

// A secret shorter than this is no secret: an empty or cut file (a crash
// while it was first written, a hand edit) would key every hash with next
// to nothing and let anyone forge addresses.
inline constexpr int secretMinLength = 16;
// The first line of the secret file must be shorter than this.
inline constexpr int secretBufferSize = 50;
// Random bytes of a new secret: 24 base64 characters.
inline constexpr int secretRandomBytes = 18;
// Longest request line, without its newline.
inline constexpr int requestMax = 4095;

namespace msg {

// Set-up, through the console hooks.
inline constexpr char readFailed[] = "Unable to read the password from file %s\n";
inline constexpr char notRegular[] = "The path %s is not a regular file";
inline constexpr char accessFailed[] = "Unable to access '%s': %s";
inline constexpr char randomOpen[] = "Unable to open '/dev/urandom':%s";
inline constexpr char generateFailed[] = "Unable to generate SRS password: %s";
inline constexpr char saveFailed[] = "Unable to save new SRS password into: %s";
inline constexpr char tooShort[] = "The SRS password in %s is shorter than %d characters";
inline constexpr char noPassword[] = "Unable to get SRS password";

// Service, to syslog at LOG_INFO.
inline constexpr char decodeFailed[] = "Unable to decode query: %s\n";
inline constexpr char rewritten[] = "<%s> rewritten as <%s>";
inline constexpr char notRewritten[] = "<%s> not rewritten: %s";
inline constexpr char encodeFailed[] = "Unable to encode query: %s\n";
inline constexpr char tooLong[] = "Request longer than %d bytes refused";

// Reply texts, before encoding.
inline constexpr char replyNotSrs[] = "Not SRS address";
inline constexpr char replyInvalid[] = "Invalid request";
// Already encoded: it is sent when encoding failed.
inline constexpr char replySystemError[] = "System%20error";

} // namespace msg
} // namespace vantor::srs_table
