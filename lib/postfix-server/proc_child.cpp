// Messages of forked children before their exec, built in a fixed buffer from
// texts prepared before the fork and written with plain write(2).
#include "postfix-server/proc_child.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::proc_child {

ChildMessage& ChildMessage::operator<<(const char* text) noexcept
{
    while (*text && length_ < sizeof text_)
        text_[length_++] = *text++;
    return *this;
}

ChildMessage& ChildMessage::describe(int err) noexcept
{
    // strerror may format into a buffer of its own and consult the locale.
    if (const char* text = strerrordesc_np(err))
        return *this << text;
    char digits[24];
    char* start = digits + sizeof digits;
    *--start = '\0';
    unsigned long rest = err < 0 ? 0UL - static_cast<unsigned long>(err) : static_cast<unsigned long>(err);
    do
        *--start = static_cast<char>('0' + rest % 10);
    while (rest /= 10);
    if (err < 0)
        *--start = '-';
    return *this << "Unknown error " << start;
}

void ChildMessage::writeTo(int fd) const noexcept
{
    for (std::size_t done = 0; done < length_;) {
        const ssize_t written = write(fd, text_ + done, length_ - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace vantor::proc_child
