// A lookup table's text source, made from scratch on every rebuild: postmap
// runs as the owner of the source file and gives the index the source's
// mode, so a file left in its place (or a link planted there) must never be
// reused by truncating it.
#include "mail/map_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/errno_keeper.h"

namespace vantor::mail::postfix {

MapSource::MapSource(const std::string &path) : path_(path)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::ios_base::failure("unable to create " + path, std::error_code(errno, std::generic_category()));
    try {
        buffer_.emplace(fd, std::ios::out);
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    stream_.rdbuf(&*buffer_);
    stream_.exceptions(std::ios::failbit | std::ios::badbit);
}

MapSource::~MapSource()
{
    vantor::ErrnoKeeper keep;
    ::unlink(path_.c_str());
    buffer_.reset(); // closes the descriptor; a failure no longer matters
}

void MapSource::close()
{
    stream_.flush();
    if (buffer_->close() == nullptr)
        stream_.setstate(std::ios::badbit);
}

} // namespace vantor::mail::postfix
