// Keeps errno across a scope: cleanup (a close, an unlink, a log line) that
// runs between a failing call and the caller's look at errno must not
// replace the cause the caller reports.
#pragma once

#include <cerrno>

namespace vantor {

class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

    // The errno the scope was entered with.
    int saved() const noexcept { return saved_; }

private:
    int saved_;
};

} // namespace vantor
