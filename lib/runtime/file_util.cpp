// Owner and mode utilities, directory creation, small file helpers and the
// case-insensitive directory look-up. Failures are reported (print_error with
// status 0, or the log hook at LOG_ERR) and returned; mkdir_p_owner ends the
// process when it cannot create a directory.
#include "runtime/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/dir_stream.h"
#include "runtime/file_messages.h"
#include "runtime/log.h"
#include "runtime/text_trim.h"
#include "runtime/unique_fd.h"

namespace msg = vantor::file_msg;

namespace {

// Passed to open for files that do not exist yet; the process umask still clears bits from it, and
// an existing file keeps the mode it has.
constexpr mode_t NEW_FILE_MODE = 0644;
// The lstat path in entry_has_type holds this many characters plus the NUL; a joined "dir/name"
// longer than that is refused with ENAMETOOLONG instead of being cut.
constexpr size_t ENTRY_PATH_MAX = 4096;

// The path of each component of path from the top ("a", "a/b", "a/b/c");
// empty components (a leading, doubled or trailing '/') are skipped.
std::vector<std::string> component_paths(const std::string& path)
{
    std::vector<std::string> prefixes;
    // For "/a//b/" a prefix ends at indexes 2 and 5, giving "/a" and "/a//b": a cut is made only
    // before a '/' or at the end, and only after a non-'/' character, so an absolute path keeps
    // its leading '/' and an empty path gives no components.
    for (size_t end = 1; end <= path.size(); ++end)
        if ((end == path.size() || path[end] == '/') && path[end - 1] != '/')
            prefixes.push_back(path.substr(0, end));
    return prefixes;
}

bool is_directory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int create_and_close(const char* path, int flags)
{
    // O_CLOEXEC keeps the short-lived descriptor out of any child started meanwhile; -1 when open
    // fails, otherwise the result of vantor::closeDescriptor.
    int fd = open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC, NEW_FILE_MODE);
    return fd < 0 ? -1 : vantor::closeDescriptor(fd);
}

// Whether a directory entry whose name matched has the type asked for;
// failures to tell are remembered in *last_error and count as no.
bool entry_has_type(const char* dir, const dirent* entry, mode_t type, int examine, int* last_error)
{
    if (type == 0)
        return true;
    // DTTOIF turns the readdir type into S_IF* bits, saving an lstat per entry; like lstat, d_type
    // describes a symbolic link itself, not its target.
    if (entry->d_type != DT_UNKNOWN)
        return static_cast<mode_t>(DTTOIF(entry->d_type)) == type;
    if (!examine)
        return true;
    char path[ENTRY_PATH_MAX + 1];
    if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", dir, entry->d_name)) > ENTRY_PATH_MAX) {
        *last_error = ENAMETOOLONG;
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        // An entry that vanished since readdir is simply not there.
        if (errno != ENOENT)
            *last_error = errno;
        return false;
    }
    return (st.st_mode & S_IFMT) == type;
}

} // namespace

int chown_chmod(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    // chown comes first because changing the owner can clear the set-user-ID and set-group-ID
    // bits; the chmod that follows puts the requested mode back.
    if (chown(path, uid, gid) != 0) {
        log_hooks.log(LOG_ERR, msg::chownLog, path, strerror(errno));
        return -1;
    }
    if (chmod(path, mode) != 0) {
        log_hooks.log(LOG_ERR, msg::chmodLog, path, strerror(errno));
        return -1;
    }
    return 0;
}

int chown_chmod_if_exists(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    errno = 0;
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return chown_chmod(path, uid, gid, mode);
}

int chown_chmod_to_user(const char* path, const char* user, mode_t mode)
{
    // getpwnam can return null for an unknown name without touching errno, so it is cleared first
    // to keep an earlier value from being reported as the cause.
    errno = 0;
    const passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        print_error(0, msg::userNotFound, user);
        return -1;
    }
    return chown_chmod(path, pw->pw_uid, pw->pw_gid, mode);
}

int mkdir_chown_chmod(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    errno = 0;
    if (mkdir(path, mode) != 0 && errno != EEXIST) {
        print_error(0, msg::mkdirFailed, path, strerror(errno));
        return -1;
    }
    // An existing directory also gets its owner and mode, so repeated calls converge on uid:gid
    // and mode; ENOENT, an entry gone since mkdir, still counts as success.
    if (chown(path, uid, gid) != 0 && errno != ENOENT) {
        print_error(0, msg::mkdirChown, path, strerror(errno));
        return -1;
    }
    if (chmod(path, mode) != 0 && errno != ENOENT) {
        print_error(0, msg::mkdirChmod, path, strerror(errno));
        return -1;
    }
    return 0;
}

int mkdir_p_owner(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    // umask 0 makes mkdir apply the modes exactly as given; the old mask is restored after the
    // loop.
    const mode_t saved_mask = umask(0);
    const std::vector<std::string> parts = component_paths(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        // Example: mode 01777 gives every parent 0777 and only the last component 01777, since &
        // 0777 drops the special bits.
        if (mkdir(part, i + 1 == parts.size() ? mode : mode & 0777) == 0) {
            // Only a component created by this call is chowned; a chown failure is reported and
            // the loop goes on.
            if (chown(part, uid, gid) != 0)
                print_error(0, msg::mkdirPChown, part, strerror(errno));
        } else if (errno != EEXIST) {
            // Status 1 ends the process, so reaching the return means every component exists.
            print_error(1, msg::mkdirPCreate, part, strerror(errno));
        }
    }
    umask(saved_mask);
    return 0;
}

int mkdir_p(const char* path)
{
    // Unlike most helpers here, 1 means success and 0 failure; an empty path fails as ENOENT.
    if (*path == '\0') {
        errno = ENOENT;
        return 0;
    }
    for (const std::string& part : component_paths(path)) {
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return 0;
            }
            continue;
        }
        if (errno != ENOENT)
            return 0;
        // Another process may create the same directory at the same moment.
        if (mkdir(part.c_str(), 0755) != 0 && !(errno == EEXIST && is_directory(part.c_str())))
            return 0;
    }
    return 1;
}

int rename_dir_if_free(const char* from, const char* to)
{
    struct stat st;
    if (lstat(from, &st) != 0 && errno == ENOENT)
        return 0;
    // lstat sees any entry at to, even a dangling symbolic link; rename would otherwise replace an
    // existing file or empty directory there. errno is cleared because this refusal has no system
    // cause.
    if (lstat(to, &st) == 0) {
        errno = 0;
        print_error(0, msg::renameTargetExists, to);
        return -1;
    }
    if (rename(from, to) != 0) {
        print_error(0, msg::renameFailed, from, to, strerror(errno));
        return -1;
    }
    return 0;
}

int truncate_or_create_file(const char* path)
{
    if (create_and_close(path, O_TRUNC) != 0) {
        log_hooks.log(LOG_ERR, msg::truncateFailed, path, strerror(errno));
        return -1;
    }
    return 0;
}

int create_file_if_missing(const char* path)
{
    if (create_and_close(path, 0) != 0) {
        print_error(0, msg::createFailed, path, strerror(errno));
        return -1;
    }
    return 0;
}

int fclose_checked(FILE* file)
{
    const int result = fclose(file);
    if (result != 0)
        print_error(0, msg::fcloseFailed, strerror(errno));
    return result;
}

int first_existing_path(const char** out, const char* const* paths)
{
    for (; *paths != nullptr; ++paths) {
        struct stat st;
        if (stat(*paths, &st) == 0) {
            *out = *paths;
            return 1;
        }
        errno = 0;
    }
    *out = nullptr;
    return 0;
}

int read_first_line(char* buffer, size_t size, const char* path)
{
    // Zeroed first so an empty file, and every failure, leaves an empty string in buffer.
    memset(buffer, 0, size);
    FILE* in = fopen(path, "re");
    if (in == nullptr) {
        print_error(0, msg::openFileLine, path, strerror(errno));
        return -1;
    }
    char* line = nullptr;
    size_t capacity = 0;
    int result = 0;
    // getline also fails at end of file; only ferror makes that an error, so an empty file returns
    // 0.
    if (getline(&line, &capacity, in) < 0) {
        if (ferror(in)) {
            print_error(0, msg::readLineFailed, path);
            result = -1;
        }
    } else {
        const char* text = trim_space(line);
        // The line must be shorter than size to leave room for the NUL: size 8 takes at most 7
        // characters. text points into line, so it is copied before line is freed.
        if (strlen(text) < size) {
            strcpy(buffer, text);
        } else {
            errno = 0;
            print_error(0, msg::bufferTooShort);
            result = -1;
        }
    }
    free(line);
    fclose(in);
    return result;
}

int find_entry_nocase(const char* dir, char* name, mode_t type, int examine)
{
    vantor::DirStream stream(dir);
    if (!stream.isOpen())
        return -1;
    int last_error = 0;
    while (const dirent* entry = stream.next()) {
        if (strcasecmp(entry->d_name, name) == 0 && entry_has_type(dir, entry, type, examine, &last_error)) {
            // Equal but for case: the stored spelling has the same length.
            strcpy(name, entry->d_name);
            return 0;
        }
    }
    // An error that ended the listing replaces one remembered by entry_has_type.
    if (stream.readFailed())
        last_error = errno;
    stream.close();
    // ENOENT is set only when nothing failed; otherwise the failure that may have hidden a match
    // is reported.
    errno = last_error != 0 ? last_error : ENOENT;
    return -1;
}

const char* file_type_name(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFBLK:
        return "block device";
    case S_IFCHR:
        return "character device";
    case S_IFDIR:
        return "directory";
    case S_IFIFO:
        return "fifo";
    case S_IFLNK:
        return "symbolic link";
    case S_IFSOCK:
        return "socket";
    case S_IFREG:
        return "regular file";
    default:
        return "unknown";
    }
}
