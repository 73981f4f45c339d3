// The child-side toolkit: a stack message, the standard stream redirect and
// the retrying wait. Only async-signal-safe calls (see the header).
#include "process/child_side.h"

#include "process/exec_cmd.h"
#include "runtime/stream_io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::process {

// Copies up to the terminating NUL or until the 8192-byte buffer is full. Anything past that is
// dropped, and no NUL is stored.
ChildMessage& ChildMessage::operator<<(const char* text) noexcept
{
    while (*text && length_ < sizeof text_)
        text_[length_++] = *text++;
    return *this;
}

ChildMessage& ChildMessage::operator<<(std::string_view text) noexcept
{
    for (char c : text) {
        if (length_ == sizeof text_)
            break;
        text_[length_++] = c;
    }
    return *this;
}

// Digits are written backwards from the end of a local buffer. The magnitude is negated as
// unsigned so that LLONG_MIN does not overflow. For example, -42 gives rest 42, then "42", then
// "-42". 24 bytes hold 20 digits, a sign and the NUL.
ChildMessage& ChildMessage::operator<<(long long number) noexcept
{
    char digits[24];
    char* start = digits + sizeof digits;
    *--start = '\0';
    unsigned long long rest =
        number < 0 ? 0ULL - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number);
    do
        *--start = static_cast<char>('0' + rest % 10);
    while (rest /= 10);
    if (number < 0)
        *--start = '-';
    return *this << static_cast<const char*>(start);
}

ChildMessage& ChildMessage::describe(int err) noexcept
{
    // A null from strerrordesc_np means err has no text, so the number is printed instead.
    if (const char* text = strerrordesc_np(err))
        return *this << text;
    return *this << "Unknown error " << static_cast<long long>(err);
}

void writeAllTo(int fd, std::string_view bytes) noexcept
{
    // write_all calls nothing but write(2), so it may run between vfork and
    // exec; what it could not write is given up.
    write_all(fd, bytes.data(), bytes.size());
}

namespace {

int dup2Retrying(int from, int to) noexcept
{
    int rc;
    do
        rc = dup2(from, to);
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

// There are two passes so that no source is overwritten before it is copied. For sources {1, -1,
// 0}, 1 and 0 first move to, say, 3 and 4, and then dup2(3,0) and dup2(4,2) run. Done directly,
// dup2(1,0) would clobber the source for stream 2.
int redirectStandardStreams(int (&sources)[3]) noexcept
{
    for (int target = 0; target < 3; ++target) {
        const int source = sources[target];
        if (source >= 0 && source < 3 && source != target && (sources[target] = fcntl(source, F_DUPFD_CLOEXEC, 3)) < 0)
            return target;
    }
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 0)
            continue;
        // A source already on its target only has FD_CLOEXEC cleared, since dup2 onto itself would
        // not clear it.
        const int rc = sources[target] == target ? fcntl(target, F_SETFD, 0) : dup2Retrying(sources[target], target);
        if (rc < 0)
            return target;
    }
    return -1;
}

int redirectStandardStreamsOrNull(int (&sources)[3]) noexcept
{
    for (int i = 0; i < 3; ++i)
        if (sources[i] == -1 && (sources[i] = open("/dev/null", O_RDWR)) < 0)
            return i;
    return redirectStandardStreams(sources);
}

int closeAllButControl(int control) noexcept
{
    const int saved = errno;
    // If dup3 fails, control stays where it was, and the loop plus the sweep from control+1 close
    // everything else.
    if (control > 3 && ::dup3(control, 3, O_CLOEXEC) == 3)
        control = 3;
    for (int fd = 3; fd < control; ++fd) // only when the move failed
        ::close(fd);
    close_fds_from(control + 1 > 3 ? control + 1 : 3);
    errno = saved;
    return control;
}

pid_t waitRetrying(pid_t pid, int* status, int options) noexcept
{
    const int saved = errno;
    pid_t reaped;
    // Only EINTR is retried, and any other failure returns with waitpid's errno.
    while ((reaped = waitpid(pid, status, options)) < 0 && errno == EINTR) {
    }
    if (reaped >= 0)
        errno = saved;
    return reaped;
}

} // namespace vantor::process
