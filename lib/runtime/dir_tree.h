// Walkers over directory trees: total size, recursive owner and mode changes
// and recursive removal. They never follow a symbolic link, so a link inside
// a tree cannot lead them outside it. The owner and mode walkers end the
// process on most failures; the others report and return.
#pragma once

#include <sys/types.h>

// Bytes taken by path and, for a directory, everything below it (links
// counted as links): st_size, or st_blocks * 512 with in_blocks. -1 on failure.
off_t dir_tree_size(const char* path, int in_blocks);
// dir_tree_size of name inside the directory open as dir.
off_t dir_tree_size_at(int dir, const char* name, int in_blocks);

// Recursive chown of regular files and directories (the top directory only
// with include_top). A missing path is reported; other failures are fatal.
void chown_tree(const char* path, uid_t uid, gid_t gid, int include_top);
// The same walk with chmod: file_mode for regular files, dir_mode for
// directories.
void chmod_tree(const char* path, mode_t file_mode, mode_t dir_mode, int include_top);
// chown_tree, then chmod_tree. Returns 0.
int chown_chmod_tree(const char* path, uid_t uid, gid_t gid, mode_t file_mode, mode_t dir_mode, int include_top);

// Removes everything below path, and path itself with include_top. A missing
// path is success. 0 when everything went, non-zero otherwise; stop_on_error
// ends the walk at the first failure. Failures are reported; never exits.
int remove_tree(const char* path, int include_top, int stop_on_error);
// remove_tree with stop_on_error; exits with status 1 when it fails.
void remove_tree_or_exit(const char* path, int include_top);
