// The install step of every file and folder of the build: run by
// `cmake --install` (see vnt_install_file in VntTargets.cmake) as
//
//   vnt-install-file DESTDIR MODE SOURCE DESTINATION   a file, MODE in octal
//   vnt-install-file DESTDIR folder DESTINATION [MODE] a folder and its parents
//
// With MODE the folder itself is given that mode, made or found.
//
// Root installs the sendmail wrapper set-uid root, so a name on its way that
// another account could change would let that account choose what root makes
// set-uid or overwrites. Every folder from / (through DESTDIR) down is opened
// without following a link and must be root's (or the installing account's)
// and writable by no one else; a sticky folder above the destination's own
// folder (/tmp holding a staging root, /run/lock) is accepted, since others
// may add names there but never remove or rename root's. A missing folder is
// made 0755 whatever the umask. A file is written under a fresh name in its
// folder, given its owner and mode on the descriptor and renamed into place,
// so no path is ever written through twice. Anything else is refused with a
// message naming the path, exit status 1, and nothing is written there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr mode_t FOLDER_MODE = 0755;

// A refusal: the message names the path and says why.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw Refused(path + ": " + why);
}

[[noreturn]] void failed(const std::string& what, const std::string& path)
{
    throw Refused(path + ": " + what + ": " + strerror(errno));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The account that installs: root for a real install. Folders on the way
// must be root's or its own.
uid_t installer()
{
    return geteuid();
}

// Checks a folder opened on the way. last: the folder that receives the
// file, where a sticky bit does not help (anyone who can add names there
// could put them where the new file goes).
void checkFolder(int fd, const std::string& path, bool last)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        failed("stat", path);
    if (!S_ISDIR(st.st_mode))
        refuse(path, "not a folder");
    if (st.st_uid != 0 && st.st_uid != installer())
        refuse(path, "a folder of uid " + std::to_string(st.st_uid) + ", neither root's nor the installer's");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0))
        refuse(path, "a folder that others can write to");
}

// Opens name in the folder at, never through a link, making it (0755) when
// it is missing.
Fd openFolder(int at, const std::string& name, const std::string& path, bool last)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(openat(at, name.c_str(), flags));
    bool made = false;
    if (fd.get() < 0 && errno == ENOENT) {
        // Another account may make it first in a sticky folder: then it is
        // theirs and the check below refuses it.
        if (mkdirat(at, name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            failed("cannot make the folder", path);
        fd = Fd(openat(at, name.c_str(), flags));
    }
    if (fd.get() < 0) {
        if (errno == ELOOP)
            refuse(path, "a link, not a folder");
        if (errno == ENOTDIR)
            refuse(path, "not a folder");
        failed("cannot open the folder", path);
    }
    checkFolder(fd.get(), path, last);
    if (made && fchmod(fd.get(), FOLDER_MODE) != 0)
        failed("cannot set the mode", path);
    return fd;
}

// The folder of destination inside root, every folder on the way checked
// (and made when missing). root is absolute and has no links, "." or "..".
Fd openFolders(const std::filesystem::path& root, const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& part : root.relative_path())
        names.push_back(part.string());
    for (const auto& part : folder.relative_path())
        names.push_back(part.string());
    std::string path = "/";
    Fd fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        failed("cannot open the folder", path);
    checkFolder(fd.get(), path, names.empty());
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "." || names[i] == ".." || names[i].empty())
            refuse(path + names[i], "not a plain folder name");
        path += (path == "/" ? "" : "/") + names[i];
        fd = openFolder(fd.get(), names[i], path, i + 1 == names.size());
    }
    return fd;
}

// A fresh name beside name for the new copy. The caller makes the file with
// O_EXCL, so nobody else can have it open or have put a link there.
std::string temporaryName(const std::string& name)
{
    std::random_device random;
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%08x", random());
    return "." + name + "." + suffix;
}

// The file at name in folder, when it is a plain file with a set-uid or
// set-gid bit: an older copy of a program that is about to be replaced or
// removed. Another name for it (a hard link made while the folder's
// protection allowed it) would outlive the replacement, so the caller takes
// the bits away through this descriptor. Opened without following a link and
// without waiting on a FIFO.
Fd openSetId(int folder, const std::string& name)
{
    Fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID)) == 0)
        return Fd();
    return fd;
}

// Leaves an older set-id copy readable and runnable by no one but its owner,
// as package managers do before they replace one: whatever other name it
// still has stops running with its owner's rights.
void disarm(const Fd& old, const std::string& path)
{
    if (old.get() >= 0 && fchmod(old.get(), 0600) != 0)
        failed("cannot take the set-uid bit from the older copy", path);
}

// Removes what an install killed before its rename left under name's
// temporary names: it may be an older set-uid copy, whose faults an upgrade
// must not leave reachable. Only root can add names to the folder, so they
// are all an install's own.
void removeLeftovers(int folder, const std::string& name, const std::string& path)
{
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    const std::string prefix = "." + name + ".";
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.size() == prefix.size() + 8 && entryName.starts_with(prefix) &&
            entryName.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
            found.push_back(entryName);
    }
    closedir(dir);
    for (const std::string& leftover : found) {
        disarm(openSetId(folder, leftover), path);
        unlinkat(folder, leftover.c_str(), 0);
    }
}

// Removes the temporary name unless the file was renamed into place.
class Temporary {
public:
    Temporary(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~Temporary()
    {
        if (!name_.empty())
            unlinkat(folder_, name_.c_str(), 0);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    const std::string& name() const { return name_; }
    void kept() { name_.clear(); }

private:
    int folder_;
    std::string name_;
};

void copyAll(int from, int to, const std::string& source, const std::string& path)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failed("cannot read", source);
        if (got == 0)
            return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                failed("cannot write", path);
            done += put;
        }
    }
}

void installFile(const std::filesystem::path& root, mode_t mode, const std::string& source,
                 const std::filesystem::path& destination)
{
    const std::string name = destination.filename().string();
    const std::string path = (root / destination.relative_path()).string();
    if (name.empty() || name == "." || name == "..")
        refuse(path, "not a file name");
    // A FIFO or device in the build's place would hang the install or feed
    // it whatever the device gives.
    const Fd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat built {};
    if (in.get() < 0 || fstat(in.get(), &built) != 0)
        failed("cannot open", source);
    if (!S_ISREG(built.st_mode))
        refuse(source, "not a plain file");
    const Fd folder = openFolders(root, destination.parent_path());
    // A folder in the file's place would be kept and made set-uid by a plain
    // copy; rename would refuse it anyway, but say what is wrong.
    struct stat st {};
    if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        refuse(path, "a folder where the file goes");
    removeLeftovers(folder.get(), name, path);

    std::string temporary;
    Fd out;
    for (int attempt = 0; out.get() < 0; ++attempt) {
        temporary = temporaryName(name);
        out = Fd(openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0 && (errno != EEXIST || attempt == 100))
            failed("cannot make a temporary file", path);
    }
    Temporary guard(folder.get(), temporary);
    copyAll(in.get(), out.get(), source, path);
    // Owner before mode: chown clears the set-uid bit.
    if (installer() == 0 && fchown(out.get(), 0, 0) != 0)
        failed("cannot set the owner", path);
    if (fchmod(out.get(), mode) != 0)
        failed("cannot set the mode", path);
    if (fsync(out.get()) != 0)
        failed("cannot write", path);
    // Taken before the rename, disarmed after it: the name never lacks a
    // working program, and the older copy loses its bits once it is no
    // longer the one in place.
    const Fd old = openSetId(folder.get(), name);
    if (renameat(folder.get(), guard.name().c_str(), folder.get(), name.c_str()) != 0)
        failed("cannot rename into place", path);
    guard.kept();
    disarm(old, path);
    fsync(folder.get());
}

// DESTDIR as a path from / without links, "." or "..", so that the walk can
// refuse every link below it; / without DESTDIR. A link on DESTDIR's own way
// is followed only when it is root's or the installer's and lies in a folder
// that passes the walk's check: one that another account made (a staging
// root's name taken first under a shared /tmp) could send root's install
// wherever that account liked, the host's own / among them. A missing part
// and whatever follows it are kept as written; the walk makes them.
std::filesystem::path stagingRoot(const std::string& destdir)
{
    if (destdir.empty())
        return "/";
    constexpr int LINKS_MAX = 40;
    int links = 0;
    std::vector<std::string> pending;
    for (const auto& part : std::filesystem::absolute(destdir).relative_path())
        pending.push_back(part.string());
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> resolved;
    bool missing = false;
    const auto joined = [&resolved]() {
        std::string path;
        for (const std::string& name : resolved)
            path += "/" + name;
        return path.empty() ? std::string("/") : path;
    };
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            continue;
        }
        const std::string folderPath = joined();
        const Fd folder(missing ? -1 : open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            // Missing (or not a folder): the walk makes it or says why.
            missing = true;
            resolved.push_back(name);
            continue;
        }
        const std::string path = folderPath + (folderPath == "/" ? "" : "/") + name;
        struct stat st {};
        if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            resolved.push_back(name);
            continue;
        }
        checkFolder(folder.get(), folderPath, false);
        if (st.st_uid != 0 && st.st_uid != installer())
            refuse(path, "a link of uid " + std::to_string(st.st_uid) + ", neither root's nor the installer's");
        if (++links > LINKS_MAX)
            refuse(path, "too many links");
        std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
        const ssize_t got = readlinkat(folder.get(), name.c_str(), target.data(), target.size());
        if (got < 0 || static_cast<size_t>(got) >= target.size())
            failed("cannot read the link", path);
        const std::filesystem::path to(std::string(target.data(), static_cast<size_t>(got)));
        if (to.is_absolute())
            resolved.clear();
        std::vector<std::string> parts;
        for (const auto& part : to.relative_path())
            parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
    return joined();
}

bool parseMode(const std::string& text, mode_t* mode)
{
    char* end = nullptr;
    const unsigned long value = strtoul(text.c_str(), &end, 8);
    *mode = static_cast<mode_t>(value);
    return !text.empty() && *end == '\0' && value <= 07777;
}

int usage()
{
    fprintf(stderr, "usage: vnt-install-file DESTDIR MODE SOURCE DESTINATION\n"
                    "       vnt-install-file DESTDIR folder DESTINATION [MODE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3)
        return usage();
    const bool folder = args[1] == "folder";
    if (folder ? args.size() != 3 && args.size() != 4 : args.size() != 4)
        return usage();
    const std::filesystem::path destination = folder ? args[2] : args[3];
    mode_t mode = 0;
    if (!destination.is_absolute() || (args.size() == 4 && !parseMode(folder ? args[3] : args[1], &mode)))
        return usage();
    try {
        const std::filesystem::path root = stagingRoot(args[0]);
        if (!folder) {
            installFile(root, mode, args[2], destination);
            return 0;
        }
        const Fd made = openFolders(root, destination);
        if (args.size() == 4 && fchmod(made.get(), mode) != 0)
            failed("cannot set the mode", (root / destination.relative_path()).string());
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "vnt-install-file: refused %s; nothing was installed there\n", e.what());
        return 1;
    }
}
