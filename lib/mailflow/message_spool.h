// Spooling of a message that arrives on standard input into the handlers'
// spool folder, where the mail handlers read and rewrite it. Failures are
// logged at level 3 and leave no file behind.
#pragma once

inline constexpr char HANDLERS_SPOOL_DIR[] = "/opt/vnt/handlers/spool";

// Copies standard input to a new file "messageXXXXXX" (mode 0600) in the
// spool folder and syncs it; its path (free with free()), or null.
char* spool_stdin();
