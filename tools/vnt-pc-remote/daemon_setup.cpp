// The pid file and the change of user and group of vnt-pc-remote. The daemon
// starts as root; the handlers it runs inherit whatever rights it keeps, so
// the switch leaves no supplementary group of root behind, and -u alone
// takes the user's own primary group rather than keeping root's.
#include "daemon_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "milter_messages.h"
#include "runtime/privilege_drop.h"
#include "runtime/unique_fd.h"

namespace msg = vantor::milter::msg;

milter_options_t milter_options{};

int write_pid_file(const char* path)
{
    // Root writes the file in a folder that others may be able to write to.
    // Nothing planted at the path may be written through: not a symbolic
    // link (O_NOFOLLOW), not a hard link to another file (a second name), not
    // a FIFO or device (O_NONBLOCK, then not a regular file), not someone
    // else's file. The file is truncated only once it is known to be ours.
    vantor::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    struct stat info;
    const char* reason = nullptr;
    if (!fd.isOpen() || fstat(fd.get(), &info) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid())
        reason = msg::pidfileForeign;
    else if (ftruncate(fd.get(), 0) != 0 || write(fd.get(), text, static_cast<size_t>(length)) != length)
        reason = std::strerror(errno);
    if (reason) {
        fd.closeQuietly();
        std::fprintf(stderr, msg::pidfileFailed, reason);
        std::fputc('\n', stderr);
        return -1;
    }
    if (vantor::closeDescriptor(fd.release()) != 0) {
        std::fprintf(stderr, msg::pidfileFailed, std::strerror(errno));
        std::fputc('\n', stderr);
        return -1;
    }
    return 0;
}

int switch_user_group(const char* user, const char* group)
{
    const passwd* account = nullptr;
    uid_t uid = 0;
    gid_t user_gid = 0;
    if (user) {
        errno = 0;
        account = getpwnam(user);
        if (!account) {
            const int error = errno;
            std::fprintf(stderr, msg::userRecord, user, error, error ? std::strerror(error) : "no such user");
            return -1;
        }
        uid = account->pw_uid;
        user_gid = account->pw_gid;
    }
    bool have_gid = false;
    gid_t gid = 0;
    if (group) {
        errno = 0;
        const struct group* record = getgrnam(group);
        if (!record) {
            const int error = errno;
            std::fprintf(stderr, msg::groupRecord, group, error, error ? std::strerror(error) : "no such group");
            return -1;
        }
        gid = record->gr_gid;
        have_gid = true;
    } else if (account) {
        gid = user_gid;
        have_gid = true;
    }
    // The group as the only one, then the gid, then the uid.
    const vantor::PrivilegeDrop drop{.groups = &gid,
                                     .groupCount = 1,
                                     .keepGroups = !have_gid,
                                     .gid = have_gid ? gid : vantor::kKeepGid,
                                     .uid = account ? uid : vantor::kKeepUid};
    const vantor::DropStep failed = vantor::dropPrivileges(drop, vantor::DropScope::process);
    const int error = errno;
    if (failed == vantor::DropStep::groups)
        std::fprintf(stderr, msg::groupsDrop, error, std::strerror(error));
    else if (failed == vantor::DropStep::gid)
        std::fprintf(stderr, msg::groupChange, static_cast<int>(gid), error, std::strerror(error));
    else if (failed == vantor::DropStep::uid)
        std::fprintf(stderr, msg::userChange, static_cast<int>(uid), error, std::strerror(error));
    return failed == vantor::DropStep::none ? 0 : -1;
}
