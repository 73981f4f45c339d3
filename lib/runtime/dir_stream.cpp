// vantor::DirStream: the one owner of a DIR* for every directory listing.
#include "runtime/dir_stream.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/errno_keeper.h"

namespace vantor {

DirStream::DirStream(const char* path) noexcept : stream_(opendir(path))
{
}

DirStream::DirStream(UniqueFd fd) noexcept
{
    if (!fd.isOpen())
        return;
    stream_ = fdopendir(fd.get());
    if (stream_ != nullptr)
        fd.release();
    // Otherwise fd closes here and keeps fdopendir's errno.
}

DirStream::DirStream(DirStream&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), failed_(other.failed_)
{
}

DirStream& DirStream::operator=(DirStream&& other) noexcept
{
    if (this != &other) {
        if (stream_ != nullptr) {
            ErrnoKeeper keep;
            closedir(stream_);
        }
        stream_ = std::exchange(other.stream_, nullptr);
        failed_ = other.failed_;
    }
    return *this;
}

DirStream::~DirStream()
{
    if (stream_ != nullptr) {
        ErrnoKeeper keep;
        closedir(stream_);
    }
}

int DirStream::fd() const noexcept
{
    return stream_ != nullptr ? dirfd(stream_) : -1;
}

const dirent* DirStream::next() noexcept
{
    // readdir leaves errno alone at the end of the listing: only a value
    // set here tells a failed read from the end.
    errno = 0;
    const dirent* entry = readdir(stream_);
    failed_ = entry == nullptr && errno != 0;
    return entry;
}

const dirent* DirStream::nextChild() noexcept
{
    const dirent* entry;
    while ((entry = next()) != nullptr && (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)) {
    }
    return entry;
}

int DirStream::close() noexcept
{
    if (stream_ == nullptr) {
        errno = EBADF;
        return -1;
    }
    return closedir(std::exchange(stream_, nullptr));
}

} // namespace vantor
