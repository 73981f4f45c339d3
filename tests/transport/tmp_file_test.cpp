// Temporary files beside their targets: a new file every time, never one
// already there, removed unless the owner keeps it.
#include "transport/tmp_file.h"

#include "runtime/exceptions.h"
#include "support/fs_fixture.h"
#include "support/forked_run.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using testsupport::ScratchDir;

namespace {

TEST(TmpFile, NewPrivateFileBesideTheTargetRemovedUnlessKept)
{
    ScratchDir dir;
    const std::string target = dir.file("master.cf");
    std::string kept;
    {
        vantor::TmpFile file(target, true);
        // The temporary name is the target path with six more characters after it, so for
        // ".../master.cf" it is that path plus six, in the same folder as the target.
        EXPECT_EQ(file.tempPath.size(), target.size() + 6);
        EXPECT_TRUE(file.tempPath.starts_with(target));
        EXPECT_EQ(testsupport::attributes(file.tempPath).mode, 0600u);
        file << "text\n";
        EXPECT_TRUE(file.close());
        EXPECT_EQ(testsupport::readFile(file.tempPath), "text\n");
        // After close() the descriptor reads back as -1, but the file and its contents stay until
        // the object is destroyed.
        EXPECT_EQ(file.fd(), -1);
        kept = file.tempPath;
    }
    // A file made with true is gone once its object leaves scope.
    EXPECT_FALSE(fs::exists(kept));
    {
        vantor::TmpFile file(target, false);
        file << "kept";
        kept = file.tempPath;
    }
    // With false the file outlives its object and keeps what was written.
    EXPECT_EQ(testsupport::readFile(kept), "kept");
    // The descriptor is not inherited by programs started meanwhile.
    vantor::TmpFile file(target, true);
    // The descriptor carries FD_CLOEXEC, so programs started with exec do not inherit it.
    EXPECT_NE(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(TmpFile, FolderThatCannotTakeItThrowsSystemError)
{
    ScratchDir dir;
    try {
        // The parent folder does not exist, so creating the file fails with ENOENT and no object
        // is made.
        vantor::TmpFile file(dir.file("missing/master.cf"), true);
        FAIL() << "created " << file.tempPath;
    } catch (const vantor::SystemError& e) {
        EXPECT_EQ(e.errnoValue(), ENOENT);
        EXPECT_EQ(std::string(e.what()), std::string("mkstemp() failed: ") + std::strerror(ENOENT));
    }
}

TEST(TmpFile, CleanupFailuresAreWrittenNotThrown)
{
    ScratchDir dir;
    // Run in a child process so that its exit code and standard error can be checked; removing a
    // file that is already unlinked writes nothing.
    const testsupport::ForkedRun gone = testsupport::run_forked([&] {
        vantor::TmpFile file(dir.file("t"), true);
        unlink(file.tempPath.c_str());
    });
    EXPECT_EQ(gone.exit_code, 0);
    EXPECT_EQ(gone.err, "");

    const testsupport::ForkedRun replaced = testsupport::run_forked([&] {
        vantor::TmpFile file(dir.file("t"), true);
        unlink(file.tempPath.c_str());
        // A directory now stands at the temporary path, so removal fails with EISDIR; the
        // destructor writes one line to standard error instead of throwing, and the child still
        // exits 0.
        mkdir(file.tempPath.c_str(), 0700);
    });
    EXPECT_EQ(replaced.exit_code, 0);
    EXPECT_EQ(replaced.err, std::string("TmpFile autoclean failed: ") + std::strerror(EISDIR) + "\n");
}

} // namespace
