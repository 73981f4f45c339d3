// The privilege drop shared by the spawners' children, the daemons' start-up
// and the set-uid wrapper. Only async-signal-safe calls (see the header).
#include "runtime/privilege_drop.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantor {
namespace {

// The raw calls of the 32-bit ids where the architecture has both widths.
#ifdef SYS_setuid32
constexpr long kSysSetgroups = SYS_setgroups32, kSysSetgid = SYS_setgid32, kSysSetuid = SYS_setuid32;
#else
constexpr long kSysSetgroups = SYS_setgroups, kSysSetgid = SYS_setgid, kSysSetuid = SYS_setuid;
#endif

int setGroups(const PrivilegeDrop& drop, DropScope scope) noexcept
{
    return scope == DropScope::child ? static_cast<int>(syscall(kSysSetgroups, drop.groupCount, drop.groups))
                                     : setgroups(drop.groupCount, drop.groups);
}

} // namespace

DropStep dropPrivileges(const PrivilegeDrop& drop, DropScope scope) noexcept
{
    const bool child = scope == DropScope::child;
    if (!drop.keepGroups && setGroups(drop, scope) != 0 && !(drop.groupsMayBeRefused && errno == EPERM))
        return DropStep::groups;
    if (drop.gid != kKeepGid && (child ? syscall(kSysSetgid, drop.gid) : setgid(drop.gid)) != 0)
        return DropStep::gid;
    if (drop.uid != kKeepUid && (child ? syscall(kSysSetuid, drop.uid) : setuid(drop.uid)) != 0)
        return DropStep::uid;
    return DropStep::none;
}

} // namespace vantor
