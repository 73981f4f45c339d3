// Whole-stream reads and copies: buffer growth at its edges, copy limits,
// failures, and that a signal arriving mid-copy does not cut it short.
#include "runtime/stream_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/forked_run.h"

namespace {

// Produces bytes i*7 mod 251, so i=0 gives NUL and i=36 gives 1. 251 does not divide 1024, so a
// block copied to the wrong offset at a buffer edge shows up as a mismatch.
std::string pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(i * 7 % 251); // NUL bytes included
    return text;
}

FILE* stream_with(const std::string& content)
{
    // The stream is rewound so that reads start at offset 0. A failed tmpfile returns nullptr,
    // which the callers assert on.
    FILE* f = tmpfile();
    if (f) {
        fwrite(content.data(), 1, content.size(), f);
        rewind(f);
    }
    return f;
}

std::string fd_content(int fd)
{
    std::string text;
    // Seeks to 0 first because the descriptor's offset is left at the end after writing. This
    // moves the offset, so offset checks must come before the call.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(ReadStreamAlloc, ReturnsWholeStreamAcrossGrowthEdges)
{
    // The sizes sit on either side of 1024 and 2048, plus sizes well past them, along with the
    // empty stream.
    for (size_t size : {0, 1, 1022, 1023, 1024, 2047, 5000, 70000}) {
        SCOPED_TRACE(size);
        const std::string content = pattern(size);
        FILE* f = stream_with(content);
        ASSERT_NE(f, nullptr);
        // Starting at 99 proves the length is written, even when the size is 0.
        size_t length = 99;
        char* data = read_stream_alloc(f, &length);
        fclose(f);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(length, size);
        EXPECT_EQ(std::string(data, length), content);
        // A NUL is placed one past the length, so the data works as a C string even though the
        // content itself contains NULs.
        EXPECT_EQ(data[length], '\0');
        std::free(data);
    }
}

TEST(ReadStreamAlloc, ReadErrorGivesNullNotPartText)
{
    FILE* f = fopen("/dev/null", "w"); // reading a write-only stream fails
    ASSERT_NE(f, nullptr);
    size_t length = 99;
    EXPECT_EQ(read_stream_alloc(f, &length), nullptr);
    // A failed read yields nullptr with the length reset to 0, not a partial buffer.
    EXPECT_EQ(length, 0u);
    fclose(f);
}

TEST(ReadFileAlloc, ReadsFileAndFailsOnMissingOne)
{
    char path[] = "/tmp/stream_io_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello\n", 6), 6);
    close(fd);
    size_t length = 0;
    char* data = read_file_alloc(path, &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(data, "hello\n");
    std::free(data);
    unlink(path);

    // The path was unlinked above, so it now names a missing file.
    length = 99;
    EXPECT_EQ(read_file_alloc(path, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

// Both forms: more than a pipe holds, arriving in pieces; a buffer filled
// before the end leaves the rest unread; a text is appended to; a failed
// read says so.
TEST(ReadAll, ReadsToTheBufferOrTheEndAndFailsOnBadDescriptor)
{
    const std::string content = pattern(300000);
    const auto fromPipe = [&](const std::function<void(int)>& read) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The writer runs in its own thread because the pipe fills up, and its writes block until
        // read_all drains the other end.
        std::thread writer([&] {
            for (size_t done = 0; done < content.size(); done += 7000)
                write_all(fds[1], content.data() + done, std::min<size_t>(7000, content.size() - done));
            close(fds[1]);
        });
        read(fds[0]);
        writer.join();
        close(fds[0]);
    };
    const struct {
        size_t size;
        size_t expected;
    } buffers[] = {{content.size() + 100, content.size()}, {content.size(), content.size()}, {100, 100}};
    for (const auto& b : buffers) {
        fromPipe([&](int fd) {
            std::string buffer(b.size, '\0');
            EXPECT_EQ(read_all(fd, buffer.data(), buffer.size()), static_cast<ssize_t>(b.expected));
            EXPECT_EQ(buffer.substr(0, b.expected), content.substr(0, b.expected));
            std::string rest;
            // Draining the rest lets the writer finish. With the 100-byte buffer, join would
            // otherwise wait forever on a full pipe. The string form returns 0 on success, not a
            // count.
            EXPECT_EQ(read_all(fd, rest), 0);
            EXPECT_EQ(rest.size(), content.size() - b.expected);
        });
    }
    fromPipe([&](int fd) {
        // The string form appends after the existing text rather than replacing it.
        std::string text = "before:";
        EXPECT_EQ(read_all(fd, text), 0);
        EXPECT_EQ(text, "before:" + content);
    });

    char byte;
    std::string text = "kept";
    EXPECT_EQ(read_all(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // On failure, the string form leaves the existing text as it was.
    EXPECT_EQ(read_all(-1, text), -1);
    EXPECT_EQ(text, "kept");
}

TEST(WriteAll, WritesMoreThanAPipeHoldsAndFailsOnBadDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string content = pattern(300000);
    std::string received;
    // A concurrent reader is needed because 300000 bytes block write_all until the pipe is
    // drained.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(write_all(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Closing the write end gives the reader end of file, so join returns.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, content);

    EXPECT_EQ(write_all(-1, "x", 1), -1);
}

TEST(WriteFdToFd, CopiesUpToLimitAndLeavesTheRestUnread)
{
    struct Case {
        size_t input;
        size_t limit;
        size_t copied;
    };
    // A limit of 0 means no limit, so {20, 0} copies 20. A limit above the input copies all of it.
    // Limits below the input stop exactly at the limit.
    const Case cases[] = {
        {20, 10, 10}, {20, 0, 20}, {20, 30, 20}, {0, 0, 0}, {20000, 0, 20000}, {20000, 9000, 9000}, {20000, 8192, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + " limit " + std::to_string(c.limit));
        const std::string content = pattern(c.input);
        FILE* in = stream_with(content);
        FILE* out = tmpfile();
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(write_fd_to_fd(fileno(in), fileno(out), c.limit), 0);
        EXPECT_EQ(fd_content(fileno(out)), content.substr(0, c.copied));
        // The input offset equals the copied count, so nothing past the limit was consumed.
        EXPECT_EQ(lseek(fileno(in), 0, SEEK_CUR), static_cast<off_t>(c.copied));
        fclose(in);
        fclose(out);
    }
}

// Whatever the kernel can copy directly (a file, a pipe) or not (a socket),
// the bytes that arrive and the bytes left unread are the same.
TEST(WriteFdToFd, EveryKindOfSourceCopiesTheSame)
{
    const std::string content = pattern(3 << 20);
    // The limit is 1 MiB plus 5, so it does not fall on a round size.
    const size_t limit = (1 << 20) + 5;
    for (const char* kind : {"file", "pipe", "socket"}) {
        SCOPED_TRACE(kind);
        int ends[2];
        if (std::strcmp(kind, "file") == 0) {
            FILE* in = stream_with(content);
            // dup keeps the descriptor open after fclose. An ends[1] of -1 marks that no writer
            // thread is needed.
            ends[0] = dup(fileno(in));
            fclose(in);
            ends[1] = -1;
        } else if (std::strcmp(kind, "pipe") == 0) {
            ASSERT_EQ(pipe(ends), 0);
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        }
        std::thread writer;
        if (ends[1] >= 0) {
            writer = std::thread([&] {
                write_all(ends[1], content.data(), content.size());
                close(ends[1]);
            });
        }
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(write_fd_to_fd(ends[0], fileno(out), limit), 0);
        EXPECT_EQ(lseek(fileno(out), 0, SEEK_CUR), static_cast<off_t>(limit));
        // Copying the rest with no limit must complete the content. This holds only if the first
        // call consumed exactly the limit from the source.
        EXPECT_EQ(write_fd_to_fd(ends[0], fileno(out), 0), 0);
        EXPECT_EQ(fd_content(fileno(out)), content);
        EXPECT_EQ(lseek(fileno(out), 0, SEEK_END), static_cast<off_t>(content.size()));
        if (writer.joinable())
            writer.join();
        close(ends[0]);
        fclose(out);
    }
}

TEST(WriteFdToFd, FailsOnNegativeOrBrokenDescriptor)
{
    EXPECT_EQ(write_fd_to_fd(-1, 1, 0), -1);
    EXPECT_EQ(write_fd_to_fd(0, -1, 0), -1);
    FILE* in = stream_with("data");
    // Output to a read-only descriptor fails on the write side.
    int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(write_fd_to_fd(fileno(in), read_only, 0), -1);
    close(read_only);
    fclose(in);
}

TEST(CopyStream, CopiesToEndAndReportsFailures)
{
    const std::string content = pattern(20000);
    FILE* in = stream_with(content);
    FILE* out = tmpfile();
    ASSERT_EQ(copy_stream(in, out), 0);
    // fflush pushes stdio's buffered bytes to the descriptor before fd_content reads it.
    fflush(out);
    EXPECT_EQ(fd_content(fileno(out)), content);
    fclose(out);

    EXPECT_EQ(copy_stream(nullptr, stdout), -1);
    EXPECT_EQ(copy_stream(in, nullptr), -1);
    // The successful copy left in at its end, so it is rewound so that the /dev/full copy has data
    // to write.
    rewind(in);
    // Every write to /dev/full fails with ENOSPC, so the copy must report -1.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(copy_stream(in, full), -1);
    fclose(full);
    fclose(in);
}

// Counts SIGALRM deliveries. It is written in the handler and read after the copy, hence volatile
// sig_atomic_t.
volatile sig_atomic_t alarms;

// Runs copy(read end of a pipe, output descriptor) in a child whose SIGALRM
// handler does not restart system calls; the alarm fires while the copy
// waits for a writer that sends its data only later.
testsupport::ForkedRun copy_interrupted(const std::function<bool(int, int)>& copy)
{
    return testsupport::run_forked([&] {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(10);
        // The forked writer sleeps 300 ms before writing 10000 bytes, so the 50 ms timer fires
        // while the copy is blocked reading.
        const pid_t writer = fork();
        if (writer == 0) {
            close(fds[0]);
            usleep(300000);
            const std::string data = pattern(10000);
            _exit(write(fds[1], data.data(), data.size()) == 10000 ? 0 : 1);
        }
        close(fds[1]);
        // Value-initialising the struct leaves sa_flags 0, so SA_RESTART is off and a blocked read
        // returns EINTR.
        struct sigaction action {};
        action.sa_handler = [](int) { alarms = alarms + 1; };
        sigaction(SIGALRM, &action, nullptr);
        // A zero interval makes it a one-shot timer: a single alarm after 50000 microseconds.
        const itimerval timer{{0, 0}, {0, 50000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        FILE* out = tmpfile();
        // Exit codes 10 to 13 each name a different failure, and the caller expects 0.
        if (!copy(fds[0], fileno(out)))
            _exit(11);
        fflush(out);
        if (fd_content(fileno(out)) != pattern(10000))
            _exit(12);
        // With no alarm, the copy was never interrupted and the case would prove nothing.
        if (alarms == 0)
            _exit(13);
    });
}

TEST(SignalDuringCopy, EveryCopyResumesAfterInterruption)
{
    struct Case {
        const char* name;
        std::function<bool(int, int)> copy;
    };
    const Case cases[] = {
        {"write_fd_to_fd", [](int in, int out) { return write_fd_to_fd(in, out, 0) == 0; }},
        {"copy_stream",
         [](int in, int out) {
             FILE* from = fdopen(in, "r");
             // Writing through a dup means fclose(to) flushes and closes only the copy, leaving
             // out open for fd_content.
             FILE* to = fdopen(dup(out), "w");
             const bool ok = copy_stream(from, to) == 0;
             fclose(to);
             return ok;
         }},
        {"read_all",
         [](int in, int out) {
             // The buffer is twice the 10000 bytes sent, so read_all must keep reading past EINTR
             // until end of file.
             std::string buffer(20000, '\0');
             const ssize_t got = read_all(in, buffer.data(), buffer.size());
             return got >= 0 && write_all(out, buffer.data(), static_cast<size_t>(got)) == got;
         }},
        {"read_all into a text",
         [](int in, int out) {
             std::string text;
             return read_all(in, text) == 0 &&
                    write_all(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
         }},
        {"read_stream_alloc",
         [](int in, int out) {
             size_t length = 0;
             char* data = read_stream_alloc(fdopen(in, "r"), &length);
             const bool ok = data && write_all(out, data, length) == static_cast<ssize_t>(length);
             std::free(data);
             return ok;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copy_interrupted(c.copy).exit_code, 0);
    }
}

} // namespace
