// Single owner of one directory stream (DIR*), opened from a path or over a
// descriptor it takes over; closing, explicit or by destruction, happens once
// and the destructor leaves errno as it was. Nothing here reports or throws:
// a failure is a closed stream or a null entry with errno set.
#pragma once

#include <dirent.h>

#include "runtime/unique_fd.h"

namespace vantor {

class DirStream {
public:
    DirStream() = default;
    // opendir(path).
    explicit DirStream(const char* path) noexcept;
    // fdopendir over fd, which the stream then owns: it is closed with the
    // stream, or at once (errno kept) when no stream can be made over it. A
    // closed fd gives a closed stream and leaves errno to the failed open.
    explicit DirStream(UniqueFd fd) noexcept;
    DirStream(DirStream&& other) noexcept;
    DirStream& operator=(DirStream&& other) noexcept;
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream();

    bool isOpen() const noexcept { return stream_ != nullptr; }
    // The descriptor of the stream for the *at calls (-1 when closed); the
    // stream owns it.
    int fd() const noexcept;

    // The next entry, "." and ".." included; null at the end or on a failed
    // read, which readFailed() then tells (with errno).
    const dirent* next() noexcept;
    // The next entry other than "." and "..": what a walk goes down into.
    const dirent* nextChild() noexcept;
    bool readFailed() const noexcept { return failed_; }

    // closedir's result (-1 with EBADF when not open); the stream is closed
    // either way.
    int close() noexcept;

private:
    DIR* stream_ = nullptr;
    bool failed_ = false;
};

} // namespace vantor
