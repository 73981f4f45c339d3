// Descriptor ownership shared by every library and program.
// A failed explicit close throws SystemError "close".
#include "runtime/unique_fd.h"

#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"

#include <unistd.h>

#include <cerrno>

namespace vantor {

int closeDescriptor(int fd) noexcept
{
    if (::close(fd) == 0 || errno == EINTR)
        return 0;
    return -1;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        closeQuietly();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::close()
{
    if (fd_ >= 0 && closeDescriptor(release()) != 0)
        throw SystemError(closeFailed, errno);
}

void UniqueFd::closeQuietly() noexcept
{
    if (fd_ < 0)
        return;
    ErrnoKeeper keep;
    closeDescriptor(release());
}

} // namespace vantor
