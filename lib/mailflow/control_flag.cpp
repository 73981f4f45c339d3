// control_flag_exists: one lstat, so a link planted in place of a flag never
// switches anything.
#include "mailflow/control_flag.h"

#include <sys/stat.h>

#include <cstdio>

#include "runtime/log.h"

namespace {

constexpr char kPathTooLong[] = "Path to control flag is too big. Assuming '%s' flag is absent.";

} // namespace

bool control_flag_exists(const char* name)
{
    char path[4097];
    const int length = std::snprintf(path, sizeof path, "%s/%s.flag", CONTROL_FLAG_DIR, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path - 1) {
        log_hooks.log(LOG_WARNING, kPathTooLong, name);
        return false;
    }
    struct stat info;
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}
