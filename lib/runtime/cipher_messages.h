// The texts that the password cipher logs, in one place for code and tests.
#pragma once

namespace vantor::cipher_msg {

inline constexpr char unknownCipher[] = "Unknown encryption cipher: '%s'";                                    // level 3
inline constexpr char keyTooLong[] = "Not enough space supplied to read encryption key data from '%s'";       // level 2
inline constexpr char keyOpen[] = "Can't read encryption key from '%s': %s (%d)";                             // level 3
inline constexpr char keyShort[] = "Failed to read entire encryption key from '%s': %s (%d)";                 // level 3
inline constexpr char createFailed[] = "Failed to create encryption cipher '%s'. Invalid key or IV length?";  // level 3
inline constexpr char cleanupFailed[] = "Failed to clean up cipher context after unsuccessfull construction"; // level 6
inline constexpr char initFailed[] = "Failed to initialize encryption cipher '%s' with key '%s'";             // level 3
inline constexpr char releaseUnknown[] =
    "Failed to correctly destroy encryption cipher '%s'. A programming error?"; // level 6
inline constexpr char tooMuchData[] =
    "Attempt to feed into symmetric cipher more %s data (%zu bytes) than it's designed to handle."; // level 4

} // namespace vantor::cipher_msg
