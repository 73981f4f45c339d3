// file_str: the edits of every operation and variant, owner and mode kept,
// whole-line comparison of long lines, the temporary file, waiting for the
// lock and the failure texts. Runs in the sandbox (it takes lock files).
#include "runtime/file_str.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/file_messages.h"
#include "runtime/lock_file.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/run.h"

using testsupport::formatText;
using testsupport::run_forked;
using testsupport::ScratchDir;

namespace msg = vantor::file_msg;

namespace {

// Skips outside the sandbox because file_str takes a lock file under the sandbox's lock folder.
// Each test edits one file in a fresh scratch folder.
class FileStrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's /run/lock/files";
        path_ = dir_.file(".qmail-info");
    }

    // lines is taken by value, so the char pointers into its strings stay valid for the whole
    // call. The array ends with a null pointer to mark the end of the list.
    int edit(std::vector<std::string> lines, int operation, int variant)
    {
        std::vector<char*> array;
        for (std::string& line : lines)
            array.push_back(line.data());
        array.push_back(nullptr);
        return file_str(path_.data(), array.data(), operation, variant);
    }
    // The file's content, or "(missing)".
    std::string content() const
    {
        return access(path_.c_str(), F_OK) == 0 ? testsupport::readFile(path_) : "(missing)";
    }

    ScratchDir dir_;
    std::string path_;
};

// One case per operation and variant. Lines without a newline get one, and text already in the
// file is kept as it is ("old" stays without a newline). Unknown operations and variants return 0
// and leave the file; only the remove operations return 1 when the file is missing.
TEST_F(FileStrTest, EditsOfEveryOperation)
{
    const char* missing = nullptr;
    struct Case {
        const char* name;
        const char* before; // null: no file
        int operation, variant;
        std::vector<std::string> lines;
        int result;
        const char* after;
    };
    // In the plain remove the trailing newline is ignored on both sides: "a" drops both "a" lines
    // but not "ab", and "c\n" drops the final "c" that has none. The suffix case drops
    // "a.example.com" but keeps "example.com.b".
    const Case cases[] = {
        {"prepend", "old1\nold2\n", FILE_STR_ADD, FILE_STR_PREPEND, {"new"}, 0, "new\nold1\nold2\n"},
        {"prepend keeps given newlines", "old", FILE_STR_ADD, FILE_STR_PREPEND, {"a\n", "b"}, 0, "a\nb\nold"},
        {"prepend creates", missing, FILE_STR_ADD, FILE_STR_PREPEND, {"new"}, 0, "new\n"},
        {"append", "old1\nold2\n", FILE_STR_ADD, FILE_STR_APPEND, {"new"}, 0, "old1\nold2\nnew\n"},
        {"append creates", missing, FILE_STR_ADD, FILE_STR_APPEND, {"new\n"}, 0, "new\n"},
        {"add, unknown variant", "old\n", FILE_STR_ADD, 2, {"new"}, 0, "old\n"},
        {"remove equal lines, newline aside", "a\nb\na\nab\nc", FILE_STR_REMOVE, 0, {"a", "c\n"}, 0, "b\nab\n"},
        {"remove from a missing file", missing, FILE_STR_REMOVE, 0, {"a"}, 1, "(missing)"},
        {"remove by prefix",
         "user1 x\nother\nuser2 y\n",
         FILE_STR_REMOVE_MATCHING,
         FILE_STR_PREFIX,
         {"user1", "user2"},
         0,
         "other\n"},
        {"remove by suffix",
         "a.example.com\nb.test\nexample.com.b\n",
         FILE_STR_REMOVE_MATCHING,
         FILE_STR_SUFFIX,
         {"example.com"},
         0,
         "b.test\nexample.com.b\n"},
        {"remove by content",
         "|/usr/bin/x arg\nkeep\n",
         FILE_STR_REMOVE_MATCHING,
         FILE_STR_CONTAINS,
         {"bin/x"},
         0,
         "keep\n"},
        {"remove matching, unknown variant", "a\nb\n", FILE_STR_REMOVE_MATCHING, 3, {"a"}, 0, "a\nb\n"},
        {"remove matching from a missing file",
         missing,
         FILE_STR_REMOVE_MATCHING,
         FILE_STR_PREFIX,
         {"a"},
         1,
         "(missing)"},
        {"unknown operation", "a\n", 3, 0, {"a"}, 0, "a\n"},
        {"unknown operation, missing file", missing, 3, 0, {"a"}, 0, "(missing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared on every pass so a file left by the previous case cannot count as this case's
        // starting state.
        unlink(path_.c_str());
        if (c.before != nullptr)
            testsupport::writeFile(path_, c.before);
        EXPECT_EQ(edit(c.lines, c.operation, c.variant), c.result);
        EXPECT_EQ(content(), c.after);
        // The temporary file is the path plus .tmp, and no case may leave it behind.
        EXPECT_EQ(access((path_ + ".tmp").c_str(), F_OK), -1);
    }
}

// Each edit must keep the existing file's owner 2345:3456 and mode 0604. A file that the edit
// creates is owned by the caller and takes its mode from the umask.
TEST_F(FileStrTest, ExistingFileKeepsOwnerAndModeNewFileGetsUmaskMode)
{
    const struct {
        int operation, variant;
    } edits[] = {
        {FILE_STR_ADD, FILE_STR_PREPEND},
        {FILE_STR_ADD, FILE_STR_APPEND},
        {FILE_STR_REMOVE, 0},
        {FILE_STR_REMOVE_MATCHING, FILE_STR_CONTAINS},
    };
    for (const auto& e : edits) {
        // One number per edit, so a failure shows which edit it was.
        SCOPED_TRACE(e.operation * 10 + e.variant);
        testsupport::writeFile(path_, "x\ny\n");
        // Set again before every edit because the previous edit may have put a new file in place.
        ASSERT_EQ(chown(path_.c_str(), 2345, 3456), 0);
        ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
        ASSERT_EQ(edit({"x"}, e.operation, e.variant), 0);
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 2345u);
        EXPECT_EQ(st.st_gid, 3456u);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
    }

    unlink(path_.c_str());
    // With umask 0027 the new file is expected at 0640; the old umask is put back right after.
    const mode_t mask = umask(0027);
    ASSERT_EQ(edit({"new"}, FILE_STR_ADD, FILE_STR_PREPEND), 0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Removing, prepending and suffix matching must all work on whole 5001-character lines. Removing
// first must keep second, and the suffix "2" must match only at second's last character.
TEST_F(FileStrTest, LongLinesAreComparedAndCopiedWhole)
{
    // Lines that agree in their first 4094 characters and differ after.
    const std::string common(5000, 'x');
    const std::string first = common + "1", second = common + "2";
    testsupport::writeFile(path_, first + "\n" + second + "\n");

    ASSERT_EQ(edit({first}, FILE_STR_REMOVE, 0), 0);
    EXPECT_EQ(content(), second + "\n");
    ASSERT_EQ(edit({"head"}, FILE_STR_ADD, FILE_STR_PREPEND), 0);
    EXPECT_EQ(content(), "head\n" + second + "\n");
    ASSERT_EQ(edit({"2"}, FILE_STR_REMOVE_MATCHING, FILE_STR_SUFFIX), 0);
    EXPECT_EQ(content(), "head\n");
}

TEST_F(FileStrTest, LeftoverTemporaryLinkIsReplacedNotFollowed)
{
    const std::string victim = dir_.file("victim");
    testsupport::writeFile(victim, "precious\n");
    // A symbolic link already sits at the temporary name and points at another file.
    ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
    testsupport::writeFile(path_, "old\n");

    // The edit must put its own temporary file in place of the link instead of writing through it.
    // The victim keeps its content and the link is gone afterwards.
    ASSERT_EQ(edit({"new"}, FILE_STR_ADD, FILE_STR_PREPEND), 0);
    EXPECT_EQ(content(), "new\nold\n");
    EXPECT_EQ(testsupport::readFile(victim), "precious\n");
    EXPECT_EQ(access((path_ + ".tmp").c_str(), F_OK), -1);
}

TEST_F(FileStrTest, WaitsForTheFileLock)
{
    testsupport::writeFile(path_, "old\n");
    // file_str waits on this lock file for the path, so holding it here holds the edit back.
    char* lockFile = lock_file_path(path_.c_str());
    testsupport::HeldLock other(lockFile);
    free(lockFile);
    // While the edit waits, the file must still hold only the old line; after the edit returns,
    // the new line is appended.
    const int rc = testsupport::callBlockedOn(
        other, [&] { return edit({"new"}, FILE_STR_ADD, FILE_STR_APPEND); }, [&] { EXPECT_EQ(content(), "old\n"); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(content(), "old\nnew\n");
}

// Each case sets up one failure and runs file_str in a fork, which must exit 1, report the text on
// standard error and leave the file's content as it was. Making the lock folder writable by
// everyone is reported as EPERM while locking.
TEST_F(FileStrTest, FailuresAreReportedAndLeaveTheFile)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
        int operation, variant;
        std::string expected;
    };
    const std::string plain = dir_.file("plain");
    const Case cases[] = {
        {"missing file", [] {}, path_, FILE_STR_REMOVE_MATCHING, FILE_STR_PREFIX,
         formatText(msg::openFileLine, path_.c_str(), strerror(ENOENT))},
        {"path below a file", [&] { testsupport::writeFile(plain, "x\n"); }, plain + "/f", FILE_STR_ADD,
         FILE_STR_APPEND, formatText(msg::strStat, (plain + "/f").c_str(), strerror(ENOTDIR))},
        {"temporary name taken by a folder",
         [&] {
             testsupport::writeFile(path_, "old\n");
             // A folder with an entry in it takes the temporary name, so creating the temporary
             // file fails with EEXIST.
             std::filesystem::create_directories(path_ + ".tmp/inside");
         },
         path_, FILE_STR_REMOVE, 0, formatText(msg::openFileLine, (path_ + ".tmp").c_str(), strerror(EEXIST))},
        {"unsafe lock directory", [] { chmod(LOCK_FILES_DIR, 0777); }, path_, FILE_STR_ADD, FILE_STR_APPEND,
         formatText(msg::strLock, path_.c_str(), strerror(EPERM))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Read after prepare, so a file the case writes is part of what must stay.
        const std::string before = content();
        auto run = run_forked([&] {
            std::string line = "old";
            // file_str takes writable char pointers, hence data() here and the const_cast of the
            // path.
            char* lines[] = {line.data(), nullptr};
            _exit(file_str(const_cast<char*>(c.path.c_str()), lines, c.operation, c.variant));
        });
        // Put back after every case; for cases that did not change it this is harmless.
        chmod(LOCK_FILES_DIR, 0755);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        EXPECT_EQ(content(), before);
    }
}

// Lines without a newline get one and an empty line becomes a bare newline. The buffer starts
// zeroed so the result stays terminated, and fclose comes before the check because the memory
// stream fills the buffer when flushed.
TEST(FileStrWriteLines, AddsMissingNewlinesAndReportsShortWrites)
{
    std::string a = "a", b = "b\n", empty;
    char* lines[] = {a.data(), b.data(), empty.data(), nullptr};
    char buffer[64] = {};
    FILE* memory = fmemopen(buffer, sizeof buffer, "w");
    ASSERT_EQ(file_str_write_lines(memory, lines), 0);
    fclose(memory);
    EXPECT_STREQ(buffer, "a\nb\n\n");

    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so the first write hits /dev/full and fails inside file_str_write_lines rather
    // than later at fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(file_str_write_lines(full, lines), -1);
    fclose(full);
}

} // namespace
