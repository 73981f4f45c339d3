// Standard descriptors opened on /dev/null when a program starts without them.
// Fails with -1 and errno when /dev/null cannot be opened onto the gap.
#include "runtime/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int ensure_standard_fds()
{
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open takes the lowest free number, which is fd since the lower
        // ones are open by now.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0)
            return -1;
        if (opened != fd) {
            ::close(opened);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}
