// The descriptor walk over the mailbox tree shared by the delivery files and
// the quota file. Each step opens one component relative to the directory
// before it, so no link planted higher up can redirect a later step.
#include "mail/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

using vantor::process::FdHolder;

namespace vantor::mail {

namespace {

// A directory that only root can change: a link in it was put there by
// root, never by popuser, and may be followed.
bool trusted_dir(int dir)
{
    struct stat st;
    return fstat(dir, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

FdHolder open_start(std::string_view path)
{
    return FdHolder(open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Steps from dir through every component of dirs. ".." is refused: it would
// step out of the components already checked.
bool walk(FdHolder& dir, std::string_view dirs)
{
    while (dir.isOpen() && !dirs.empty()) {
        const size_t end = dirs.find('/');
        const std::string_view part = dirs.substr(0, end);
        dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            dir = FdHolder();
            errno = EINVAL;
            return false;
        }
        dir = open_dir_step(dir.get(), std::string(part));
    }
    return dir.isOpen();
}

} // namespace

FdHolder open_dir_step(int dir, const std::string& name)
{
    FdHolder next(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.isOpen() || errno != ENOTDIR)
        return next;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return next;
    }
    if (!trusted_dir(dir)) {
        errno = ELOOP;
        return next;
    }
    return FdHolder(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool locate(const char* path, Place& place)
{
    const std::string_view text(path);
    const size_t slash = text.rfind('/');
    place.name = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
    if (place.name.empty() || place.name == "." || place.name == "..") {
        errno = EINVAL;
        return false;
    }
    place.dir = open_start(text);
    return walk(place.dir, slash == std::string_view::npos ? std::string_view() : text.substr(0, slash));
}

FdHolder open_dir_path(const char* path)
{
    const std::string_view text(path);
    if (text.empty()) {
        errno = ENOENT;
        return FdHolder();
    }
    FdHolder dir = open_start(text);
    walk(dir, text);
    return dir;
}

} // namespace vantor::mail
