// A lookup table's text source, made from scratch on every rebuild: postmap
// runs as the owner of the source file and gives the index the source's
// mode, so a file left in its place (or a link planted there) must never be
// reused by truncating it.
#include "mail/map_source.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "runtime/errno_keeper.h"

namespace vantor::mail::postfix {

MapSource::MapSource(const std::string& path) : file_(AT_FDCWD, path, TempFile::Leftover::remove, 0644)
{
    FILE* file = file_.isOpen() ? file_.stream() : nullptr;
    if (file == nullptr)
        throw std::ios_base::failure("unable to create " + path, std::error_code(errno, std::generic_category()));
    buffer_.emplace(file, std::ios::out);
    stream_.rdbuf(&*buffer_);
    stream_.exceptions(std::ios::failbit | std::ios::badbit);
}

MapSource::~MapSource()
{
    // The buffer goes first: a flush it still makes must not change errno,
    // and the file it writes to is closed and removed after it.
    vantor::ErrnoKeeper keep;
    buffer_.reset();
}

void MapSource::close()
{
    stream_.flush();
    if (file_.close() != 0)
        stream_.setstate(std::ios::badbit);
}

} // namespace vantor::mail::postfix
