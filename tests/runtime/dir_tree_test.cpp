// Tree walkers: sizes, recursive owner and mode changes and removal, over a
// fixture whose links point outside the tree (which must stay untouched),
// and the failures of an unprivileged caller.
#include "runtime/dir_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/file_messages.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/run.h"

using testsupport::formatText;
using testsupport::run_forked;
using testsupport::ScratchDir;

namespace msg = vantor::file_msg;

namespace {

using testsupport::NOBODY;

// lstat reports a link itself rather than its target. On failure the test is marked failed and a
// zeroed struct is returned.
struct stat lstatOf(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// This uses lstat, so a link whose target is gone still counts as existing.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// top/{file, fifo, sub/{inner, link -> outside/secret, dirlink -> outside}}
// beside outside/{secret}.
class TreeTest : public ::testing::Test {
protected:
    // The checks for uid 0 on outside mean the suite runs as root. The links give the walkers two
    // ways out of the tree that they must not follow.
    void SetUp() override
    {
        top_ = dir_.file("top");
        outside_ = dir_.file("outside");
        std::filesystem::create_directories(top_ + "/sub");
        std::filesystem::create_directory(outside_);
        testsupport::writeFile(top_ + "/file", std::string(3000, 'f'));
        testsupport::writeFile(top_ + "/sub/inner", std::string(50, 'i'));
        testsupport::writeFile(outside_ + "/secret", std::string(100000, 's'));
        // The fifo gives the walkers an entry that is neither a regular file, a directory nor a
        // link.
        ASSERT_EQ(mkfifo((top_ + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink((outside_ + "/secret").c_str(), (top_ + "/sub/link").c_str()), 0);
        ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/sub/dirlink").c_str()), 0);
        // Fixed modes make the later comparison independent of the umask.
        ASSERT_EQ(chmod(outside_.c_str(), 0700), 0);
        ASSERT_EQ(chmod((outside_ + "/secret").c_str(), 0600), 0);
    }
    // If outside and secret still have owner 0 and modes 0700 and 0600, no walker went through
    // link or dirlink.
    void expectOutsideUntouched()
    {
        for (const std::string& path : {outside_, outside_ + "/secret"}) {
            const struct stat st = lstatOf(path);
            EXPECT_EQ(st.st_uid, 0u) << path;
            EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
        }
    }

    ScratchDir dir_;
    std::string top_, outside_;
};

// dir_tree_size adds up every entry, the top included: st_size when its flag is 0, st_blocks times
// 512 when it is 1. Links are counted by their own lstat, not by the 100000-byte secret.
TEST_F(TreeTest, SizeCountsLinksAsLinksAndKeepsTheWorkingDirectory)
{
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    // These seven paths are the whole tree. The target under outside is left out.
    const std::string paths[] = {top_,
                                 top_ + "/file",
                                 top_ + "/fifo",
                                 top_ + "/sub",
                                 top_ + "/sub/inner",
                                 top_ + "/sub/link",
                                 top_ + "/sub/dirlink"};
    off_t bytes = 0, blocks = 0;
    for (const std::string& path : paths) {
        bytes += lstatOf(path).st_size;
        blocks += lstatOf(path).st_blocks;
    }
    EXPECT_EQ(dir_tree_size(top_.c_str(), 0), bytes);
    // st_blocks counts 512-byte units.
    EXPECT_EQ(dir_tree_size(top_.c_str(), 1), blocks * 512);
    // A regular file given as the top is just its own size.
    EXPECT_EQ(dir_tree_size((top_ + "/file").c_str(), 0), 3000);
    EXPECT_EQ(dir_tree_size(dir_.file("missing").c_str(), 0), -1);

    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    // The working directory is checked after the walk to be the same as before.
    EXPECT_STREQ(before, after);
}

// An empty directory counts only its own blocks, which shows the top itself is included.
TEST(DirTreeSize, EmptyDirectoryInBlocksIsItsOwnBlocks)
{
    ScratchDir dir;
    const std::string empty = dir.file("empty");
    std::filesystem::create_directory(empty);
    EXPECT_EQ(dir_tree_size(empty.c_str(), 1), lstatOf(empty).st_blocks * 512);
}

// The parents are opened to 0755 so that nobody can reach the tree. sub at 0700 and owned by root
// stays unreadable, so the size has to fail.
TEST_F(TreeTest, UnreadableSubdirectoryMakesTheSizeFail)
{
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    ASSERT_EQ(chmod((top_ + "/sub").c_str(), 0700), 0);
    // Privileges are dropped in a forked child so the test process keeps root. Exit code 2 means
    // the drop failed, and 1 means the size did not return -1.
    auto run = run_forked([&] {
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(2);
        _exit(dir_tree_size(top_.c_str(), 0) == -1 ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
}

// The arguments are uid, gid, the mode for files, the mode for directories and include_top. Files
// get 0640 and sub gets 0750.
TEST_F(TreeTest, OwnerAndModeChangeEverythingBelowButNotThroughLinks)
{
    // top is recorded before the call so that include_top 0 can be shown to leave it as it was.
    const struct stat topBefore = lstatOf(top_);
    EXPECT_EQ(chown_chmod_tree(top_.c_str(), 2345, 3456, 0640, 0750, 0), 0);

    for (const std::string& path : {top_ + "/file", top_ + "/sub/inner"}) {
        const struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_uid, 2345u) << path;
        EXPECT_EQ(st.st_gid, 3456u) << path;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    }
    const struct stat sub = lstatOf(top_ + "/sub");
    EXPECT_EQ(sub.st_uid, 2345u);
    EXPECT_EQ(sub.st_mode & 07777, 0750u);
    // Fifos and links are skipped; the top is left without include_top.
    EXPECT_EQ(lstatOf(top_ + "/fifo").st_uid, 0u);
    EXPECT_EQ(lstatOf(top_ + "/sub/link").st_uid, 0u);
    EXPECT_EQ(lstatOf(top_).st_uid, topBefore.st_uid);
    EXPECT_EQ(lstatOf(top_).st_mode, topBefore.st_mode);
    expectOutsideUntouched();

    // With include_top 1 the top is changed too: top ends up with owner 4567 and the directory
    // mode 0711.
    chown_tree(top_.c_str(), 4567, 5678, 1);
    chmod_tree(top_.c_str(), 0600, 0711, 1);
    EXPECT_EQ(lstatOf(top_).st_uid, 4567u);
    EXPECT_EQ(lstatOf(top_).st_mode & 07777, 0711u);
    EXPECT_EQ(lstatOf(top_ + "/sub/inner").st_gid, 5678u);
    expectOutsideUntouched();
}

// A regular file given as the top is changed even with include_top 0. A link given as the top
// changes neither itself nor its target.
TEST_F(TreeTest, SingleFilesAndLinksAtTheTop)
{
    chown_chmod_tree((top_ + "/file").c_str(), 2345, 3456, 0604, 0700, 0);
    const struct stat file = lstatOf(top_ + "/file");
    EXPECT_EQ(file.st_uid, 2345u);
    EXPECT_EQ(file.st_mode & 07777, 0604u);

    chown_chmod_tree((top_ + "/sub/dirlink").c_str(), 2345, 3456, 0604, 0755, 1);
    chown_chmod_tree((top_ + "/sub/link").c_str(), 2345, 3456, 0604, 0755, 1);
    expectOutsideUntouched();
}

// In a child running as nobody, a missing top is reported and the walk returns, giving exit code
// 0. The other failures end the process with exit code 1.
TEST_F(TreeTest, OwnerAndModeFailuresAreReportedAndMostlyFatal)
{
    // 0755 on the path lets nobody reach top and file, so failures come from the chown or chmod
    // and not from lookup.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    ASSERT_EQ(chmod((top_ + "/sub").c_str(), 0755), 0);
    const std::string missing = dir_.file("missing");
    const std::string file = top_ + "/file";
    struct Case {
        const char* name;
        std::function<void()> walk;
        int exitCode;
        std::string expected;
    };
    const Case cases[] = {
        {"missing top", [&] { chown_tree(missing.c_str(), 0, 0, 1); }, 0,
         formatText(msg::entryMissing, missing.c_str(), strerror(ENOENT))},
        {"missing top, modes", [&] { chmod_tree(missing.c_str(), 0600, 0700, 1); }, 0,
         formatText(msg::entryMissing, missing.c_str(), strerror(ENOENT))},
        {"entry inside", [&] { chown_tree(top_.c_str(), 0, 0, 0); }, 1, "Unable to chown directory entry "},
        {"top file, modes", [&] { chmod_tree(file.c_str(), 0600, 0700, 0); }, 1,
         formatText(msg::topChmod, file.c_str(), strerror(EPERM))},
        {"top file", [&] { chown_tree(file.c_str(), 0, 0, 0); }, 1,
         formatText(msg::walkChown, file.c_str(), strerror(EPERM))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body does not exit itself, so code 0 means the walk returned after reporting.
        auto run = run_forked([&] {
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
                _exit(2);
            c.walk();
        });
        EXPECT_EQ(run.exit_code, c.exitCode);
        // For the entry inside the tree only the start of the message is matched, which leaves the
        // entry's name open.
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    }
}

// The second argument selects whether the top itself goes. Later cases show the third argument is
// stop_on_error.
TEST_F(TreeTest, RemoveTakesLinksNotWhatTheyPointTo)
{
    // Emptying top removes the link but not the secret it points to.
    EXPECT_EQ(remove_tree(top_.c_str(), 0, 1), 0);
    EXPECT_TRUE(std::filesystem::is_empty(top_));
    EXPECT_EQ(testsupport::readFile(outside_ + "/secret"), std::string(100000, 's'));

    EXPECT_EQ(remove_tree(top_.c_str(), 1, 1), 0);
    EXPECT_FALSE(exists(top_));
    EXPECT_EQ(remove_tree(top_.c_str(), 1, 1), 0); // missing is success

    const std::string link = dir_.file("link");
    ASSERT_EQ(symlink(outside_.c_str(), link.c_str()), 0);
    // Removing a link as the top deletes the link and leaves the directory it points to.
    EXPECT_EQ(remove_tree(link.c_str(), 1, 0), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(outside_ + "/secret"));

    // A regular file given as the top is removed even with include_top 0.
    EXPECT_EQ(remove_tree((outside_ + "/secret").c_str(), 0, 0), 0);
    EXPECT_FALSE(exists(outside_ + "/secret"));
}

TEST_F(TreeTest, RemoveFailuresAreReportedAndStopOnlyWhenAsked)
{
    // An unprivileged caller can empty sub (its own) but not top (root's).
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    // sub belongs to nobody, so nobody can unlink its entries. top is root's at 0755, so unlinking
    // file and removing top both fail with EACCES.
    ASSERT_EQ(chown((top_ + "/sub").c_str(), NOBODY, NOBODY), 0);
    // The body's return value becomes the child's exit code, and 2 still means the privilege drop
    // failed.
    auto asNobody = [](const std::function<int()>& body) {
        return run_forked([&] {
            if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
                _exit(2);
            _exit(body());
        });
    };

    // 7 marks a nonzero result from remove_tree.
    auto run = asNobody([&] { return remove_tree(top_.c_str(), 1, 0) != 0 ? 7 : 0; });
    EXPECT_EQ(run.exit_code, 7);
    // The unlink message names the entry alone. The directory message names top by its full path.
    EXPECT_NE(run.err.find(formatText(msg::walkUnlink, "file", strerror(EACCES))), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(formatText(msg::dirRemove, top_.c_str(), strerror(EACCES))), std::string::npos) << run.err;
    // Without stop_on_error the walk went on: sub's own entries are gone.
    EXPECT_FALSE(exists(top_ + "/sub/inner"));
    // file stays because top's directory was not writable for nobody.
    EXPECT_TRUE(exists(top_ + "/file"));

    run = asNobody([&] {
        remove_tree_or_exit(top_.c_str(), 1);
        return 0;
    });
    // Exit code 1 shows that remove_tree_or_exit ended the process before the body's return 0 was
    // reached.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(exists(top_));
}

} // namespace
