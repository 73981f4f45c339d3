// The one way a process or a child gives up root for another user: the
// supplementary groups first, then the gid, then the uid, each step checked,
// since once the uid is gone the groups can no longer be changed. Safe
// between fork (or vfork) and exec: no allocation, no locks.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vantor {

// An id that the drop leaves as it is.
inline constexpr gid_t kKeepGid = static_cast<gid_t>(-1);
inline constexpr uid_t kKeepUid = static_cast<uid_t>(-1);

struct PrivilegeDrop {
    // The supplementary groups to set, unless keepGroups; none (count 0)
    // clears them.
    const gid_t* groups = nullptr;
    std::size_t groupCount = 0;
    bool keepGroups = false;
    // A process without the right to set groups could not have gained any
    // either: setgroups refused with EPERM then counts as nothing to drop.
    bool groupsMayBeRefused = false;
    gid_t gid = kKeepGid;
    uid_t uid = kKeepUid;
};

// Whose ids change. A child between fork or vfork and exec changes its own
// thread only, through the raw system calls: the C library's wrappers would
// try to reach every thread of a threaded parent, whose memory a vfork'd
// child shares. A process changes all its threads through the C library.
enum class DropScope { child, process };

// The step that failed, with errno set; none when every step was done.
enum class DropStep { none, groups, gid, uid };

DropStep dropPrivileges(const PrivilegeDrop& drop, DropScope scope) noexcept;

} // namespace vantor
