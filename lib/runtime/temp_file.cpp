// vantor::TempFile: exclusive creation, the separate steps up to the rename,
// and removal of an unpublished file. Results are 0 or -1 with errno set.
#include "runtime/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/errno_keeper.h"

namespace vantor {

TempFile::TempFile(int dir, std::string name, Leftover leftover, mode_t mode) : dir_(dir), name_(std::move(name))
{
    if (leftover == Leftover::remove)
        unlinkat(dir_, name_.c_str(), 0);
    // Whatever was at the name after the unlink (planted meanwhile, or kept
    // on purpose) makes the open fail rather than be written through.
    fd_ = UniqueFd(openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    created_ = fd_.isOpen();
}

TempFile::TempFile(UniqueName, std::string prefix) : dir_(AT_FDCWD), name_(std::move(prefix) + "XXXXXX")
{
    // mkostemp opens with O_EXCL and mode 0600.
    fd_ = UniqueFd(mkostemp(name_.data(), O_CLOEXEC));
    created_ = fd_.isOpen();
}

TempFile::TempFile(Adopted, int dir, std::string name, int fd)
    : dir_(dir), name_(std::move(name)), fd_(fd), created_(true)
{
}

TempFile::~TempFile()
{
    ErrnoKeeper keep;
    if (stream_ != nullptr)
        fclose(stream_);
    fd_.closeQuietly();
    discard();
}

int TempFile::fd() const
{
    return stream_ != nullptr ? fileno(stream_) : fd_.get();
}

FILE* TempFile::stream()
{
    if (stream_ == nullptr && fd_.isOpen()) {
        stream_ = fdopen(fd_.get(), "w");
        if (stream_ != nullptr)
            fd_.release();
    }
    return stream_;
}

int TempFile::setOwner(uid_t uid, gid_t gid)
{
    return fchown(fd(), uid, gid);
}

int TempFile::setMode(mode_t mode)
{
    return fchmod(fd(), mode);
}

int TempFile::sync()
{
    if (stream_ != nullptr && fflush(stream_) != 0)
        return -1;
    return fsync(fd());
}

int TempFile::close()
{
    if (stream_ != nullptr) {
        FILE* stream = stream_;
        stream_ = nullptr;
        return fclose(stream) == 0 ? 0 : -1;
    }
    return closeDescriptor(fd_.release());
}

int TempFile::publish(int targetDir, const char* target)
{
    if (renameat(dir_, name_.c_str(), targetDir, target) != 0)
        return -1;
    created_ = false;
    return 0;
}

int TempFile::publish(const char* target)
{
    return publish(AT_FDCWD, target);
}

int TempFile::link(const char* target)
{
    return linkat(dir_, name_.c_str(), AT_FDCWD, target, 0);
}

int TempFile::keep()
{
    created_ = false;
    return fd_.release();
}

void TempFile::discard()
{
    if (created_) {
        ErrnoKeeper keep;
        unlinkat(dir_, name_.c_str(), 0);
    }
    created_ = false;
}

} // namespace vantor
