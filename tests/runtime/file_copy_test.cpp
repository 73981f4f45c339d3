// copy_file_atomic (replacement by rename, owner and mode, nothing left behind
// on failure) and copy_file_locked (content and mode, waiting for the
// destination's lock, the failure texts). The locked copy needs the sandbox.
#include "runtime/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/file_messages.h"
#include "runtime/lock_file.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using testsupport::formatText;
using testsupport::run_forked;
using testsupport::ScratchDir;

namespace msg = vantor::file_msg;

namespace {

// Copies 100000 bytes over an 8-byte 0600 destination and asks for uid 2345, gid 3456 and mode
// 0640, which needs the privilege to give files away. The descriptor opened beforehand then shows
// whether the destination was replaced by a new file or rewritten in place.
TEST(CopyFileAtomic, ReplacesTheDestinationWithNewOwnerAndMode)
{
    ScratchDir dir;
    const std::string src = dir.file("key"), dst = dir.file("default");
    const std::string content(100000, 'k');
    testsupport::writeFile(src, content);
    testsupport::writeFile(dst, "old key\n");
    ASSERT_EQ(chmod(dst.c_str(), 0600), 0);
    // Opened before the copy, this descriptor stays on the old file. If the copy wrote into that
    // file in place, the read below would see the new bytes.
    int old = open(dst.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);

    // Success is 0; the failure tests below expect 1.
    ASSERT_EQ(copy_file_atomic(src.c_str(), dst.c_str(), 2345, 3456, 0640), 0);

    EXPECT_EQ(testsupport::readFile(dst), content);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2345u);
    EXPECT_EQ(st.st_gid, 3456u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A reader that had the old file open still reads the old file whole.
    char buffer[32] = {};
    // 8 is the length of "old key\n". Reading at most 31 bytes leaves the zeroed last byte as the
    // terminator that EXPECT_STREQ needs.
    EXPECT_EQ(read(old, buffer, sizeof buffer - 1), 8);
    EXPECT_STREQ(buffer, "old key\n");
    close(old);
    // Only the two files remain, so the copy left no temporary file beside the destination.
    EXPECT_EQ(testsupport::entryNames(dir.path()), (std::vector<std::string>{"default", "key"}));
}

// Each case breaks a different step: opening the source, creating the temporary file in a missing
// folder, and the closing rename onto a folder. Every case must return 1, log exactly one level-3
// message and leave the folder listing as it was.
TEST(CopyFileAtomic, FailureLeavesTheDestinationAndNoTemporaryFile)
{
    ScratchDir dir;
    const std::string src = dir.file("key");
    testsupport::writeFile(src, "new key\n");
    struct Case {
        const char* name;
        std::string dst;
        std::function<void()> prepare;
        std::string expected; // the start of the logged text
    };
    const std::string busyDir = dir.file("busy");
    const Case cases[] = {
        {"missing source", dir.file("dst"), [&] { unlink(src.c_str()); },
         formatText(msg::atomicSourceOpen, src.c_str(), strerror(ENOENT))},
        {"missing folder", dir.file("missing/dst"), [] {}, formatText(msg::atomicMkstemp, strerror(ENOENT))},
        {"destination is a folder", busyDir,
         [&] {
             // The destination name is a folder with an entry in it, so the final rename cannot
             // put the copy in its place. Only the text up to the path is compared, so the error
             // text after it is not pinned.
             std::filesystem::create_directory(busyDir);
             testsupport::writeFile(busyDir + "/inside", "");
         },
         "copy_file_atomic(): rename " + busyDir + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten on every pass because the first case deletes the source.
        testsupport::writeFile(src, "new key\n");
        c.prepare();
        // Taken after prepare, so a folder made by a case belongs to the baseline and only
        // leftovers of the copy would change the listing.
        const auto before = testsupport::entryNames(dir.path());
        testsupport::LogCapture log;
        EXPECT_EQ(copy_file_atomic(src.c_str(), c.dst.c_str(), 0, 0, 0644), 1);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].level, 3);
        // rfind with start 0 is a starts-with test: it returns 0 only when the message begins with
        // the expected text.
        EXPECT_EQ(log.messages()[0].text.rfind(c.expected, 0), 0u) << log.messages()[0].text;
        EXPECT_EQ(testsupport::entryNames(dir.path()), before);
    }
}

// The child drops to uid and gid 65534 and asks for owner 0:0, so fchown is refused with EPERM.
// The destination must keep its old content and no temporary file may stay behind.
TEST(CopyFileAtomic, RefusedOwnerLeavesTheDestinationUnchanged)
{
    ScratchDir dir;
    // Lets the unprivileged child create its temporary file in the folder.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string src = dir.file("key"), dst = dir.file("default");
    testsupport::writeFile(src, "new key\n");
    testsupport::writeFile(dst, "old key\n");
    // Only root may give a file away, so an unprivileged copy fails at fchown.
    auto run = run_forked([&] {
        // The group is changed first because after setuid the process could no longer change it.
        // Exit code 2 keeps a failed drop apart from the copy's failure code 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(copy_file_atomic(src.c_str(), dst.c_str(), 0, 0, 0640));
    });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(formatText(msg::atomicFchown, strerror(EPERM))), std::string::npos) << run.err;
    EXPECT_EQ(testsupport::readFile(dst), "old key\n");
    EXPECT_EQ(testsupport::entryNames(dir.path()), (std::vector<std::string>{"default", "key"}));
}

class CopyFileLockedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lock files live under a fixed system folder, so outside the sandbox these tests are
        // skipped rather than failed.
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's /run/lock/files";
        src_ = dir_.file("src");
        dst_ = dir_.file("dst");
    }
    // Tries to take the lock on the path, and file_lock_held tells whether the try got it.
    // Releasing it at once leaves no lock behind for the next check.
    bool lockIsFree(const std::string& path)
    {
        file_lock_t* lock = file_lock_try(path.c_str(), 1);
        const bool free = file_lock_held(lock);
        file_lock_release(lock);
        return free;
    }
    ScratchDir dir_;
    std::string src_, dst_;
};

// Copying a 6-byte file over a 20000-byte one must leave 6 bytes, so the copy truncates. A new
// destination takes the source's 0640 less the umask: with umask 022 it stays 0640, with 077 it
// becomes 0600.
TEST_F(CopyFileLockedTest, CopiesContentAndModeOverALongerFile)
{
    testsupport::writeFile(src_, "short\n");
    ASSERT_EQ(chmod(src_.c_str(), 0640), 0);
    const std::string other = dir_.file("other");
    testsupport::writeFile(other, std::string(20000, 'x'));

    EXPECT_EQ(copy_file_locked(src_.c_str(), dst_.c_str()), 0);
    EXPECT_EQ(copy_file_locked(src_.c_str(), other.c_str()), 0);
    EXPECT_EQ(testsupport::readFile(dst_), "short\n");
    EXPECT_EQ(testsupport::readFile(other), "short\n");
    struct stat st;
    ASSERT_EQ(stat(dst_.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    // The copy must release the destination's lock when it is done.
    EXPECT_TRUE(lockIsFree(dst_));
    // A file copied onto itself must still return 0 and keep its content.
    EXPECT_EQ(copy_file_locked(src_.c_str(), src_.c_str()), 0);
    EXPECT_EQ(testsupport::readFile(src_), "short\n");
}

TEST_F(CopyFileLockedTest, DashIsStandardOutput)
{
    testsupport::writeFile(src_, "to the console\n");
    // Forked so the copy's standard output can be captured as run.out.
    auto run = run_forked([&] { _exit(copy_file_locked(src_.c_str(), "-")); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "to the console\n");
}

TEST_F(CopyFileLockedTest, WaitsForTheDestinationLock)
{
    testsupport::writeFile(src_, "new\n");
    // copy_file_locked waits on the lock file named for the destination, so holding that file here
    // keeps the copy from going ahead.
    char* lockFile = lock_file_path(dst_.c_str());
    testsupport::HeldLock other(lockFile);
    free(lockFile);
    // The third callback checks, while the copy is held up, that the destination does not exist
    // yet. rc is the copy's result once it finishes.
    const int rc = testsupport::callBlockedOn(
        other, [&] { return copy_file_locked(src_.c_str(), dst_.c_str()); },
        [&] { EXPECT_FALSE(std::filesystem::exists(dst_)); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testsupport::readFile(dst_), "new\n");
}

// Four failures: a missing source, a destination in a missing folder, a folder as source (it opens
// but reading gives EISDIR) and /dev/full as destination (writing gives ENOSPC). Each runs in a
// fork, must exit 1 with the text on standard error, and must leave the destination's lock free.
TEST_F(CopyFileLockedTest, FailuresAreReportedAndReleaseTheLock)
{
    const std::string folder = dir_.file("folder");
    std::filesystem::create_directory(folder);
    testsupport::writeFile(src_, "data\n");
    struct Case {
        std::string src, dst, expected;
    };
    const Case cases[] = {
        {dir_.file("missing"), dst_, formatText(msg::openFile, dir_.file("missing").c_str(), strerror(ENOENT))},
        {src_, dir_.file("no/dst"), formatText(msg::openFile, dir_.file("no/dst").c_str(), strerror(ENOENT))},
        {folder, dst_, formatText(msg::lockedRead, folder.c_str(), dst_.c_str(), strerror(EISDIR))},
        {src_, "/dev/full", formatText(msg::lockedWrite, src_.c_str(), "/dev/full", strerror(ENOSPC))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto run = run_forked([&] { _exit(copy_file_locked(c.src.c_str(), c.dst.c_str())); });
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        EXPECT_TRUE(lockIsFree(c.dst));
    }
}

TEST_F(CopyFileLockedTest, LockFailureIsReported)
{
    testsupport::writeFile(src_, "data\n");
    // With the lock folder writable by everyone, the copy is expected to fail at taking the lock.
    ASSERT_EQ(chmod(LOCK_FILES_DIR, 0777), 0);
    auto run = run_forked([&] { _exit(copy_file_locked(src_.c_str(), dst_.c_str())); });
    // Put back right after the child ends so the remaining checks and later tests see the usual
    // mode.
    chmod(LOCK_FILES_DIR, 0755);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(formatText(msg::lockedLock, dst_.c_str())), std::string::npos) << run.err;
    // The failed lock must stop the copy before the destination is created.
    EXPECT_NE(access(dst_.c_str(), F_OK), 0);
}

} // namespace
