// AutocleanOFStream: the file exists while the stream lives and never after,
// even when the stream failed or an exception unwinds; errno survives.
#include "runtime/autoclean_ofstream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/fs_fixture.h"
#include "support/run.h"

using testsupport::ScratchDir;

namespace {

TEST(AutocleanOFStream, FileLivesExactlyAsLongAsTheStream)
{
    ScratchDir dir;
    const std::string path = dir.file("virtual");
    // Old content is written first so that the later read shows the stream truncates an existing
    // file rather than appending to it.
    testsupport::writeFile(path, "old content that is truncated\n");
    {
        vantor::AutocleanOFStream out(path);
        ASSERT_TRUE(out.good());
        // The flush pushes the buffered text to the file, so readFile sees it while the stream is
        // still alive.
        out << "a@example.com b@example.com\n" << std::flush;
        EXPECT_EQ(testsupport::readFile(path), "a@example.com b@example.com\n");
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(AutocleanOFStream, RemovesItsFileWhenAnExceptionUnwinds)
{
    ScratchDir dir;
    const std::string path = dir.file("virtual");
    EXPECT_THROW(
        {
            vantor::AutocleanOFStream out(path);
            out.exceptions(std::ios::failbit | std::ios::badbit);
            out << "partial";
            throw std::runtime_error("postmap failed");
        },
        std::runtime_error);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(AutocleanOFStream, UnopenableFileSetsFailbitWithoutThrowing)
{
    ScratchDir dir;
    vantor::AutocleanOFStream out(dir.file("missing/virtual"));
    EXPECT_TRUE(out.fail());
}

TEST(AutocleanOFStream, FailingCloseDoesNotThrowOutOfTheDestructor)
{
    ScratchDir dir;
    const std::string path = dir.file("virtual");
    {
        vantor::AutocleanOFStream out(path);
        out.exceptions(std::ios::failbit | std::ios::badbit);
        // Closing the buffer directly makes the destructor's own close fail; with failbit
        // exceptions on, that failure must stay inside the destructor, and the file must still be
        // removed.
        out.rdbuf()->close(); // the stream's own close() now fails
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(AutocleanOFStream, DestructionLeavesErrnoAsItWas)
{
    ScratchDir dir;
    const std::string path = dir.file("virtual");
    {
        vantor::AutocleanOFStream out(path);
        // With the file already gone, the destructor's unlink fails and would set errno; EINTR is
        // set afterwards so any change shows.
        ASSERT_EQ(unlink(path.c_str()), 0); // the unlink in the destructor fails
        errno = EINTR;
    }
    EXPECT_EQ(errno, EINTR);
}

} // namespace
