// User and group look-ups over the passwd and group databases, and the switch
// to another user that a child makes before it execs on that user's behalf.
// Look-ups report through print_error with status 0; a failed switch exits 1.
#include "runtime/user.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/privilege_drop.h"

void switch_to_user(const char* user, int flags)
{
    uid_t uid;
    gid_t gid;
    char* home_ptr;
    // get_user_info has already logged the look-up failure with status 0; this second report ends
    // the switch.
    if (get_user_info(user, &uid, &gid, &home_ptr) != 0) {
        errno = 0;
        print_error(1, "User '%s' not found", user);
    }
    // The passwd record is static and initgroups may walk the databases again.
    const std::string home = home_ptr ? home_ptr : "";

    // chdir comes before chroot, so with both flags the working directory is the home that then
    // becomes the new root.
    if ((flags & SWITCH_USER_CHDIR_HOME) && chdir(home.c_str()) != 0)
        print_error(1, "Cannot chdir to '%s' homedir '%s'", user, home.c_str());
    if ((flags & SWITCH_USER_CHROOT_HOME) && chroot(home.c_str()) != 0)
        print_error(1, "Cannot chroot to '%s' homedir '%s'", user, home.c_str());
    if (uid == 0 && !(flags & SWITCH_USER_ALLOW_ROOT)) {
        errno = 0;
        print_error(1, "Cannot run as forbidden uid: %d\n", 0);
    }
    // The supplementary groups initgroups would set.
    std::vector<gid_t> groups(32);
    // getgrouplist gives -1 when the list does not fit and sets count to the size it needs; a user
    // in 40 groups fails with 32, grows to max(40, 64) = 64, and then succeeds and shrinks to 40.
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(user, gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
    }
    const vantor::PrivilegeDrop drop{.groups = groups.data(), .groupCount = groups.size(), .gid = gid, .uid = uid};
    const vantor::DropStep failed = vantor::dropPrivileges(drop, vantor::DropScope::process);
    // Each failed step gets its own fatal message; any other result means every step took effect
    // and the function returns.
    if (failed == vantor::DropStep::groups)
        print_error(1, "Unable to init new groups for user '%s': %s", user, std::strerror(errno));
    else if (failed == vantor::DropStep::gid)
        print_error(1, "Failed to setgid: %d\n", static_cast<int>(gid));
    else if (failed == vantor::DropStep::uid)
        print_error(1, "Failed to setuid: %d\n", static_cast<int>(uid));
}

// Maps the two int flags onto the switch flags and never chroots; 0 is the only result since a
// failed switch does not return.
int p_setuid(const char* user, int chdir_home, int allow_root)
{
    switch_to_user(user, (chdir_home ? SWITCH_USER_CHDIR_HOME : 0) | (allow_root ? SWITCH_USER_ALLOW_ROOT : 0));
    return 0;
}

int run_as_user(const char* user, int flags)
{
    switch_to_user(user, flags);
    return 0;
}

int run_as_user_home(const char* user)
{
    // Changes into the user's home and refuses uid 0.
    return p_setuid(user, 1, 0);
}

int get_user_info(const char* name, uid_t* uid, gid_t* gid, char** home)
{
    // A null name or an unknown user is logged with status 0 and gives -1; *home points into
    // getpwnam's record, which later passwd look-ups may overwrite.
    errno = 0;
    const passwd* pw = name ? getpwnam(name) : nullptr;
    if (!pw) {
        print_error(0, "Unable to getpwnam for user %s", name ? name : "(null)");
        return -1;
    }
    if (uid)
        *uid = pw->pw_uid;
    if (gid)
        *gid = pw->pw_gid;
    if (home)
        *home = pw->pw_dir;
    return 0;
}

// 0 on failure cannot be told apart from root's uid or gid.
uid_t get_user_id(const char* name, int want_gid)
{
    uid_t uid;
    gid_t gid;
    if (get_user_info(name, &uid, &gid, nullptr) != 0)
        return 0;
    return want_gid ? gid : uid;
}

uid_t get_uid_by_name(const char* name)
{
    // getpwnam leaves errno at 0 when the user simply does not exist, so a nonzero errno tells a
    // failed look-up from a missing user.
    errno = 0;
    const passwd* pw = name ? getpwnam(name) : nullptr;
    if (pw)
        return pw->pw_uid;
    if (errno != 0)
        print_error(0, "Unable to find uid for user %s: %s", name ? name : "(null)", std::strerror(errno));
    else
        print_error(0, "User not found");
    return 0;
}

const char* get_user_name(uid_t uid)
{
    // One static buffer: each call overwrites the last result; an unknown uid gives its decimal
    // number, 1234 as "1234".
    static char name[4096];
    if (const passwd* pw = getpwuid(uid))
        std::snprintf(name, sizeof name, "%s", pw->pw_name);
    else
        std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(uid));
    return name;
}

struct group* get_group(const char* name)
{
    if (!name || !*name)
        return nullptr;
    errno = 0;
    struct group* gr = nullptr;
    // Only an all-digit text is a number: "1000" goes to getgrgid, "12a" and "adm" go to getgrnam.
    const bool numeric = std::strspn(name, "0123456789") == std::strlen(name);
    unsigned long gid = 0;
    if (numeric) {
        gid = std::strtoul(name, nullptr, 10);
        // A number beyond the gid range must not wrap round to a real group.
        if (errno == ERANGE || gid > UINT_MAX)
            errno = 0;
        else
            gr = getgrgid(static_cast<gid_t>(gid));
    } else {
        gr = getgrnam(name);
    }
    if (gr)
        return gr;
    // With errno still 0 the group simply does not exist.
    if (errno == 0)
        print_error(0, "Group not found");
    else if (numeric)
        print_error(0, "getgrgid(%u): %s", static_cast<unsigned>(gid), std::strerror(errno));
    else
        print_error(0, "getgrnam(%s): %s", name, std::strerror(errno));
    return nullptr;
}

gid_t get_group_id(const char* name)
{
    return get_group_id_checked(name, nullptr);
}

gid_t get_group_id_checked(const char* name, char* found)
{
    const struct group* gr = get_group(name);
    // *found tells a real gid 0 from a failed look-up, which also returns 0.
    if (found)
        *found = gr != nullptr;
    return gr ? gr->gr_gid : 0;
}
