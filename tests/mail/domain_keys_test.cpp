// DomainKeys directories on the sandbox's scratch /etc/domainkeys: what lands
// where with which owner and mode (read back with lstat), and which names are
// refused before anything is touched.
#include "mail/domain_keys.h"
#include "runtime/file_messages.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/private_mounts.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vantor::mail;
using testsupport::attributes;
using testsupport::Attributes;
using testsupport::readFile;
using testsupport::writeFile;

// clear() empties this folder but never removes it, which the install test relies on.
const fs::path KEYS = DOMAIN_KEYS_ROOT;

void put(const fs::path& path, const std::string& text, mode_t mode)
{
    writeFile(path, text);
    chmod(path.c_str(), mode);
}

// Everything below dir with its content or "/" for a folder, sorted.
std::vector<std::string> snapshot(const fs::path& dir)
{
    // Each entry is its path, "=", and either its content or "/" for a folder. Comparing two
    // snapshots shows anything added, removed or rewritten, but not changes of owner or mode,
    // which are checked with attributes.
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        entries.push_back(entry.path().string() + "=" + (entry.is_directory() ? "/" : readFile(entry.path())));
    std::sort(entries.begin(), entries.end());
    return entries;
}

class DomainKeysTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's /etc/domainkeys";
        const passwd* pw = getpwnam("popuser");
        ASSERT_NE(pw, nullptr);
        // Only the group is kept, because copied and installed keys belong to root with popuser's
        // group.
        popGid = pw->pw_gid;
        clear();
    }

    void TearDown() override { clear(); }

    // Static because it uses no fixture member. It runs both before and after each test.
    static void clear()
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(KEYS))
            fs::remove_all(entry.path());
    }

    // Keys as an administrator may have left them: for root alone.
    static void makeKeys(const std::string& domain)
    {
        // The nested archive folder checks that copies recurse. Modes are set after the files
        // exist.
        fs::create_directories(KEYS / domain / "archive");
        put(KEYS / domain / "default", "key of " + domain + "\n", 0600);
        put(KEYS / domain / "archive" / "2019", "old key\n", 0600);
        chmod((KEYS / domain / "archive").c_str(), 0700);
        chmod((KEYS / domain).c_str(), 0750);
    }

    gid_t popGid = 0;
};

TEST_F(DomainKeysTest, CopiedKeysBelongToRootAndPopusersGroup)
{
    makeKeys("example.com");
    // Both names are folded to lower case, so the alias lands in "alias.example".
    EXPECT_TRUE(copyDomainKeys("Example.COM", "Alias.Example"));

    const fs::path alias = KEYS / "alias.example";
    EXPECT_EQ(readFile(alias / "default"), "key of example.com\n");
    EXPECT_EQ(readFile(alias / "archive" / "2019"), "old key\n");
    // Copied files become 0640 and copied folders 0755, each owned by root with popuser's group,
    // whatever the source modes were.
    EXPECT_EQ(attributes(alias / "default"), (Attributes{0, popGid, 0640}));
    EXPECT_EQ(attributes(alias / "archive"), (Attributes{0, popGid, 0755}));
    EXPECT_EQ(attributes(alias / "archive" / "2019"), (Attributes{0, popGid, 0640}));
    // The alias folder keeps what the copy gave it; the source is untouched.
    EXPECT_EQ(attributes(alias), (Attributes{0, 0, 0750}));
    EXPECT_EQ(attributes(KEYS / "example.com" / "default"), (Attributes{0, 0, 0600}));
}

TEST_F(DomainKeysTest, CopyReplacesKeysOfTheSameNameAndKeepsTheOthers)
{
    makeKeys("example.com");
    fs::create_directory(KEYS / "alias.example");
    // The alias folder already holds a key with the same name and one that the source lacks.
    put(KEYS / "alias.example" / "default", "the alias's own key\n", 0600);
    put(KEYS / "alias.example" / "extra", "extra key\n", 0600);

    EXPECT_TRUE(copyDomainKeys("example.com", "alias.example"));
    EXPECT_EQ(readFile(KEYS / "alias.example" / "default"), "key of example.com\n");
    EXPECT_EQ(readFile(KEYS / "alias.example" / "extra"), "extra key\n");
    // The extra key is kept but still gets root, popuser's group and 0640, so the copy also sets
    // attributes on keys it does not replace.
    EXPECT_EQ(attributes(KEYS / "alias.example" / "extra"), (Attributes{0, popGid, 0640}));
}

TEST_F(DomainKeysTest, CopyWithNothingToDoChangesNothing)
{
    makeKeys("example.com");
    const std::vector<std::string> before = snapshot(KEYS);
    // A missing source counts as success with nothing to do.
    EXPECT_TRUE(copyDomainKeys("none.example", "alias.example"));
    // A copy onto itself, whatever the case of the names.
    EXPECT_TRUE(copyDomainKeys("example.com", "EXAMPLE.com"));
    EXPECT_EQ(snapshot(KEYS), before);
    // The source key's 0600 shows that the copy onto itself changed no modes either.
    EXPECT_EQ(attributes(KEYS / "example.com" / "default"), (Attributes{0, 0, 0600}));
}

TEST_F(DomainKeysTest, RenameFoldsBothNamesAndNeedsAFolder)
{
    makeKeys("old.example");
    EXPECT_TRUE(renameDomainKeys("Old.Example", "New.EXAMPLE"));
    EXPECT_FALSE(fs::exists(KEYS / "old.example"));
    EXPECT_EQ(readFile(KEYS / "new.example" / "default"), "key of old.example\n");

    const std::vector<std::string> before = snapshot(KEYS);
    // A missing source folder is again a success that changes nothing.
    EXPECT_TRUE(renameDomainKeys("missing.example", "other.example"));
    EXPECT_EQ(snapshot(KEYS), before);

    // Keys already under the new name are never replaced.
    makeKeys("old.example");
    // When the target already exists, the rename throws a filesystem_error and leaves both folders
    // in place.
    EXPECT_THROW(renameDomainKeys("old.example", "new.example"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(KEYS / "old.example" / "default"));
    EXPECT_TRUE(fs::exists(KEYS / "new.example" / "default"));
}

TEST_F(DomainKeysTest, InstallAndRemoveTakeTheNamesAsGiven)
{
    testsupport::ScratchDir scratch;
    put(scratch.file("key"), "private key\n", 0600);

    // Unlike copy and rename, install keeps the domain's case.
    EXPECT_TRUE(installDomainKey("Mixed.Example", scratch.file("key"), "default"));
    EXPECT_EQ(readFile(KEYS / "Mixed.Example" / "default"), "private key\n");
    EXPECT_EQ(attributes(KEYS / "Mixed.Example" / "default"), (Attributes{0, popGid, 0640}));
    // A new domain folder is root's alone with mode 0755. Only the key gets popuser's group and
    // mode 0640.
    EXPECT_EQ(attributes(KEYS / "Mixed.Example"), (Attributes{0, 0, 0755}));

    // An existing domain folder is left as it is.
    chmod((KEYS / "Mixed.Example").c_str(), 0700);
    EXPECT_TRUE(installDomainKey("Mixed.Example", scratch.file("key"), "second"));
    EXPECT_EQ(attributes(KEYS / "Mixed.Example"), (Attributes{0, 0, 0700}));

    // Names are not folded here, so the lower-case domain finds nothing and the call returns
    // false.
    EXPECT_FALSE(removeDomainKey("mixed.example", "default"));
    EXPECT_TRUE(removeDomainKey("Mixed.Example", "default"));
    EXPECT_FALSE(fs::exists(KEYS / "Mixed.Example" / "default"));
    EXPECT_FALSE(removeDomainKeys("mixed.example"));
    EXPECT_TRUE(removeDomainKeys("Mixed.Example"));
    EXPECT_FALSE(fs::exists(KEYS / "Mixed.Example"));
    // Removing a domain removes only its folder, never the keys root.
    EXPECT_TRUE(fs::exists(KEYS));
}

TEST_F(DomainKeysTest, InstallFromAMissingSourceLeavesNoKey)
{
    testsupport::LogCapture log;
    // The domain folder is still created, but a source that cannot be opened leaves it empty and
    // logs one level 3 error with ENOENT's text.
    EXPECT_FALSE(installDomainKey("example.com", "/nonexistent/key", "default"));
    EXPECT_TRUE(fs::is_empty(KEYS / "example.com"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              (testsupport::LoggedMessage{3, testsupport::formatText(vantor::file_msg::atomicSourceOpen,
                                                                     "/nonexistent/key", strerror(ENOENT))}));
}

TEST_F(DomainKeysTest, NamesThatAreNoPathComponentsAreRefused)
{
    makeKeys("example.com");
    testsupport::ScratchDir scratch;
    put(scratch.file("key"), "private key\n", 0600);
    const std::string source = scratch.file("key");
    // The snapshot taken before the loop lets each case check that a refused name touched nothing.
    const std::vector<std::string> before = snapshot(KEYS);
    const struct {
        const char* name;
        std::function<void()> call;
        std::string what;
    } cases[] = {
        {"remove all, empty", [] { removeDomainKeys(""); }, "invalid domain name ''"},
        {"remove all, parent", [] { removeDomainKeys(".."); }, "invalid domain name '..'"},
        {"remove all, root", [] { removeDomainKeys("."); }, "invalid domain name '.'"},
        {"remove all, path", [] { removeDomainKeys("example.com/.."); }, "invalid domain name 'example.com/..'"},
        // The text stops at the NUL.
        {"remove all, NUL", [] { removeDomainKeys(std::string("example.com\0/..", 15)); },
         "invalid domain name 'example.com"},
        {"remove key, empty", [] { removeDomainKey("example.com", ""); }, "invalid key name ''"},
        {"remove key, parent", [] { removeDomainKey("example.com", ".."); }, "invalid key name '..'"},
        {"remove key, path", [] { removeDomainKey("example.com", "archive/2019"); }, "invalid key name 'archive/2019'"},
        {"remove key, domain", [] { removeDomainKey("", "example.com"); }, "invalid domain name ''"},
        {"copy, target", [] { copyDomainKeys("example.com", ""); }, "invalid domain name ''"},
        {"copy, source", [] { copyDomainKeys("..", "alias.example"); }, "invalid domain name '..'"},
        {"rename", [] { renameDomainKeys("example.com", "../etc"); }, "invalid domain name '../etc'"},
        {"install, domain", [&] { installDomainKey("", source, "default"); }, "invalid domain name ''"},
        {"install, key", [&] { installDomainKey("example.com", source, "."); }, "invalid key name '.'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // Every refused name throws invalid_argument, whose message quotes the name.
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        EXPECT_EQ(snapshot(KEYS), before);
    }
}

TEST_F(DomainKeysTest, WithoutPopuserNothingIsCopiedOrInstalled)
{
    makeKeys("example.com");
    testsupport::ScratchDir scratch;
    put(scratch.file("key"), "private key\n", 0600);
    const std::vector<std::string> before = snapshot(KEYS);
    const testsupport::ForkedRun run = testsupport::run_with_private_mounts(
        [&] { return testsupport::hide_user("popuser", scratch.file("passwd")); },
        [&] {
            // Both calls return false, printed as 0. The printf output is matched with find, since
            // other output may surround it.
            printf("%d %d", copyDomainKeys("example.com", "alias.example"),
                   installDomainKey("other.example", scratch.file("key"), "default"));
        });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("0 0"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Unable to getpwnam for user popuser"), std::string::npos) << run.err;
    // The unchanged snapshot shows that neither the copy nor the install wrote anything once
    // popuser could not be looked up.
    EXPECT_EQ(snapshot(KEYS), before);
}

} // namespace
