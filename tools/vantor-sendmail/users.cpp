// User look-ups and privilege switches of vantor-sendmail. The look-ups go to
// getpwnam/getgrnam directly: the runtime's reporting look-ups also print on
// standard output, which belongs to the program that submits the mail.
#include "users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"
#include "runtime/mail_user.h"
#include "runtime/privilege_drop.h"
#include "runtime/user.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

namespace {

constexpr char kSendmailGroup[] = "vantorsendmail";

void log_errno(const char* format)
{
    const int error = errno;
    log_hooks.log(LOG_ERR, format, error, std::strerror(error));
}

// The group id, or -1 after logging format with errno.
long group_id(const char* name, const char* format)
{
    errno = 0;
    const group* found = getgrnam(name);
    if (!found) {
        log_errno(format);
        return -1;
    }
    return static_cast<long>(found->gr_gid);
}

// gid as the only supplementary group, and the gid when setGid. EPERM from
// setgroups means the process could not have set any other group either, so
// there is nothing to drop.
bool set_only_group(gid_t gid, bool setGid)
{
    const vantor::PrivilegeDrop drop{
        .groups = &gid, .groupCount = 1, .groupsMayBeRefused = true, .gid = setGid ? gid : vantor::kKeepGid};
    return vantor::dropPrivileges(drop, vantor::DropScope::process) == vantor::DropStep::none;
}

// Every uid slot holds uid: nothing the process runs can become anybody else.
bool holds_only_uid(uid_t uid)
{
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) == 0 && real == uid && effective == uid && saved == uid)
        return true;
    log_hooks.log(LOG_ERR, msg::privilegesKept, static_cast<uintmax_t>(geteuid()), static_cast<uintmax_t>(uid));
    return false;
}

} // namespace

long popuser_uid()
{
    errno = 0;
    const passwd* found = getpwnam(vantor::mailUser);
    if (!found) {
        log_errno(msg::noMailUser);
        return -1;
    }
    return static_cast<long>(found->pw_uid);
}

bool is_www_data(uid_t uid)
{
    const passwd* found = getpwnam("www-data");
    return found && found->pw_uid == uid;
}

char* caller_user_name()
{
    return strdup(get_user_name(getuid()));
}

int chown_to_popuser(int fd, const char* path)
{
    const long uid = popuser_uid();
    const long gid = group_id(vantor::mailGroup, msg::noMailGroup);
    if (uid < 0 || gid < 0) {
        log_hooks.log(LOG_ERR, msg::noMailIds);
        return 1;
    }
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::chownFailed, path, error, std::strerror(error));
        return 1;
    }
    return 0;
}

int switch_to_sendmail_group()
{
    int result = 0;
    const long gid = group_id(kSendmailGroup, msg::noSendmailGroup);
    // Without the group the caller's own primary group is all that stays.
    const gid_t only = gid < 0 ? getgid() : static_cast<gid_t>(gid);
    if (!set_only_group(only, gid >= 0)) {
        log_errno(msg::setgidFailed);
        result = -1;
    }
    // Whatever happened to the group, the uid is always dropped: the real
    // sendmail must never run as root on behalf of an ordinary caller.
    const uid_t uid = getuid();
    if (vantor::dropPrivileges({.keepGroups = true, .uid = uid}, vantor::DropScope::process) !=
        vantor::DropStep::none) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::setuidFailed, static_cast<int>(uid), std::strerror(error), error);
        result = -1;
    }
    if (!holds_only_uid(uid))
        std::exit(70);
    return result;
}

int switch_to_popuser()
{
    const long uid = popuser_uid();
    const long gid = uid < 0 ? -1 : group_id(vantor::mailGroup, msg::noMailGroup);
    if (uid < 0 || gid < 0) {
        log_hooks.log(LOG_ERR, msg::setMailUserFailed);
        return 1;
    }
    const gid_t only = static_cast<gid_t>(gid);
    const vantor::PrivilegeDrop drop{
        .groups = &only, .groupCount = 1, .groupsMayBeRefused = true, .gid = only, .uid = static_cast<uid_t>(uid)};
    const vantor::DropStep failed = vantor::dropPrivileges(drop, vantor::DropScope::process);
    const char* failure = nullptr;
    if (failed == vantor::DropStep::groups || failed == vantor::DropStep::gid)
        failure = msg::setgidFailed;
    else if (failed == vantor::DropStep::uid)
        failure = msg::setuidToMailUserFailed;
    if (failure) {
        log_errno(failure);
        log_hooks.log(LOG_ERR, msg::setMailUserFailed);
        return 255;
    }
    return holds_only_uid(static_cast<uid_t>(uid)) ? 0 : 255;
}

int look_as_popuser(const std::function<int()>& look)
{
    // Copied at once: the next look-up reuses the static records.
    const passwd* user = getpwnam(vantor::mailUser);
    if (!user)
        return -1;
    const uid_t uid = user->pw_uid;
    const group* mail_group = getgrnam(vantor::mailGroup);
    if (!mail_group)
        return -1;
    const gid_t gid = mail_group->gr_gid;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 1);
    if (count < 0 || getgroups(count, groups.data()) != count)
        return -1;
    const gid_t egid = getegid();
    if (geteuid() != 0 || setgroups(1, &gid) != 0)
        return -1;
    int result = -1;
    if (setegid(gid) == 0) {
        if (seteuid(uid) == 0) {
            result = look();
            if (seteuid(0) != 0)
                log_errno(msg::rootNotRegained);
        }
        setegid(egid);
    }
    setgroups(static_cast<size_t>(count), groups.data());
    return result;
}

void scrub_mail_environment()
{
    // Names first: unsetenv moves the entries of environ.
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("MAIL_"))
            names.emplace_back(text.substr(0, text.find('=')));
    }
    for (const std::string& name : names)
        unsetenv(name.c_str());
}

void scrub_sender_environment()
{
    for (const char* name :
         {"KV_VHOST_ID", "KVX_SENDER_VHOST_ID", "KVX_SENDER_USER_ID", "KV_SENDER_EMAIL", "KVX_OVERRIDE_SENDER"})
        unsetenv(name);
}
