// Temporary files beside their targets. mkostemp creates the file with mode
// 0600 and O_EXCL, so nobody reads it half written and a name planted in the
// folder beforehand is never opened; the descriptor is close-on-exec, so no
// child started meanwhile keeps it.
#include "transport/tmp_file.h"

#include "runtime/exceptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace vantor {

namespace {

constexpr std::size_t kBufferSize = 2048;

int makeTemp(const std::string& target, std::string& path)
{
    std::vector<char> name(target.begin(), target.end());
    for (char c : std::string("XXXXXX"))
        name.push_back(c);
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    // SystemError adds ": " and the errno text.
    if (fd < 0)
        throwSystemError("mkstemp() failed", errno);
    path = name.data();
    return fd;
}

} // namespace

TmpFileBase::TmpFileBase(const std::string& target) : filebuf(makeTemp(target, tempPath), std::ios::out, kBufferSize)
{
}

TmpFile::TmpFile(const std::string& target, bool autoclean)
    : TmpFileBase(target), std::ostream(&filebuf), autoclean(autoclean)
{
}

TmpFile::~TmpFile()
{
    if (autoclean && ::unlink(tempPath.c_str()) != 0 && errno != ENOENT) {
        std::cerr << "TmpFile autoclean failed: " << std::strerror(errno) << '\n';
        std::cerr.flush();
    }
    filebuf.close();
}

int TmpFile::fd()
{
    return filebuf.is_open() ? filebuf.fd() : -1;
}

bool TmpFile::close()
{
    flush();
    const bool flushed = good();
    return filebuf.close() != nullptr && flushed;
}

} // namespace vantor
