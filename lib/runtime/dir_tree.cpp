// Directory-tree walkers. Every directory is opened relative to its parent's
// descriptor without following links, and every entry is examined and
// changed through that descriptor, so an entry swapped for a symbolic link
// while the walk runs cannot lead it outside the tree. The working directory
// is never changed.
#include "runtime/dir_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/dir_stream.h"
#include "runtime/file_messages.h"
#include "runtime/log.h"

namespace msg = vantor::file_msg;

namespace {

// A directory open for walking: its descriptor for the *at calls, its stream
// for the entries. O_NONBLOCK: a fifo in the place of a directory must not
// block the open.
vantor::DirStream open_dir(int parent, const char* name)
{
    // A failed openat hands the stream a closed descriptor, so the result is simply not open and
    // errno still holds openat's cause.
    return vantor::DirStream(
        vantor::UniqueFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
}

// Reports name with the pending errno; 1 for the caller's result.
int report(const char* format, const char* name)
{
    print_error(0, format, name, strerror(errno));
    return 1;
}

// Same report as report(), but the status 1 ends the process, so callers go on as if the call had
// succeeded.
[[noreturn]] void fatal(const char* format, const char* name)
{
    print_error(1, format, name, strerror(errno));
    exit(1); // print_error with a status does not return
}

// The recursion sums raw st_blocks counts; dir_tree_size_at multiplies by 512 once, at the end.
off_t units(const struct stat& st, bool in_blocks)
{
    return in_blocks ? st.st_blocks : st.st_size;
}

// Size of parent/name (st is its lstat) and everything below it, in the
// units of in_blocks; -1 when a directory cannot be read.
off_t tree_units(int parent, const char* name, const struct stat& st, bool in_blocks)
{
    // A directory counts its own entry before its contents: a 4096-byte directory holding files of
    // 10 and 20 bytes totals 4126.
    off_t total = units(st, in_blocks);
    if (!S_ISDIR(st.st_mode))
        return total;
    vantor::DirStream dir = open_dir(parent, name);
    if (!dir.isOpen())
        return -1;
    while (const dirent* entry = dir.nextChild()) {
        struct stat entry_st;
        // An entry that vanished or cannot be examined is skipped and does not fail the size.
        if (fstatat(dir.fd(), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        off_t below = tree_units(dir.fd(), entry->d_name, entry_st, in_blocks);
        // One unreadable subdirectory makes the whole result -1 rather than a partial sum.
        if (below < 0)
            return -1;
        total += below;
    }
    // A null entry means either the end or a failed read; only readFailed tells them apart.
    return dir.readFailed() ? -1 : total;
}

// What the owner and the mode walkers do to regular files and directories.
class TreeChange {
public:
    virtual ~TreeChange() = default;
    virtual int file(int dir, const char* name) const = 0;
    virtual int directory(int fd) const = 0;
    // Used when the walk's own path is a regular file; the owner walk gives it the same text as
    // fileMessage.
    const char* topFileMessage;
    const char* fileMessage;
    const char* dirMessage;

protected:
    TreeChange(const char* top_file, const char* file, const char* dir)
        : topFileMessage(top_file), fileMessage(file), dirMessage(dir)
    {
    }
};

class OwnerChange : public TreeChange {
public:
    OwnerChange(uid_t uid, gid_t gid) : TreeChange(msg::walkChown, msg::walkChown, msg::dirChown), uid_(uid), gid_(gid)
    {
    }
    int file(int dir, const char* name) const override { return fchownat(dir, name, uid_, gid_, AT_SYMLINK_NOFOLLOW); }
    // Changes the directory through the descriptor the walk opened, so the directory changed is
    // the one whose entries were listed.
    int directory(int fd) const override { return fchown(fd, uid_, gid_); }

private:
    uid_t uid_;
    gid_t gid_;
};

class ModeChange : public TreeChange {
public:
    ModeChange(mode_t file_mode, mode_t dir_mode)
        : TreeChange(msg::topChmod, msg::walkChmod, msg::dirChmod), fileMode_(file_mode), dirMode_(dir_mode)
    {
    }
    int file(int dir, const char* name) const override { return fchmodat(dir, name, fileMode_, AT_SYMLINK_NOFOLLOW); }
    int directory(int fd) const override { return fchmod(fd, dirMode_); }

private:
    mode_t fileMode_;
    mode_t dirMode_;
};

void change_directory(int parent, const char* name, const TreeChange& change, bool include_top)
{
    vantor::DirStream dir = open_dir(parent, name);
    // Also fatal when the entry stopped being a directory, or became a link, between its fstatat
    // and this open.
    if (!dir.isOpen())
        fatal(msg::dirOpen, name);
    while (const dirent* entry = dir.nextChild()) {
        struct stat st;
        if (fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry removed after it was listed is skipped.
            if (errno == ENOENT)
                continue;
            fatal(msg::walkStat, entry->d_name);
        }
        // Links, fifos, devices and sockets are left as they are.
        if (S_ISDIR(st.st_mode))
            change_directory(dir.fd(), entry->d_name, change, true);
        else if (S_ISREG(st.st_mode) && change.file(dir.fd(), entry->d_name) != 0)
            fatal(change.fileMessage, entry->d_name);
    }
    if (dir.readFailed())
        fatal(msg::dirOpen, name);
    // The directory is changed only after all its entries have been handled.
    if (include_top && change.directory(dir.fd()) != 0)
        fatal(change.dirMessage, name);
    if (dir.close() != 0)
        fatal(msg::dirClose, name);
}

void change_tree(const char* path, const TreeChange& change, bool include_top)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            // A missing starting path is reported but not fatal; the walk does nothing.
            report(msg::entryMissing, path);
            return;
        }
        fatal(msg::entryStat, path);
    }
    // A link given as the starting path is left untouched, as is its target.
    if (S_ISLNK(st.st_mode))
        return;
    if (S_ISREG(st.st_mode)) {
        if (change.file(AT_FDCWD, path) != 0)
            fatal(change.topFileMessage, path);
        return;
    }
    // AT_FDCWD makes a relative path resolve against the working directory.
    change_directory(AT_FDCWD, path, change, include_top);
}

int remove_directory(int parent, const char* name, bool include_top, bool stop_on_error);

int remove_entry(int dir, const char* name, bool stop_on_error)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : report(msg::walkStat, name);
    if (S_ISDIR(st.st_mode))
        return remove_directory(dir, name, true, stop_on_error);
    // ENOENT here means another process removed it first, which counts as success.
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
        return report(msg::walkUnlink, name);
    return 0;
}

int remove_directory(int parent, const char* name, bool include_top, bool stop_on_error)
{
    int failed = 0;
    {
        vantor::DirStream dir = open_dir(parent, name);
        if (!dir.isOpen())
            return report(msg::dirOpen, name);
        while (const dirent* entry = dir.nextChild()) {
            if (remove_entry(dir.fd(), entry->d_name, stop_on_error) != 0) {
                failed = 1;
                // Without stop_on_error the walk goes on to the remaining entries and failed stays
                // 1.
                if (stop_on_error)
                    break;
            }
        }
        if (dir.readFailed())
            failed = report(msg::dirOpen, name);
        if (dir.close() != 0)
            failed = report(msg::dirClose, name);
    }
    // Runs after the contents; if some entry could not be removed this fails and is reported as
    // well.
    if (include_top && unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        failed = report(msg::dirRemove, name);
    // 0 or 1, not a count of failures.
    return failed;
}

} // namespace

off_t dir_tree_size(const char* path, int in_blocks)
{
    return dir_tree_size_at(AT_FDCWD, path, in_blocks);
}

off_t dir_tree_size_at(int dir, const char* name, int in_blocks)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const off_t total = tree_units(dir, name, st, in_blocks != 0);
    if (total < 0)
        return -1;
    // st_blocks counts 512-byte blocks: 8 blocks give 4096 bytes.
    return in_blocks ? total * 512 : total;
}

void chown_tree(const char* path, uid_t uid, gid_t gid, int include_top)
{
    change_tree(path, OwnerChange(uid, gid), include_top != 0);
}

void chmod_tree(const char* path, mode_t file_mode, mode_t dir_mode, int include_top)
{
    change_tree(path, ModeChange(file_mode, dir_mode), include_top != 0);
}

int chown_chmod_tree(const char* path, uid_t uid, gid_t gid, mode_t file_mode, mode_t dir_mode, int include_top)
{
    // Each walk ends the process on a failure other than a missing path, so reaching the return
    // means both completed.
    chown_tree(path, uid, gid, include_top);
    chmod_tree(path, file_mode, dir_mode, include_top);
    return 0;
}

int remove_tree(const char* path, int include_top, int stop_on_error)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : report(msg::entryStat, path);
    // A link at the top is unlinked itself; its target is never touched.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (unlink(path) != 0 && errno != ENOENT)
            return report(msg::topUnlink, path);
        return 0;
    }
    // Directories and every other type go here, where opening anything but a directory fails and
    // is reported.
    return remove_directory(AT_FDCWD, path, include_top != 0, stop_on_error != 0);
}

void remove_tree_or_exit(const char* path, int include_top)
{
    // Stops at the first failure; the failure was already reported by remove_tree.
    if (remove_tree(path, include_top, 1) != 0)
        exit(1);
}
