// User and group look-ups, and switching the process to another user before it
// runs something on that user's behalf. Look-ups report through print_error
// with status 0; every failure of a switch ends the process with status 1.
#pragma once

#include <grp.h>
#include <sys/types.h>

// Flags of switch_to_user.
inline constexpr int SWITCH_USER_CHDIR_HOME = 1;
inline constexpr int SWITCH_USER_ALLOW_ROOT = 2;
inline constexpr int SWITCH_USER_CHROOT_HOME = 4;

void switch_to_user(const char* user, int flags);
int p_setuid(const char* user, int chdir_home, int allow_root);
int run_as_user(const char* user, int flags);
int run_as_user_home(const char* user);

// 0 with the outputs filled (each may be null), -1 for an unknown user.
// *home points into the system's static passwd record.
int get_user_info(const char* name, uid_t* uid, gid_t* gid, char** home);

// The following give 0 for an unknown user or group, which is also root's id:
// callers that must not act as root use get_user_info or get_group_id_checked.
uid_t get_user_id(const char* name, int want_gid);
uid_t get_uid_by_name(const char* name);
gid_t get_group_id(const char* name);
gid_t get_group_id_checked(const char* name, char* found);

// The name of uid, or its decimal number when unknown, in a static buffer
// that the next call overwrites.
const char* get_user_name(uid_t uid);

// A name of decimal digits is a gid; null for a null or empty name and when
// the group does not exist. The record is the system's static one.
struct group* get_group(const char* name);
