// The SRS secret of this host: read from its file, or made from random bytes
// and stored there on first use, and the codec keyed with it. Failures are
// reported through the log hooks (the console ones during set-up).
#pragma once

#include <cstddef>

#include "mailflow/srs_codec.h"

// The secret of the file at path into out (size bytes): the first line
// without surrounding white space. A missing file is created for owner
// (its uid and primary group, mode 0640) with a new secret; when another
// process creates it first, its secret is read back. 0, or -1 after the
// failure is logged. A link, an empty or short secret are refused.
int srs_secret_obtain(char* out, size_t size, const char* path, const char* owner);

// A codec keyed with the secret of path, separator '=', hashes of 4
// characters; null after "Unable to get SRS password" was logged.
srs_codec_t* srs_table_setup(const char* path, const char* owner);
// Frees the codec, wiping the secret.
void srs_table_free(srs_codec_t* codec);
