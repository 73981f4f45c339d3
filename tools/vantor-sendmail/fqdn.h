// The host's fully qualified name, for a sender made up from the caller's
// user name. Failures are logged at LOG_ERR with a hint on fixing the host.
#pragma once

#include <cstddef>

// The canonical name of the host into buffer: 0, or -1.
int detect_fqdn(char* buffer, size_t size);
