// UniqueFd: a descriptor is closed exactly once, whoever holds it last; the
// quiet close keeps errno and the explicit one reports its failure.
// ErrnoKeeper restores errno over cleanup that changes it.
#include "runtime/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"
#include "support/fs_fixture.h"

using testsupport::isOpenDescriptor;

namespace {

int openDevNull()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
}

TEST(UniqueFd, MovesOwnershipAndClosesWhatItReplacesOnce)
{
    const int first = openDevNull();
    const int second = openDevNull();
    {
        vantor::UniqueFd a(first);
        vantor::UniqueFd b(second);
        b = std::move(a);
        EXPECT_FALSE(a.isOpen());
        EXPECT_EQ(b.get(), first);
        EXPECT_FALSE(isOpenDescriptor(second));
        EXPECT_TRUE(isOpenDescriptor(first));

        vantor::UniqueFd c(std::move(b));
        EXPECT_FALSE(b.isOpen());
        EXPECT_EQ(c.get(), first);
    }
    EXPECT_FALSE(isOpenDescriptor(first));

    const int kept = openDevNull();
    {
        vantor::UniqueFd holder(kept);
        EXPECT_EQ(holder.release(), kept);
        EXPECT_FALSE(holder.isOpen());
    }
    EXPECT_TRUE(isOpenDescriptor(kept));
    close(kept);
}

TEST(UniqueFd, QuietCloseKeepsErrnoAndExplicitCloseReportsItsFailure)
{
    vantor::UniqueFd quiet(openDevNull());
    errno = ENOSPC;
    quiet.closeQuietly();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(quiet.isOpen());

    // A number nobody has open: the close fails with EBADF, and the holder
    // lets go of it anyway, so that its destructor does not close it again.
    const int stale = openDevNull();
    close(stale);
    vantor::UniqueFd failing(stale);
    try {
        failing.close();
        ADD_FAILURE() << "closing a stale descriptor did not throw";
    } catch (const vantor::SystemError& e) {
        EXPECT_EQ(e.errnoValue(), EBADF);
        EXPECT_NE(std::string(e.what()).find(vantor::closeFailed), std::string::npos) << e.what();
    }
    EXPECT_FALSE(failing.isOpen());
    EXPECT_NO_THROW(failing.close());
}

TEST(ErrnoKeeper, RestoresErrnoAtTheEndOfItsScope)
{
    errno = EACCES;
    {
        vantor::ErrnoKeeper keep;
        EXPECT_EQ(keep.saved(), EACCES);
        close(-1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(errno, EACCES);
}

} // namespace
