// DirStream: a listing from a path or over a descriptor it takes over, the
// dot entries shown or passed over, the end told from a failed read, and
// every descriptor closed once with errno as the failure left it.
#include "runtime/dir_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "runtime/unique_fd.h"
#include "support/fs_fixture.h"
#include "support/run.h"

using testsupport::isOpenDescriptor;
using testsupport::ScratchDir;
using vantor::DirStream;
using vantor::UniqueFd;

namespace {

std::set<std::string> names(DirStream& stream, bool children)
{
    std::set<std::string> seen;
    while (const dirent* entry = children ? stream.nextChild() : stream.next())
        seen.insert(entry->d_name);
    EXPECT_FALSE(stream.readFailed());
    return seen;
}

TEST(DirStream, ListsAFolderFromItsPathOrADescriptor)
{
    ScratchDir dir;
    testsupport::writeFile(dir.file("a"), "");
    std::filesystem::create_directory(dir.file("b"));

    DirStream byPath(dir.path().c_str());
    ASSERT_TRUE(byPath.isOpen());
    EXPECT_EQ(names(byPath, false), (std::set<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(byPath.next(), nullptr) << "the end stays the end";
    EXPECT_FALSE(byPath.readFailed());

    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DirStream byFd{UniqueFd(fd)};
    ASSERT_TRUE(byFd.isOpen());
    EXPECT_EQ(byFd.fd(), fd);
    EXPECT_EQ(names(byFd, true), (std::set<std::string>{"a", "b"}));

    // Moved, the stream has one owner and closes once.
    DirStream moved(std::move(byFd));
    EXPECT_FALSE(byFd.isOpen());
    EXPECT_EQ(byFd.fd(), -1);
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(isOpenDescriptor(fd));
    EXPECT_EQ(moved.close(), -1);
    EXPECT_EQ(errno, EBADF);
}

// A stream that cannot be made leaves the cause in errno and no descriptor
// behind; the destructor does not disturb errno either.
TEST(DirStream, FailuresKeepTheirCauseAndLeakNothing)
{
    ScratchDir dir;
    testsupport::writeFile(dir.file("file"), "");

    errno = 0;
    DirStream missing(dir.file("missing").c_str());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(errno, ENOENT);

    const int file = open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    errno = 0;
    DirStream overFile{UniqueFd(file)};
    EXPECT_FALSE(overFile.isOpen());
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(isOpenDescriptor(file)) << "the descriptor it was given is closed";

    // The open that failed before the stream keeps its own errno.
    errno = ELOOP;
    DirStream notOpened{UniqueFd(-1)};
    EXPECT_FALSE(notOpened.isOpen());
    EXPECT_EQ(errno, ELOOP);

    int fd = -1;
    {
        DirStream open(dir.path().c_str());
        fd = open.fd();
        errno = EACCES;
    }
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(isOpenDescriptor(fd));
}

} // namespace
