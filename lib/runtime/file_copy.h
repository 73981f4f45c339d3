// Whole-file copies: an atomic replacement through a temporary file and
// rename, and a plain copy under the destination's lock file. Both report
// their failures and return 1; they never throw or exit.
#pragma once

#include <sys/types.h>

// Replaces dst with a copy of src owned by uid:gid with mode. dst is either
// untouched or completely replaced, and no temporary file is left behind.
// 0 on success, 1 on failure (logged at LOG_ERR).
int copy_file_atomic(const char* src, const char* dst, uid_t uid, gid_t gid, mode_t mode);

// Copies src over dst (truncating it, created with src's mode; "-" is
// standard output) while holding dst's lock file. The same path for both is
// success at once. 0 or 1.
int copy_file_locked(const char* src, const char* dst);
