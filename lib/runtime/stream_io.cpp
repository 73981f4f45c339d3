// Whole-stream reads and copies between descriptors and streams. Every loop
// resumes after a signal (EINTR) so that a caught SIGCHLD cannot cut a copy
// short; other failures are returned with errno set.
#include "runtime/stream_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "runtime/errno_keeper.h"

namespace {

constexpr size_t COPY_BLOCK = 8192;
constexpr size_t KERNEL_COPY_BLOCK = 1 << 20;

// fread that resumes after EINTR; *failed is set on any other read error.
size_t read_block(FILE* stream, char* buffer, size_t size, bool* failed)
{
    size_t got = 0;
    for (;;) {
        got += std::fread(buffer + got, 1, size - got, stream);
        if (got == size || !std::ferror(stream))
            return got;
        if (errno != EINTR) {
            *failed = true;
            return got;
        }
        std::clearerr(stream);
    }
}

bool write_block(FILE* stream, const char* data, size_t size)
{
    size_t put = 0;
    for (;;) {
        put += std::fwrite(data + put, 1, size - put, stream);
        if (put == size)
            return true;
        if (!std::ferror(stream) || errno != EINTR)
            return false;
        std::clearerr(stream);
    }
}

} // namespace

char* read_stream_alloc(FILE* stream, size_t* length)
{
    if (length)
        *length = 0;
    size_t capacity = 1024;
    size_t used = 0;
    char* buffer = static_cast<char*>(std::malloc(capacity));
    if (!buffer)
        return nullptr;
    for (;;) {
        bool failed = false;
        const size_t got = read_block(stream, buffer + used, capacity - 1 - used, &failed);
        used += got;
        if (failed) {
            // Part of a stream is no answer: callers would parse a cut text.
            vantor::ErrnoKeeper keep;
            std::free(buffer);
            return nullptr;
        }
        if (got == 0)
            break;
        if (used == capacity - 1) {
            char* grown = capacity <= SIZE_MAX / 2 ? static_cast<char*>(std::realloc(buffer, capacity * 2)) : nullptr;
            if (!grown) {
                std::free(buffer);
                errno = ENOMEM;
                return nullptr;
            }
            buffer = grown;
            capacity *= 2;
        }
    }
    buffer[used] = '\0';
    if (length)
        *length = used;
    return buffer;
}

char* read_file_alloc(const char* path, size_t* length)
{
    if (length)
        *length = 0;
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path, "re"), &std::fclose);
    if (!file)
        return nullptr;
    return read_stream_alloc(file.get(), length);
}

char* read_stream_text(FILE* stream)
{
    return read_stream_alloc(stream, nullptr);
}

ssize_t read_all(int fd, void* data, size_t length)
{
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int read_all(int fd, std::string& text)
{
    size_t used = text.size();
    for (;;) {
        // The room grows with what has come, so a long input is read in
        // few calls and moved only a few times.
        if (text.size() - used < COPY_BLOCK)
            text.resize(used + std::max(COPY_BLOCK, used));
        const ssize_t n = read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            text.resize(used);
            return n < 0 ? -1 : 0;
        }
        used += static_cast<size_t>(n);
    }
}

ssize_t write_all(int fd, const void* data, size_t length, size_t* written)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    if (written)
        *written = 0;
    while (done < length) {
        const ssize_t n = write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing would repeat for ever.
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (written)
            *written = done;
    }
    return static_cast<ssize_t>(length);
}

int write_fd_to_fd(int in, int out, size_t limit)
{
    if (in < 0 || out < 0) {
        errno = EBADF;
        return -1;
    }
    // The kernel copies without the data passing through us: from a file
    // with sendfile, from a pipe with splice. Either may not apply to these
    // descriptors (a terminal, a socket, an old kernel); the first refusal,
    // before anything moved, falls back to reads and writes.
    size_t left = limit;
    for (const bool from_pipe : {false, true}) {
        bool moved = false;
        for (;;) {
            const size_t want = limit && left < KERNEL_COPY_BLOCK ? left : KERNEL_COPY_BLOCK;
            const ssize_t n =
                from_pipe ? splice(in, nullptr, out, nullptr, want, SPLICE_F_MOVE) : sendfile(out, in, nullptr, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && !moved && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EBADF))
                break;
            if (n < 0)
                return -1;
            if (n == 0 || (limit && (left -= static_cast<size_t>(n)) == 0))
                return 0;
            moved = true;
        }
    }
    char buffer[COPY_BLOCK];
    for (;;) {
        // With a limit, read no further than it so the rest stays unread.
        const size_t want = limit && left < sizeof buffer ? left : sizeof buffer;
        const ssize_t n = read(in, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        if (write_all(out, buffer, static_cast<size_t>(n)) < 0)
            return -1;
        if (limit && (left -= static_cast<size_t>(n)) == 0)
            return 0;
    }
}

int copy_stream(FILE* in, FILE* out)
{
    if (!in || !out) {
        errno = EINVAL;
        return -1;
    }
    char buffer[COPY_BLOCK];
    for (;;) {
        bool failed = false;
        const size_t got = read_block(in, buffer, sizeof buffer, &failed);
        if (got > 0 && !write_block(out, buffer, got))
            return -1;
        if (failed)
            return -1;
        if (got < sizeof buffer)
            return 0;
    }
}
