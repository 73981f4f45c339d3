// Single owner of one file descriptor. Closing, explicit or by destruction,
// happens once; the explicit close reports a failure as SystemError "close",
// the destructor never throws (it may run while another error unwinds).
#pragma once

namespace vantor::process {

// Closes fd and returns 0, or -1 with errno set. EINTR counts as closed: Linux
// has released the descriptor by then, and closing the number again could
// only hit a descriptor opened since.
int closeDescriptor(int fd) noexcept;

class FdHolder {
public:
    FdHolder() = default;
    explicit FdHolder(int fd) noexcept : fd_(fd) {}
    FdHolder(FdHolder &&other) noexcept : fd_(other.release()) {}
    FdHolder &operator=(FdHolder &&other) noexcept;
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
    ~FdHolder() { closeQuietly(); }

    int get() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    int release() noexcept;

    // Throws SystemError "close"; the holder is empty afterwards either way.
    void close();
    // Ignores a failure and leaves errno as it was.
    void closeQuietly() noexcept;

private:
    int fd_ = -1;
};

} // namespace vantor::process
