// Single owner of one file descriptor. Closing, explicit or by destruction,
// happens once; the explicit close reports a failure as SystemError "close",
// the destructor never throws (it may run while another error unwinds) and
// leaves errno as it was.
#pragma once

namespace vantor {

// The text of the SystemError an explicit close throws.
inline constexpr char closeFailed[] = "close";

// Closes fd and returns 0, or -1 with errno set. EINTR counts as closed: Linux
// has released the descriptor by then, and closing the number again could
// only hit a descriptor opened since.
int closeDescriptor(int fd) noexcept;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { closeQuietly(); }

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

} // namespace vantor
