// vantor::TempFile: nothing is left beside the target when a file is not
// published, a name someone planted is never written through, the published
// file has the owner and mode asked for, and errno survives the clean-up.
#include "runtime/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/fs_fixture.h"
#include "support/run.h"

using testsupport::ScratchDir;
using vantor::TempFile;

namespace {

void writeText(TempFile& file, const std::string& text)
{
    ASSERT_EQ(write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Every way a file can end unpublished, in each creation form: the target
// keeps its old content and the folder holds nothing new. errno as the last
// failure left it reaches the caller through the clean-up.
TEST(TempFile, UnpublishedFileIsRemovedAndErrnoKept)
{
    ScratchDir dir;
    const std::string target = dir.file("target");
    testsupport::writeFile(target, "old\n");
    vantor::UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isOpen());

    struct Form {
        const char* name;
        std::function<void(const std::function<void(TempFile&)>&)> with;
    };
    const Form forms[] = {
        {"path, exact name",
         [&](const auto& use) {
             TempFile file(AT_FDCWD, target + ".tmp", TempFile::Leftover::remove);
             use(file);
         }},
        {"folder, exact name",
         [&](const auto& use) {
             TempFile file(folder.get(), "target.tmp", TempFile::Leftover::keep);
             use(file);
         }},
        {"unique name",
         [&](const auto& use) {
             TempFile file(TempFile::uniqueName, target + ".");
             use(file);
         }},
        {"adopted",
         [&](const auto& use) {
             const std::string name = target + ".made";
             TempFile file(TempFile::adopted, AT_FDCWD, name, open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
             use(file);
         }},
    };
    struct Ending {
        const char* name;
        std::function<void(TempFile&)> run;
    };
    const Ending endings[] = {
        {"written, then dropped", [](TempFile& file) { writeText(file, "new\n"); }},
        {"closed, then dropped",
         [](TempFile& file) {
             writeText(file, "new\n");
             EXPECT_EQ(file.close(), 0);
         }},
        {"streamed, then dropped",
         [](TempFile& file) {
             FILE* stream = file.stream();
             ASSERT_NE(stream, nullptr);
             fputs("new\n", stream);
         }},
        // The removal itself fails: its ENOENT must not replace the cause.
        {"removed by someone else",
         [&](TempFile&) {
             for (const std::string& name : testsupport::entryNames(dir.path())) {
                 if (name != "target") {
                     ASSERT_EQ(unlink(dir.file(name).c_str()), 0);
                 }
             }
         }},
        {"publish failed",
         [&](TempFile& file) {
             EXPECT_EQ(file.publish(dir.file("missing/target").c_str()), -1);
             EXPECT_EQ(errno, ENOENT);
         }},
    };
    for (const Form& form : forms) {
        for (const Ending& ending : endings) {
            SCOPED_TRACE(std::string(form.name) + ", " + ending.name);
            form.with([&](TempFile& file) {
                ASSERT_TRUE(file.isOpen()) << strerror(errno);
                EXPECT_EQ(testsupport::entryNames(dir.path()).size(), 2u);
                ending.run(file);
                errno = EXDEV;
            });
            EXPECT_EQ(errno, EXDEV);
            EXPECT_EQ(testsupport::entryNames(dir.path()), std::vector<std::string>{"target"});
            EXPECT_EQ(testsupport::readFile(target), "old\n");
        }
    }
}

// What is already at the exact name: a kept leftover refuses creation, a
// removed one is replaced by a new file of our own. Neither a link's target
// nor a hard-linked file is ever written through.
TEST(TempFile, PlantedNameIsNeverWrittenThrough)
{
    ScratchDir dir;
    const std::string victim = dir.file("victim"), name = dir.file("target.tmp");
    struct Case {
        const char* name;
        void (*plant)(const std::string& victim, const std::string& name);
    };
    const Case cases[] = {
        {"symbolic link",
         [](const std::string& v, const std::string& n) { ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0); }},
        {"dangling symbolic link",
         [](const std::string& v, const std::string& n) {
             ASSERT_EQ(unlink(v.c_str()), 0);
             ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0);
         }},
        {"hard link", [](const std::string& v, const std::string& n) { ASSERT_EQ(link(v.c_str(), n.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const TempFile::Leftover leftover : {TempFile::Leftover::keep, TempFile::Leftover::remove}) {
            const bool removes = leftover == TempFile::Leftover::remove;
            SCOPED_TRACE(removes ? "leftover removed" : "leftover kept");
            testsupport::writeFile(victim, "victim\n");
            c.plant(victim, name);
            const bool victimExists = access(victim.c_str(), F_OK) == 0;
            {
                TempFile file(AT_FDCWD, name, leftover);
                ASSERT_EQ(file.isOpen(), removes);
                if (!removes) {
                    EXPECT_EQ(errno, EEXIST);
                } else {
                    writeText(file, "ours\n");
                    struct stat st;
                    ASSERT_EQ(lstat(name.c_str(), &st), 0);
                    EXPECT_TRUE(S_ISREG(st.st_mode));
                    EXPECT_EQ(st.st_nlink, 1u);
                }
            }
            if (victimExists)
                EXPECT_EQ(testsupport::readFile(victim), "victim\n");
            else
                EXPECT_NE(access(victim.c_str(), F_OK), 0) << "created through a dangling link";
            // A kept leftover is someone else's and stays.
            struct stat st;
            EXPECT_EQ(lstat(name.c_str(), &st) == 0, !removes);
            unlink(name.c_str());
            unlink(victim.c_str());
        }
    }
}

// The file is private until its owner and mode are set; the published file
// has them and the content, a link at the target is replaced rather than
// followed, and a file made with link() keeps the target if it is taken;
// keep() leaves the file and its descriptor to the caller.
TEST(TempFile, PublishedFileHasTheOwnerAndModeAsked)
{
    ScratchDir dir;
    const std::string elsewhere = dir.file("elsewhere"), target = dir.file("target");
    testsupport::writeFile(elsewhere, "elsewhere\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0);
    vantor::UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        const mode_t umask_was = umask(0);
        TempFile file(folder.get(), "target.tmp", TempFile::Leftover::remove);
        umask(umask_was);
        ASSERT_TRUE(file.isOpen());
        struct stat st;
        ASSERT_EQ(fstat(file.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        FILE* stream = file.stream();
        ASSERT_NE(stream, nullptr);
        fputs("new content\n", stream);
        EXPECT_EQ(file.setOwner(2345, 3456), 0);
        EXPECT_EQ(file.setMode(0640), 0);
        EXPECT_EQ(file.sync(), 0);
        EXPECT_EQ(file.close(), 0);
        EXPECT_EQ(file.publish(folder.get(), "target"), 0);
    }
    EXPECT_EQ(testsupport::attributes(target), (testsupport::Attributes{2345, 3456, 0640}));
    EXPECT_EQ(testsupport::readFile(target), "new content\n");
    EXPECT_EQ(testsupport::readFile(elsewhere), "elsewhere\n");
    EXPECT_EQ(testsupport::entryNames(dir.path()), (std::vector<std::string>{"elsewhere", "target"}));

    // link(): a second name where there was none, EEXIST where there is one;
    // the temporary name goes either way.
    const std::string second = dir.file("second");
    for (const char* expected : {"first\n", "second\n"}) {
        TempFile file(TempFile::uniqueName, second + ".");
        ASSERT_TRUE(file.isOpen());
        writeText(file, expected);
        ASSERT_EQ(file.close(), 0);
        if (access(second.c_str(), F_OK) == 0) {
            EXPECT_EQ(file.link(second.c_str()), -1);
            EXPECT_EQ(errno, EEXIST);
        } else {
            EXPECT_EQ(file.link(second.c_str()), 0);
        }
    }
    EXPECT_EQ(testsupport::readFile(second), "first\n");
    EXPECT_EQ(testsupport::entryNames(dir.path()), (std::vector<std::string>{"elsewhere", "second", "target"}));

    // keep(): the name stays and the descriptor is handed over open.
    const std::string spool = dir.file("spool");
    vantor::UniqueFd kept;
    {
        TempFile file(AT_FDCWD, spool, TempFile::Leftover::keep);
        ASSERT_TRUE(file.isOpen());
        kept = vantor::UniqueFd(file.keep());
    }
    EXPECT_EQ(write(kept.get(), "kept\n", 5), 5);
    EXPECT_EQ(testsupport::readFile(spool), "kept\n");
}

} // namespace
