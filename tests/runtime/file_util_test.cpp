// Owner and mode utilities, directory creation, small file helpers, the
// first-line reader and the case-insensitive entry look-up, with the texts of
// their failures (print_error output is read from a forked run).
#include "runtime/file_util.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/file_messages.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using testsupport::attributes;
using testsupport::Attributes;
using testsupport::formatText;
using testsupport::run_forked;
using testsupport::ScratchDir;

namespace msg = vantor::file_msg;

namespace {

// The umask can only be read by setting it, so it is set to 0 and the old value is put back at
// once.
mode_t currentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// symlink_status keeps a link to a folder from counting as a folder.
bool isDirectory(const std::string& path)
{
    return std::filesystem::is_directory(std::filesystem::symlink_status(path));
}

// The forked run's standard error holds text.
#define EXPECT_REPORTED(run, text) EXPECT_NE((run).err.find(text), std::string::npos) << (run).err

// mkdir_p returns 1 on success, also when the whole path already exists, and 0 with errno set on
// failure. Doubled and trailing slashes are accepted; a component that is a plain file gives
// ENOTDIR, and the empty path gives ENOENT.
TEST(MkdirP, CreatesEveryMissingComponent)
{
    ScratchDir dir;
    testsupport::writeFile(dir.file("file"), "");
    struct Case {
        std::string path;
        int result;
        int error;
        std::string made; // a directory that must exist afterwards
    };
    const Case cases[] = {
        {dir.file("a/b/c"), 1, 0, dir.file("a/b/c")},
        {dir.file("a//d/"), 1, 0, dir.file("a/d")},
        {dir.file("a/b/c"), 1, 0, dir.file("a/b/c")},
        {dir.file("file/x"), 0, ENOTDIR, ""},
        {"", 0, ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared so a stale errno cannot pass the check below.
        errno = 0;
        EXPECT_EQ(mkdir_p(c.path.c_str()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (!c.made.empty()) {
            EXPECT_TRUE(isDirectory(c.made));
        }
    }
    // An intermediate folder gets 0755 less the umask, for example 0755 with umask 022.
    EXPECT_EQ(attributes(dir.file("a/b")).mode, 0755 & ~currentUmask());
}

// Only the components mkdir_p_owner creates get the owner. The intermediate y takes the mode
// without its special bit (01750 gives 0750), the last component gets the mode as given, and the
// existing x keeps root and 0700.
TEST(MkdirPOwner, NewComponentsGetOwnerAndModeExistingOnesAreLeft)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("x").c_str(), 0700), 0);
    // A umask of 0077 would cut 0750 down to 0700 if it applied, so the expected modes show it
    // does not. The following umask call returning 0077 shows the call left the umask as set.
    const mode_t mask = umask(0077);
    EXPECT_EQ(mkdir_p_owner(dir.file("x/y/z").c_str(), 2345, 3456, 01750), 0);
    EXPECT_EQ(umask(mask), 0077u);

    EXPECT_EQ(attributes(dir.file("x")), (Attributes{0, 0, 0700}));
    EXPECT_EQ(attributes(dir.file("x/y")), (Attributes{2345, 3456, 0750}));
    EXPECT_EQ(attributes(dir.file("x/y/z")), (Attributes{2345, 3456, 01750}));
    // The folder that was there keeps its owner (attributes() gives zeros
    // for a path that is gone, hence the mode).
    EXPECT_EQ(attributes(dir.path()).uid, 0u);
    EXPECT_NE(attributes(dir.path()).mode, 0u);

    testsupport::writeFile(dir.file("file"), "");
    const std::string blocked = dir.file("file/sub");
    // The lambda does not call _exit itself. The run is expected to end with code 1 and to name
    // file/sub, the first component that could not be made, not the deeper path asked for.
    auto run = run_forked([&] { mkdir_p_owner((blocked + "/deeper").c_str(), 0, 0, 0755); });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_REPORTED(run, formatText(msg::mkdirPCreate, blocked.c_str(), strerror(ENOTDIR)));
}

// Works both on a new folder and on one that already exists with another mode. A folder whose
// parent is missing gives -1 and the mkdirFailed text with ENOENT.
TEST(MkdirChownChmod, NewOrExistingDirectoryGetsOwnerAndMode)
{
    ScratchDir dir;
    const std::string made = dir.file("new");
    const std::string existing = dir.file("old");
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    for (const std::string& path : {made, existing}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mkdir_chown_chmod(path.c_str(), 2345, 3456, 0751), 0);
        EXPECT_EQ(attributes(path), (Attributes{2345, 3456, 0751}));
    }
    const std::string orphan = dir.file("missing/new");
    // -1 is turned into exit 0, so the exit code tells whether the failure was returned.
    auto run = run_forked([&] { _exit(mkdir_chown_chmod(orphan.c_str(), 0, 0, 0755) == -1 ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::mkdirFailed, orphan.c_str(), strerror(ENOENT)));
}

// chown_chmod logs a level-3 message and returns -1 for a missing file. chown_chmod_if_exists
// returns 0 and logs nothing for one.
TEST(ChownChmod, SetsOwnerAndModeOrLogsWhy)
{
    ScratchDir dir;
    const std::string path = dir.file("f");
    testsupport::writeFile(path, "");
    EXPECT_EQ(chown_chmod(path.c_str(), 2345, 3456, 0640), 0);
    EXPECT_EQ(attributes(path), (Attributes{2345, 3456, 0640}));
    EXPECT_EQ(chown_chmod_if_exists(path.c_str(), 0, 0, 0600), 0);
    EXPECT_EQ(attributes(path), (Attributes{0, 0, 0600}));

    const std::string missing = dir.file("missing");
    testsupport::LogCapture log;
    EXPECT_EQ(chown_chmod_if_exists(missing.c_str(), 0, 0, 0600), 0);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(chown_chmod(missing.c_str(), 0, 0, 0600), -1);
    EXPECT_EQ(log.messages(), (std::vector<testsupport::LoggedMessage>{
                                  {3, formatText(msg::chownLog, missing.c_str(), strerror(ENOENT))}}));
}

// The ids come from the passwd entry of the named user. An unknown user gives -1, is reported on
// standard error and leaves the file as it was.
TEST(ChownChmodToUser, UsesTheUsersIdsAndReportsUnknownUsers)
{
    ScratchDir dir;
    const std::string path = dir.file("f");
    testsupport::writeFile(path, "");
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const Attributes expected{nobody->pw_uid, nobody->pw_gid, 0600};
    EXPECT_EQ(chown_chmod_to_user(path.c_str(), "nobody", 0600), 0);
    EXPECT_EQ(attributes(path), expected);

    auto run = run_forked([&] { _exit(chown_chmod_to_user(path.c_str(), "no-such-user", 0644) == -1 ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::userNotFound, "no-such-user"));
    EXPECT_EQ(attributes(path), expected);
}

// A missing source is not an error and does nothing. A target that exists or cannot be reached
// gives -1 with its own text and leaves the source; the rename happens only onto a free name.
TEST(RenameDirIfFree, RenamesOnlyOntoAFreeName)
{
    ScratchDir dir;
    const std::string from = dir.file("from"), to = dir.file("to"), taken = dir.file("taken");
    std::filesystem::create_directory(from);
    std::filesystem::create_directory(taken);

    EXPECT_EQ(rename_dir_if_free(dir.file("missing").c_str(), to.c_str()), 0);
    EXPECT_FALSE(isDirectory(to));

    auto run = run_forked([&] { _exit(rename_dir_if_free(from.c_str(), taken.c_str()) == -1 ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::renameTargetExists, taken.c_str()));
    EXPECT_TRUE(isDirectory(from));

    const std::string unreachable = dir.file("missing/to");
    run = run_forked([&] { _exit(rename_dir_if_free(from.c_str(), unreachable.c_str()) == -1 ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::renameFailed, from.c_str(), unreachable.c_str(), strerror(ENOENT)));

    EXPECT_EQ(rename_dir_if_free(from.c_str(), to.c_str()), 0);
    EXPECT_TRUE(isDirectory(to));
    EXPECT_FALSE(isDirectory(from));
}

// create_file_if_missing keeps an existing file's content, truncate_or_create_file empties it, and
// a new file gets 0644 less the umask. A file in a missing folder fails both: the truncate logs at
// level 3 in this process, while the create reports on standard error and so runs in a fork.
TEST(FileCreation, TruncateEmptiesCreateKeepsContent)
{
    ScratchDir dir;
    const std::string kept = dir.file("kept"), emptied = dir.file("emptied"), made = dir.file("made");
    testsupport::writeFile(kept, "content\n");
    testsupport::writeFile(emptied, "content\n");
    EXPECT_EQ(create_file_if_missing(kept.c_str()), 0);
    EXPECT_EQ(truncate_or_create_file(emptied.c_str()), 0);
    EXPECT_EQ(create_file_if_missing(made.c_str()), 0);
    EXPECT_EQ(testsupport::readFile(kept), "content\n");
    EXPECT_EQ(testsupport::readFile(emptied), "");
    EXPECT_EQ(testsupport::readFile(made), "");
    EXPECT_EQ(attributes(made).mode, 0644 & ~currentUmask());

    const std::string orphan = dir.file("missing/f");
    {
        testsupport::LogCapture log;
        EXPECT_EQ(truncate_or_create_file(orphan.c_str()), -1);
        EXPECT_EQ(log.messages(), (std::vector<testsupport::LoggedMessage>{
                                      {3, formatText(msg::truncateFailed, orphan.c_str(), strerror(ENOENT))}}));
    }
    auto run = run_forked([&] { _exit(create_file_if_missing(orphan.c_str()) == -1 ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::createFailed, orphan.c_str(), strerror(ENOENT)));
}

TEST(FcloseChecked, ReportsAFailedFlush)
{
    // fputs only fills the stream's buffer, and the write to /dev/full happens in the flush during
    // fclose. fclose_checked must therefore return EOF and report ENOSPC.
    auto run = run_forked([] {
        FILE* full = fopen("/dev/full", "w");
        fputs("lost", full);
        _exit(fclose_checked(full) == EOF ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::fcloseFailed, strerror(ENOSPC)));
}

// Paths are tried in list order, so b is found before a. found is compared as a pointer, so it
// must point at the entry in the given list itself.
TEST(FirstExistingPath, TakesTheFirstThatExists)
{
    ScratchDir dir;
    const std::string a = dir.file("a"), b = dir.file("b"), missing = dir.file("missing");
    testsupport::writeFile(a, "");
    testsupport::writeFile(b, "");
    const char* found = "unset";

    const char* const some[] = {missing.c_str(), b.c_str(), a.c_str(), nullptr};
    EXPECT_EQ(first_existing_path(&found, some), 1);
    EXPECT_EQ(found, b.c_str());

    // When nothing exists, the result is 0, found becomes null and errno must be 0. The failed
    // look-up of the missing path therefore must not leave its error behind.
    const char* const none[] = {missing.c_str(), nullptr};
    EXPECT_EQ(first_existing_path(&found, none), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(errno, 0);
}

// The first line is taken with leading and trailing blanks and tabs removed, and the rest of the
// size bytes are filled with zeros. "abcd" with size 5 just fits; "abcde" in 5 bytes leaves no
// room for the terminator and gives -1.
TEST(ReadFirstLine, TrimsTheFirstLineIntoTheBuffer)
{
    ScratchDir dir;
    const std::string path = dir.file("secret");
    struct Case {
        const char* content;
        size_t size;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"  s3cret value \t\nsecond line\n", 50, 0, "s3cret value"},
        {"abcd", 5, 0, "abcd"},
        {"", 50, 0, ""},
        {"\n", 50, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        testsupport::writeFile(path, c.content);
        char buffer[64];
        // Filled with X so any byte the reader fails to write shows in the check below.
        memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(read_first_line(buffer, c.size, path.c_str()), c.result);
        EXPECT_STREQ(buffer, c.line);
        // All size bytes are compared: the line, then zeros up to size. For "abcd" and size 5 that
        // is a, b, c, d and one zero.
        EXPECT_EQ(std::string(buffer, c.size), std::string(c.line) + std::string(c.size - strlen(c.line), '\0'));
    }

    testsupport::writeFile(path, "abcde\n");
    auto run = run_forked([&] {
        char buffer[5];
        _exit(read_first_line(buffer, sizeof buffer, path.c_str()) == -1 ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    // The whole of standard error must be this one text.
    EXPECT_EQ(run.err, msg::bufferTooShort);

    const std::string missing = dir.file("missing");
    run = run_forked([&] {
        char buffer[5];
        _exit(read_first_line(buffer, sizeof buffer, missing.c_str()) == -1 ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_REPORTED(run, formatText(msg::openFileLine, missing.c_str(), strerror(ENOENT)));
}

// The name is matched without regard to case and rewritten in place to the spelling on disk. Type
// 0 accepts any entry, while S_IFDIR and S_IFREG accept only that type, which picks between INBOX
// and inBox. Each case must give the same result with examine 0 and 1, and a miss gives -1 with
// ENOENT.
TEST(FindEntryNocase, FindsTheStoredSpellingOfTheTypeAskedFor)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("Maildir"));
    testsupport::writeFile(dir.file("INBOX"), "");
    std::filesystem::create_directory(dir.file("inBox"));
    struct Case {
        const char* name;
        mode_t type;
        int result;
        const char* found; // the name afterwards, or the errno text
    };
    const Case cases[] = {
        {"maildir", S_IFDIR, 0, "Maildir"},
        {"MAILDIR", 0, 0, "Maildir"},
        {"inbox", S_IFREG, 0, "INBOX"},
        {"inbox", S_IFDIR, 0, "inBox"},
        {"maildir", S_IFREG, -1, strerror(ENOENT)},
        {"cur", 0, -1, strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        for (int examine : {0, 1}) {
            std::string name = c.name;
            errno = 0;
            EXPECT_EQ(find_entry_nocase(dir.path().c_str(), name.data(), c.type, examine), c.result);
            EXPECT_EQ(c.result == 0 ? name : std::string(strerror(errno)), c.found);
        }
    }
    std::string name = "x";
    // A folder that does not exist also gives -1 with ENOENT.
    EXPECT_EQ(find_entry_nocase(dir.file("missing").c_str(), name.data(), 0, 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Only the type bits decide: the permission bits added to some modes change nothing, and a mode
// with no type bits gives "unknown".
TEST(FileTypeName, NamesEveryType)
{
    const std::pair<mode_t, const char*> cases[] = {
        {S_IFBLK | 0600, "block device"},  {S_IFCHR, "character device"},
        {S_IFDIR | 0755, "directory"},     {S_IFIFO, "fifo"},
        {S_IFLNK | 0777, "symbolic link"}, {S_IFSOCK, "socket"},
        {S_IFREG | 0644, "regular file"},  {0, "unknown"},
    };
    for (const auto& [mode, name] : cases)
        EXPECT_STREQ(file_type_name(mode), name);
}

} // namespace
