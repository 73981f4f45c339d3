// Paths into the mailbox tree, opened one directory at a time by descriptor.
// The tree belongs to popuser while the callers run as root, so a symbolic
// link is followed only inside a directory that root alone can change: one
// that popuser planted ends the walk with ELOOP. Failures leave errno set.
#pragma once

#include <string>

#include "process/fd_holder.h"

namespace vantor::mail {

// The directory that holds a file, and the file's name in it.
struct Place {
    vantor::process::FdHolder dir;
    std::string name;
};

// The directory name inside dir, opened for reading. A link there is
// followed only when dir is root's alone; otherwise ELOOP.
vantor::process::FdHolder open_dir_step(int dir, const std::string& name);

// Opens the directory part of path (from "/" or the working directory) with
// open_dir_step and names the last component. A path that ends in "/", ".",
// or "..", or that holds ".." anywhere, is refused with EINVAL.
bool locate(const char* path, Place& place);

// The directory path itself, every component opened with open_dir_step;
// ".." is refused with EINVAL.
vantor::process::FdHolder open_dir_path(const char* path);

} // namespace vantor::mail
