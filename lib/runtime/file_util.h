// Small file-system utilities: owners and modes, directory creation, file
// creation and truncation, first-line reading and case-insensitive look-up of
// directory entries. They report through print_error with status 0 or the
// log hook at LOG_ERR and return a code; mkdir_p_owner alone can end the
// process (a directory it cannot create).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// chown, then chmod. 0, or -1 (logged at LOG_ERR).
int chown_chmod(const char* path, uid_t uid, gid_t gid, mode_t mode);
// chown_chmod when path exists, else 0.
int chown_chmod_if_exists(const char* path, uid_t uid, gid_t gid, mode_t mode);
// To the user's uid and primary gid; -1 for an unknown user.
int chown_chmod_to_user(const char* path, const char* user, mode_t mode);

// mkdir (an existing directory is fine), chown and chmod. 0, or -1.
int mkdir_chown_chmod(const char* path, uid_t uid, gid_t gid, mode_t mode);
// Creates every missing component under umask 0, parents with mode & 0777 and
// the last one with mode, each new one owned by uid:gid; existing components
// are left unchanged. Returns 0; a component that cannot be created ends the
// process with status 1.
int mkdir_p_owner(const char* path, uid_t uid, gid_t gid, mode_t mode);
// Creates every missing component with mode 0755 (umask applies). 1 done, 0
// failed with errno (ENOTDIR for a component that is not a directory).
int mkdir_p(const char* path);

// A missing from is success (0); an existing to is refused (-1).
int rename_dir_if_free(const char* from, const char* to);

// Empty file with mode 0644 (for a new file). 0, or -1 (logged at LOG_ERR).
int truncate_or_create_file(const char* path);
// Creates path with mode 0644 when missing, keeps any content. 0, or -1.
int create_file_if_missing(const char* path);
// fclose, reporting a failure; its result.
int fclose_checked(FILE* file);

// *out = the first of the NULL-terminated paths that exists: 1, or 0 with
// *out null.
int first_existing_path(const char** out, const char* const* paths);

// The first line of path without surrounding white space, NUL-terminated in
// buffer; an empty file gives an all-zero buffer. 0, or -1 when the file
// cannot be read or the line does not fit.
int read_first_line(char* buffer, size_t size, const char* path);

// Looks name up in dir ignoring case; type is an S_IFMT value or 0 for any.
// When the directory does not report an entry's type, examine non-zero
// checks it with lstat, otherwise the entry is taken. 0 with name overwritten
// by the stored spelling, or -1 with errno (ENOENT when absent).
int find_entry_nocase(const char* dir, char* name, mode_t type, int examine);

// "regular file", "directory", ... or "unknown".
const char* file_type_name(mode_t mode);
