// What a forked child may do between its fork and its exec, in a process that
// may run other threads: only async-signal-safe calls, so no allocation, no
// locks and no stdio. A write that fails is given up silently.
#pragma once

#include <cstddef>

namespace vantor::proc_child {

// A message assembled on the stack and written with one write, so that the
// reader of a pipe gets it whole. Cut when it does not fit.
class ChildMessage {
public:
    ChildMessage& operator<<(const char* text) noexcept;
    // strerror's text for err in the C locale, which the programs never change.
    ChildMessage& describe(int err) noexcept;
    void writeTo(int fd) const noexcept;

private:
    char text_[8192];
    std::size_t length_ = 0;
};

} // namespace vantor::proc_child
