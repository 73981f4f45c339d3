// Small fixtures shared by the process library's tests: catching an
// exception's text, running out of descriptors on purpose, capturing one of
// this process's own standard descriptors, checking that no child is left,
// and reading a signal mask from /proc/<pid>/status.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace processtest {

// what() of the E that body throws; a failure when it throws nothing or
// something else.
template <class E, class Body>
std::string thrownText(Body body)
{
    try {
        body();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// "<label>: <error>": the text of a SystemError.
inline std::string systemText(const std::string& label, int err)
{
    return label + ": " + std::strerror(err);
}

// A child's SystemError raised again in the parent repeats the description.
inline std::string childSystemText(const std::string& label, int err)
{
    return systemText(systemText(label, err), err);
}

inline int lowestFreeFd()
{
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// While it lives, opening any further descriptor fails with EMFILE.
class NoFreeDescriptors {
public:
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFreeFd());
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    struct rlimit saved_;
};

// Points one of this process's descriptors at a temporary file until destroyed.
class Captured {
public:
    explicit Captured(int fd) : fd_(fd)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(fd);
        ::dup2(::fileno(file_), fd);
    }
    ~Captured()
    {
        restore();
        std::fclose(file_);
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text()
    {
        restore();
        std::string all;
        char chunk[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(::fileno(file_), chunk, sizeof chunk, at)) > 0) {
            all.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return all;
    }

private:
    int fd_;
    int saved_ = -1;
    FILE* file_ = nullptr;
};

// True when this process has no child, waited for or not.
inline bool noChildrenLeft()
{
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The 64-bit hexadecimal mask of one "Sig...:" line of /proc/<pid>/status;
// a failure when the text has no such line.
inline unsigned long long statusMask(const std::string& status, const std::string& name)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::strtoull(line.c_str() + name.size() + 1, nullptr, 16);
    ADD_FAILURE() << "no " << name << " in " << status;
    return 0;
}

} // namespace processtest
