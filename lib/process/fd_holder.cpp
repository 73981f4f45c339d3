// Descriptor ownership for the child spawn and the pipeline runner.
// A failed explicit close throws SystemError "close".
#include "process/fd_holder.h"

#include "process/pipe_messages.h"
#include "runtime/exceptions.h"

#include <unistd.h>

#include <cerrno>

namespace vantor::process {

int closeDescriptor(int fd) noexcept
{
    if (::close(fd) == 0 || errno == EINTR)
        return 0;
    return -1;
}

FdHolder &FdHolder::operator=(FdHolder &&other) noexcept
{
    if (this != &other) {
        closeQuietly();
        fd_ = other.release();
    }
    return *this;
}

int FdHolder::release() noexcept
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FdHolder::close()
{
    if (fd_ >= 0 && closeDescriptor(release()) != 0)
        throw SystemError(msg::close, errno);
}

void FdHolder::closeQuietly() noexcept
{
    if (fd_ < 0)
        return;
    int saved = errno;
    closeDescriptor(release());
    errno = saved;
}

} // namespace vantor::process
