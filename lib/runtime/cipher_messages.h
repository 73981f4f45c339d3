// The texts that the password cipher logs, in one place for code and tests.
#pragma once

namespace vantor::cipher_msg {

inline constexpr char unknownCipher[] = "Unknown encryption cipher: '%s'";                                   // LOG_ERR
inline constexpr char keyTooLong[] = "Not enough space supplied to read encryption key data from '%s'";      // LOG_CRIT
inline constexpr char keyOpen[] = "Can't read encryption key from '%s': %s (%d)";                            // LOG_ERR
inline constexpr char keyShort[] = "Failed to read entire encryption key from '%s': %s (%d)";                // LOG_ERR
inline constexpr char createFailed[] = "Failed to create encryption cipher '%s'. Invalid key or IV length?"; // LOG_ERR
inline constexpr char cleanupFailed[] =
    "Failed to clean up cipher context after unsuccessfull construction";                         // LOG_INFO
inline constexpr char initFailed[] = "Failed to initialize encryption cipher '%s' with key '%s'"; // LOG_ERR
inline constexpr char releaseUnknown[] =
    "Failed to correctly destroy encryption cipher '%s'. A programming error?"; // LOG_INFO
inline constexpr char tooMuchData[] =
    "Attempt to feed into symmetric cipher more %s data (%zu bytes) than it's designed to handle."; // LOG_WARNING

} // namespace vantor::cipher_msg
