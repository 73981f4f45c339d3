// Lock files: naming, real contention with flock(1) in another process,
// waiting, the lock directory's safety checks, the refusal of lock files that
// root did not make and the exact failure texts.
// Everything but the naming runs in the sandbox's scratch /run/lock/files.
#include "runtime/lock_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "runtime/exceptions.h"
#include "runtime/file_messages.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/run.h"

using testsupport::formatText;
using testsupport::HeldLock;
using testsupport::run_forked;
using testsupport::ScratchDir;

namespace msg = vantor::file_msg;

namespace {

const char PROTECTED[] = "/var/spool/postfix/vantor/virtual";
const char PROTECTED_LOCK[] = "/run/lock/files/9a78e610f9bca56431fb6aefefc3b588";
const std::string BUSY_TEXT = std::string("lock(") + PROTECTED + ") failed: file is already locked";

std::string lockPathOf(const char* path)
{
    char* raw = lock_file_path(path);
    std::string result = raw;
    free(raw);
    return result;
}

// Whether some other descriptor holds the lock on lockFile right now.
bool lockedElsewhere(const std::string& lockFile)
{
    return testsupport::run({"/usr/bin/flock", "-n", lockFile, "true"}).exitCode != 0;
}

class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's /run/lock/files";
        unlink(PROTECTED_LOCK);
    }
};

TEST(LockFilePath, IsTheMd5OfTheExactPathInTheLockDirectory)
{
    EXPECT_EQ(lockPathOf(PROTECTED), PROTECTED_LOCK);
    // Another spelling of the same file is another lock.
    EXPECT_NE(lockPathOf("/var/spool/postfix//vantor/virtual"), PROTECTED_LOCK);
}

TEST_F(LockFileTest, WaitCreatesTheLockFileAndHoldsItUntilRelease)
{
    file_lock_t* lock = file_lock_wait(PROTECTED, 1);
    ASSERT_TRUE(file_lock_held(lock));
    EXPECT_FALSE(file_lock_busy(lock));
    EXPECT_STREQ(lock->path, PROTECTED_LOCK);
    struct stat st;
    ASSERT_EQ(stat(PROTECTED_LOCK, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(lockedElsewhere(PROTECTED_LOCK));
    EXPECT_EQ(file_lock_release(lock), 0);
    EXPECT_FALSE(lockedElsewhere(PROTECTED_LOCK));
    // The lock file stays: a second process must find the same inode.
    EXPECT_EQ(access(PROTECTED_LOCK, F_OK), 0);
}

TEST_F(LockFileTest, NullRecordIsBusyAndCannotBeReleased)
{
    EXPECT_TRUE(file_lock_busy(nullptr));
    EXPECT_FALSE(file_lock_held(nullptr));
    EXPECT_EQ(file_lock_release(nullptr), -1);
}

TEST_F(LockFileTest, LockHeldByAnotherProcessIsBusy)
{
    HeldLock other(PROTECTED_LOCK);

    file_lock_t* lock = file_lock_try(PROTECTED, 1);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->fd, 0);
    EXPECT_TRUE(file_lock_busy(lock));
    EXPECT_FALSE(file_lock_held(lock));
    EXPECT_EQ(file_lock_release(lock), 0);

    try {
        vantor::FileLock guard(PROTECTED, 0, 1);
        FAIL() << "a busy lock was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
        EXPECT_EQ(std::string(e.what()), BUSY_TEXT);
    }

    // Any other non-waiting mode returns without the lock.
    vantor::FileLock idle(PROTECTED, 0, 2);
    other.release();
    EXPECT_FALSE(lockedElsewhere(PROTECTED_LOCK));
}

TEST_F(LockFileTest, WaitingLockIsGrantedWhenTheOtherProcessLetsGo)
{
    HeldLock other(PROTECTED_LOCK);
    {
        const auto guard =
            testsupport::callBlockedOn(other, [] { return std::make_unique<vantor::FileLock>(PROTECTED, 0, 0); });
        EXPECT_TRUE(lockedElsewhere(PROTECTED_LOCK));
        // Not reentrant: even this process cannot take it a second time.
        file_lock_t* again = file_lock_try(PROTECTED, 1);
        EXPECT_TRUE(file_lock_busy(again));
        file_lock_release(again);
    }
    EXPECT_FALSE(lockedElsewhere(PROTECTED_LOCK));
}

TEST_F(LockFileTest, LockingNeverTruncatesTheLockedFile)
{
    // With place 1 the locked file is the protected file itself.
    ScratchDir dir;
    const std::string path = dir.file("data");
    testsupport::writeFile(path, "content\n");
    testsupport::writeFile(PROTECTED_LOCK, "left by someone\n");
    {
        vantor::FileLock itself(path, 1, 0);
        vantor::FileLock byName(PROTECTED, 0, 0);
        EXPECT_TRUE(lockedElsewhere(path));
    }
    EXPECT_EQ(testsupport::readFile(path), "content\n");
    EXPECT_EQ(testsupport::readFile(PROTECTED_LOCK), "left by someone\n");
}

TEST_F(LockFileTest, SymbolicLinksAreNotFollowed)
{
    ScratchDir dir;
    const std::string target = dir.file("target");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), PROTECTED_LOCK), 0);

    for (const auto& [path, place] : {std::pair{link, 1}, std::pair{std::string(PROTECTED), 0}}) {
        SCOPED_TRACE(path);
        try {
            vantor::FileLock guard(path, place, 0);
            FAIL() << "a link was followed";
        } catch (const vantor::SystemError& e) {
            EXPECT_EQ(e.errnoValue(), ELOOP);
            EXPECT_EQ(std::string(e.what()), std::string("lock() failed: ") + strerror(ELOOP));
        }
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    auto run = run_forked([&] {
        file_lock_t* lock = file_lock_wait(link.c_str(), 0);
        _exit(lock != nullptr && lock->fd == -1 && errno == ELOOP ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find(formatText(msg::lockOpen, link.c_str(), strerror(ELOOP))), std::string::npos) << run.err;
}

// Both ways of waiting for PROTECTED's lock give up at once with EPERM and
// the refusal's text: FileLock throws it, file_lock_wait reports it.
void expectRefusedAtOnce(const std::string& expected)
{
    try {
        vantor::FileLock guard(PROTECTED, 0, 0);
        ADD_FAILURE() << "locked where it must refuse";
    } catch (const vantor::SystemError& e) {
        EXPECT_EQ(std::string(e.what()), expected + ": " + strerror(EPERM));
    }
    auto run = run_forked([] {
        file_lock_t* lock = file_lock_wait(PROTECTED, 1);
        _exit(lock != nullptr && lock->fd == -1 && errno == EPERM ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
}

TEST_F(LockFileTest, ALockFileRootDidNotMakeIsRefusedWithoutWaiting)
{
    // Left by an account that made the lock directory before root did, and
    // held by it: a program that waited would wait for as long as it liked.
    const std::string shared = std::string(LOCK_FILES_DIR) + "/shared";
    const struct {
        const char* name;
        void (*plant)(const std::string& shared);
    } cases[] = {
        {"a file of another account",
         [](const std::string&) {
             testsupport::writeFile(PROTECTED_LOCK, "");
             ASSERT_EQ(chown(PROTECTED_LOCK, testsupport::NOBODY, testsupport::NOBODY), 0);
         }},
        {"root's file under a second name",
         [](const std::string& shared) {
             testsupport::writeFile(shared, "kept\n");
             ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
             ASSERT_EQ(link(shared.c_str(), PROTECTED_LOCK), 0);
         }},
        {"a fifo", [](const std::string&) { ASSERT_EQ(mkfifo(PROTECTED_LOCK, 0644), 0); }},
    };
    const std::string expected = std::string(msg::lockForeign) + PROTECTED_LOCK;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PROTECTED_LOCK);
        unlink(shared.c_str());
        ASSERT_NO_FATAL_FAILURE(c.plant(shared));
        struct stat planted {};
        ASSERT_EQ(lstat(PROTECTED_LOCK, &planted), 0);
        // Held until the test ends (a fifo cannot be locked by flock(1)
        // without blocking on its open, and is refused all the same).
        std::optional<HeldLock> holder;
        if (S_ISREG(planted.st_mode))
            holder.emplace(PROTECTED_LOCK, 60000);

        expectRefusedAtOnce(expected);
        // Left as it was: removing a lock file is never safe.
        struct stat after {};
        ASSERT_EQ(lstat(PROTECTED_LOCK, &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_uid, planted.st_uid);
        // Nothing is written through it: it may be a name of a file of
        // root's elsewhere.
        EXPECT_EQ(after.st_mode, planted.st_mode);
        EXPECT_EQ(after.st_size, planted.st_size);
        if (planted.st_nlink > 1) {
            EXPECT_EQ(testsupport::readFile(shared), "kept\n");
        }
    }
    unlink(PROTECTED_LOCK);
    unlink(shared.c_str());
}

// flock needs only a descriptor open for reading: in a lock directory that
// others may enter (0755 is accepted), a lock file they could open would let
// them hold its lock. A new one is root's alone, and one made open to others
// is closed to them as it is locked.
TEST_F(LockFileTest, NoOtherAccountCanOpenALockFile)
{
    ASSERT_EQ(chmod(LOCK_FILES_DIR, 0755), 0);
    for (const bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "an old lock file open to others" : "a new lock file");
        unlink(PROTECTED_LOCK);
        if (leftOpen) {
            testsupport::writeFile(PROTECTED_LOCK, "");
            ASSERT_EQ(chmod(PROTECTED_LOCK, 0644), 0);
        }
        {
            vantor::LockGuard guard(PROTECTED);
            ASSERT_TRUE(guard.held());
        }
        struct stat st {};
        ASSERT_EQ(stat(PROTECTED_LOCK, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        auto other = run_forked([] {
            if (setgid(testsupport::NOBODY) != 0 || setuid(testsupport::NOBODY) != 0)
                _exit(2);
            _exit(open(PROTECTED_LOCK, O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        });
        EXPECT_EQ(other.exit_code, 0);
    }
    chmod(LOCK_FILES_DIR, 0700);
    unlink(PROTECTED_LOCK);
}

TEST_F(LockFileTest, LockOnDescriptorZeroIsNotMistakenForBusy)
{
    auto run = run_forked([] {
        close(0);
        file_lock_t* lock = file_lock_wait(PROTECTED, 1);
        _exit(file_lock_held(lock) && lock->fd != 0 ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// Moves /run/lock/files aside (or changes it) for one test and puts it back.
class LockDirChange {
public:
    LockDirChange() { std::filesystem::rename(LOCK_FILES_DIR, SAVED); }
    ~LockDirChange()
    {
        std::error_code ignored;
        std::filesystem::remove_all(LOCK_FILES_DIR, ignored);
        std::filesystem::rename(SAVED, LOCK_FILES_DIR);
    }
    static constexpr char SAVED[] = "/run/lock/files.saved";
};

TEST_F(LockFileTest, MissingLockDirectoryFailsWithEnoent)
{
    LockDirChange gone;
    try {
        vantor::FileLock guard(PROTECTED, 0, 0);
        FAIL() << "locked without a lock directory";
    } catch (const vantor::ExSystemError<ENOENT>& e) {
        EXPECT_EQ(std::string(e.what()), std::string("lock() failed: ") + strerror(ENOENT));
    }
    auto run = run_forked([] {
        file_lock_t* lock = file_lock_wait(PROTECTED, 1);
        _exit(lock != nullptr && lock->fd == -1 ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find(formatText(msg::lockOpen, PROTECTED_LOCK, strerror(ENOENT))), std::string::npos) << run.err;
}

TEST_F(LockFileTest, LockDirectoryOthersCouldWriteIsRefused)
{
    ScratchDir elsewhere; // root-owned 0700, but reached through a link
    struct Case {
        const char* name;
        void (*make)(const std::string& target);
    };
    const Case cases[] = {
        {"world-writable", [](const std::string&) { chmod(LOCK_FILES_DIR, 01777); }},
        {"group-writable", [](const std::string&) { chmod(LOCK_FILES_DIR, 0775); }},
        {"owned by a user", [](const std::string&) { (void)chown(LOCK_FILES_DIR, 2345, 0); }},
        {"a link to a safe directory",
         [](const std::string& target) {
             rmdir(LOCK_FILES_DIR);
             (void)symlink(target.c_str(), LOCK_FILES_DIR);
         }},
        {"a file",
         [](const std::string&) {
             rmdir(LOCK_FILES_DIR);
             testsupport::writeFile(LOCK_FILES_DIR, "");
         }},
    };
    const std::string expected = std::string(msg::lockUnsafeDir) + LOCK_FILES_DIR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockDirChange change;
        std::filesystem::create_directory(LOCK_FILES_DIR);
        chmod(LOCK_FILES_DIR, 0755);
        c.make(elsewhere.path());
        expectRefusedAtOnce(expected);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    }
}

// The guard of code that reports through return values: it holds the lock
// for its scope, release() reports the close, and its end keeps errno.
TEST_F(LockFileTest, GuardHoldsForItsScopeAndKeepsErrno)
{
    {
        vantor::LockGuard guard(PROTECTED);
        ASSERT_TRUE(guard.held());
        EXPECT_TRUE(lockedElsewhere(PROTECTED_LOCK));
        EXPECT_EQ(guard.release(), 0);
        EXPECT_FALSE(guard.held());
        EXPECT_FALSE(lockedElsewhere(PROTECTED_LOCK));
    }
    {
        vantor::LockGuard guard(PROTECTED);
        ASSERT_TRUE(guard.held());
        errno = EXDEV;
    }
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(lockedElsewhere(PROTECTED_LOCK));
}

} // namespace
