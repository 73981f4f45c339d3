// The install as an administrator runs it: `cmake --install` of the build into
// a staging root (DESTDIR) as root under a strict umask, then the packaging
// files run through systemd-sysusers and systemd-tmpfiles on that root. Every
// file must come out with the owner and mode its users need (the sendmail
// wrapper set-uid root), every folder enterable, and the accounts and folders
// the programs name must exist. A folder on the way that another account
// could change, a link or a folder in a file's place stops the install before
// anything is written there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace installtest {
namespace {

namespace fs = std::filesystem;
using testsupport::Attributes;

constexpr mode_t kProgram = 0755;
constexpr mode_t kSetuidProgram = 04755;
constexpr mode_t kDataFile = 0644;
constexpr mode_t kFolder = 0755;

const std::string kWrapper = "/usr/lib/vantor-9.0/sendmail/vantor-sendmail";

// Every file the install leaves, with its mode; all of them root's.
const std::map<std::string, mode_t> kInstalledFiles = {
    {"/opt/vnt/admin/sbin/mail-provision", kProgram},
    {"/opt/vnt/admin/sbin/quelby", kProgram},
    {"/opt/vnt/admin/sbin/transport-sync", kProgram},
    {"/opt/vnt/admin/sbin/ortix-transport", kProgram},
    {"/opt/vnt/admin/sbin/vnt-pc-remote", kProgram},
    // Run by any local user, web applications and cron among them.
    {kWrapper, kSetuidProgram},
    // Run as popuser or postfix by the handler runner.
    {"/usr/lib/vantor-9.0/handlers/brenquill", kProgram},
    // Run as popuser by Postfix's spawn.
    {"/usr/lib/vantor-9.0/srs/srs-table", kProgram},
    {"/usr/lib/vantor-9.0/poplock/pelvarin", kProgram},
    {"/usr/lib/tmpfiles.d/vantor-lock.conf", kDataFile},
    {"/usr/lib/tmpfiles.d/vantor-spool.conf", kDataFile},
    {"/usr/lib/tmpfiles.d/vantor-poplock.conf", kDataFile},
    {"/usr/lib/tmpfiles.d/vantor-mailnames.conf", kDataFile},
    {"/usr/lib/sysusers.d/vantor.conf", kDataFile},
};

std::string buildDir()
{
    const char* build = getenv("VNT_BUILD_DIR");
    return build ? build : "";
}

// cmake --install of the build (the whole of it, or one component) into
// root, as root with umask 077: a hardened root's umask must not reach the
// modes.
testsupport::RunResult install(const std::string& root, const std::string& component = "",
                               const std::vector<std::string>& options = {})
{
    std::vector<std::string> command = {
        "/usr/bin/env", "DESTDIR=" + root, "/bin/sh", "-c", "umask 077 && exec cmake --install \"$@\" >/dev/null",
        "sh",           buildDir()};
    if (!component.empty())
        command.insert(command.end(), {"--component", component});
    command.insert(command.end(), options.begin(), options.end());
    return testsupport::run(command);
}

struct Entry {
    char type; // 'f' file, 'd' folder, 'o' anything else
    Attributes attributes;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << entry.type << " " << entry.attributes;
}

// Everything under root by its path inside root; links are not followed.
std::map<std::string, Entry> tree(const std::string& root)
{
    std::map<std::string, Entry> entries;
    for (const auto& found : fs::recursive_directory_iterator(root)) {
        const fs::file_status status = found.symlink_status();
        const char type = fs::is_regular_file(status) ? 'f' : fs::is_directory(status) ? 'd' : 'o';
        entries[found.path().string().substr(root.size())] = {type, testsupport::attributes(found.path())};
    }
    return entries;
}

// What a clean install into an empty root must hold: the files of the table
// and the folders on their way, 0755, everything root's.
std::map<std::string, Entry> expectedTree()
{
    std::map<std::string, Entry> entries;
    for (const auto& [path, mode] : kInstalledFiles) {
        entries[path] = {'f', {0, 0, mode}};
        for (fs::path folder = fs::path(path).parent_path(); folder != "/"; folder = folder.parent_path())
            entries[folder.string()] = {'d', {0, 0, kFolder}};
    }
    for (fs::path folder = "/var/lib/vantor/mail/srs"; folder != "/"; folder = folder.parent_path())
        entries[folder.string()] = {'d', {0, 0, kFolder}};
    entries["/run"] = entries["/run/lock"] = {'d', {0, 0, kFolder}};
    // Lock files can be held through any descriptor, even one open for
    // reading: no one else may reach them.
    entries["/run/lock/files"] = {'d', {0, 0, 0700}};
    return entries;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        ASSERT_EQ(geteuid(), 0u);
        ASSERT_FALSE(buildDir().empty());
    }
    testsupport::ScratchDir scratch_;
    const std::string root_ = scratch_.file("root");
};

TEST_F(InstallTest, EveryFileGetsItsOwnerAndModeWhateverTheUmask)
{
    ASSERT_EQ(mkdir(root_.c_str(), kFolder), 0);
    ASSERT_EQ(chmod(root_.c_str(), kFolder), 0);
    const testsupport::RunResult result = install(root_);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(tree(root_), expectedTree());
}

TEST_F(InstallTest, AFileThatLooksUpToDateIsReplacedAllTheSame)
{
    // A copy made by another user, or changed since: another owner, other
    // content, and the built program's time, which is all CMake compares to
    // call a file up to date. Were it kept, it would become a set-uid
    // program of that owner.
    const std::string wrapper = root_ + kWrapper;
    const std::string built = buildDir() + "/tools/vantor-sendmail/vantor-sendmail";
    for (fs::path folder = fs::path(kWrapper).parent_path(); folder != "/"; folder = folder.parent_path()) {
        fs::create_directories(root_ + folder.string());
        ASSERT_EQ(chmod((root_ + folder.string()).c_str(), kFolder), 0);
    }
    ASSERT_EQ(chmod(root_.c_str(), kFolder), 0);
    testsupport::writeFile(wrapper, "#!/bin/sh\nexit 0\n");
    // A set-uid copy that an install killed before its rename left behind:
    // an older wrapper must not stay reachable after an upgrade.
    const std::string leftover = fs::path(wrapper).parent_path() / ".vantor-sendmail.0badc0de";
    testsupport::writeFile(leftover, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(leftover.c_str(), kSetuidProgram), 0);
    ASSERT_EQ(chown(wrapper.c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
    struct stat made {};
    ASSERT_EQ(stat(built.c_str(), &made), 0);
    const timespec times[2] = {made.st_atim, made.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, wrapper.c_str(), times, 0), 0);
    // A folder that was there before belongs to whoever made it.
    for (const auto& [folder, mode] : {std::pair{"/opt", kFolder}, std::pair{"/opt/vnt", mode_t{0750}}}) {
        ASSERT_EQ(mkdir((root_ + folder).c_str(), mode), 0);
        ASSERT_EQ(chmod((root_ + folder).c_str(), mode), 0);
    }

    const testsupport::RunResult result = install(root_);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, Entry> expected = expectedTree();
    expected["/opt/vnt"].attributes.mode = 0750;
    EXPECT_EQ(tree(root_), expected);
    EXPECT_TRUE(fileText(wrapper) == fileText(built)) << "the older wrapper was kept";
}

TEST_F(InstallTest, AnOlderSetuidCopyLosesItsBitsWhateverOtherNameItKeeps)
{
    // A user who hard-linked the wrapper (possible where the kernel does not
    // protect hard links) would keep the older set-uid program, faults and
    // all, after an upgrade replaced its name; so would one who linked a copy
    // that a killed install left under a temporary name.
    ASSERT_EQ(mkdir(root_.c_str(), kFolder), 0);
    ASSERT_EQ(chmod(root_.c_str(), kFolder), 0);
    ASSERT_EQ(install(root_, "programs").exitCode, 0);
    const std::string wrapper = root_ + kWrapper;
    const std::string leftover = fs::path(wrapper).parent_path() / ".vantor-sendmail.0badc0de";
    testsupport::writeFile(leftover, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(leftover.c_str(), kSetuidProgram), 0);
    const testsupport::ScratchDir user;
    ASSERT_EQ(link(wrapper.c_str(), user.file("kept").c_str()), 0);
    ASSERT_EQ(link(leftover.c_str(), user.file("kept-leftover").c_str()), 0);

    const testsupport::RunResult result = install(root_, "programs");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* name : {"kept", "kept-leftover"}) {
        EXPECT_EQ(testsupport::attributes(user.file(name)), (Attributes{0, 0, 0600})) << name;
    }
    EXPECT_EQ(testsupport::attributes(wrapper), (Attributes{0, 0, kSetuidProgram}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
}

TEST_F(InstallTest, AStagingRootGivenThroughRootsOwnLinkIsInstalledIntoWhereItLeads)
{
    // The usual shape of a package build: DESTDIR with a trailing slash, its
    // folder not made yet, reached through a link of the administrator's;
    // --prefix changes nothing, every destination is absolute.
    const std::string link = scratch_.file("stage");
    ASSERT_EQ(symlink("root", link.c_str()), 0);
    const testsupport::RunResult result = install(link + "/", "", {"--prefix", "/"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(root_)));
    EXPECT_EQ(tree(root_), expectedTree());
}

TEST_F(InstallTest, ABuiltFileThatIsNotAPlainFileIsRefusedWithoutWaiting)
{
    // A FIFO would keep the install waiting for a writer that never comes.
    const std::string fifo = scratch_.file("built");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const testsupport::RunResult result =
        testsupport::run({"/usr/bin/timeout", "120", buildDir() + "/vnt-install-file", root_, "0755", fifo, "/x"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("refused " + fifo + ": not a plain file"), std::string::npos) << result.err;
}

// The numeric ids of an account in root's passwd or group file, by name.
std::map<std::string, std::vector<std::string>> accounts(const std::string& file)
{
    std::map<std::string, std::vector<std::string>> found;
    for (const std::string& line : testsupport::lines(testsupport::readFile(file))) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');)
            fields.push_back(field);
        if (!fields.empty())
            found[fields[0]] = fields;
    }
    return found;
}

TEST_F(InstallTest, PackagingMakesTheAccountsAndFoldersTheProgramsName)
{
    fs::create_directories(root_ + "/etc");
    ASSERT_EQ(chmod(root_.c_str(), kFolder), 0);
    ASSERT_EQ(install(root_, "system").exitCode, 0);
    for (const char* tool : {"/usr/bin/systemd-sysusers", "/usr/bin/systemd-tmpfiles"}) {
        std::vector<std::string> command = {tool, "--root=" + root_};
        if (std::string(tool).ends_with("tmpfiles"))
            command.push_back("--create");
        const testsupport::RunResult result = testsupport::run(command);
        ASSERT_EQ(result.exitCode, 0) << tool << ": " << result.err;
    }

    auto users = accounts(root_ + "/etc/passwd");
    auto groups = accounts(root_ + "/etc/group");
    ASSERT_EQ(users.count("popuser"), 1u);
    ASSERT_EQ(groups.count("popuser"), 1u);
    ASSERT_EQ(groups.count("vantorsendmail"), 1u);
    // popuser's primary group is the group popuser; it never logs in.
    ASSERT_EQ(users["popuser"].size(), 7u);
    EXPECT_EQ(users["popuser"][3], groups["popuser"][2]);
    EXPECT_EQ(users["popuser"][6], "/usr/sbin/nologin");
    const uid_t popuser = static_cast<uid_t>(std::stoul(users["popuser"][2]));
    const gid_t popgroup = static_cast<gid_t>(std::stoul(groups["popuser"][2]));

    const struct {
        const char* path;
        Attributes attributes;
    } folders[] = {
        {"/opt/vnt/handlers/spool", {popuser, popgroup, 0770}},
        {"/run/lock/files", {0, 0, 0700}},
        {"/var/spool/postfix/vantor-pop", {0, 0, 0755}},
        {"/var/lib/vantor/mail/srs", {0, 0, 0755}},
        // Delivery as popuser passes through it; only root adds domains.
        {"/var/qmail", {0, 0, 0755}},
        {"/var/qmail/mailnames", {0, popgroup, 0750}},
    };
    for (const auto& folder : folders) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ + folder.path))) << folder.path;
        EXPECT_EQ(testsupport::attributes(root_ + folder.path), folder.attributes) << folder.path;
    }
}

// The paths under root of every set-uid file there.
std::vector<std::string> setuidFiles(const std::string& root)
{
    std::vector<std::string> found;
    for (const auto& [path, entry] : tree(root))
        if ((entry.attributes.mode & S_ISUID) != 0)
            found.push_back(path);
    return found;
}

// The folders of path under root, 0755 and root's, as an install makes them.
void makeFolders(const std::string& root, const std::string& path)
{
    std::string folder = root;
    for (const auto& part : fs::path(path).relative_path()) {
        folder += "/" + part.string();
        mkdir(folder.c_str(), kFolder);
        ASSERT_EQ(chmod(folder.c_str(), kFolder), 0) << folder;
    }
}

TEST_F(InstallTest, AFolderAnotherAccountCouldChangeOrALinkOnTheWayStopsTheInstall)
{
    // Where another account can rename or add names, it can swap a link in
    // between two steps of the install and have root make its own program
    // set-uid or overwrite a file of root's; a link or a folder already in
    // place would be followed at once.
    const std::string sendmail = fs::path(kWrapper).parent_path().string();
    const testsupport::ScratchDir elsewhere; // root's, for links to point into
    const struct Case {
        const char* name;
        std::string refused; // under root, or absolute when it starts with '!'
        std::function<void(const std::string& root)> make;
    } cases[] = {
        {"a folder of another account", "/usr/lib",
         [](const std::string& root) {
             makeFolders(root, "/usr/lib");
             ASSERT_EQ(chown((root + "/usr/lib").c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
         }},
        {"a folder others can write to", "/usr/lib/vantor-9.0",
         [](const std::string& root) {
             makeFolders(root, "/usr/lib/vantor-9.0");
             ASSERT_EQ(chmod((root + "/usr/lib/vantor-9.0").c_str(), 0777), 0);
         }},
        {"a folder its group can write to", "/usr",
         [](const std::string& root) {
             makeFolders(root, "/usr");
             ASSERT_EQ(chmod((root + "/usr").c_str(), 0775), 0);
         }},
        {"a sticky folder that receives the wrapper", sendmail,
         [sendmail](const std::string& root) {
             makeFolders(root, sendmail);
             ASSERT_EQ(chmod((root + sendmail).c_str(), 01777), 0);
         }},
        {"a link in place of the wrapper's folder", sendmail,
         [&](const std::string& root) {
             makeFolders(root, fs::path(sendmail).parent_path().string());
             ASSERT_EQ(symlink(elsewhere.path().c_str(), (root + sendmail).c_str()), 0);
         }},
        {"a folder in place of the wrapper", kWrapper,
         [](const std::string& root) {
             makeFolders(root, kWrapper);
         }},
        {"a staging root of another account", "",
         [](const std::string& root) {
             ASSERT_EQ(chown(root.c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
         }},
        // Taken first under a shared /tmp, it could name the host's own /.
        {"a staging root named by another account's link", "",
         [&](const std::string& root) {
             ASSERT_EQ(chmod(fs::path(root).parent_path().c_str(), 01777), 0);
             ASSERT_EQ(rmdir(root.c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.path().c_str(), root.c_str()), 0);
             ASSERT_EQ(lchown(root.c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
         }},
        {"a folder above the staging root that others can write to", "!",
         [](const std::string& root) {
             ASSERT_EQ(chmod(fs::path(root).parent_path().c_str(), 0777), 0);
         }},
        {"a lock-file folder another account made first", "/run/lock/files",
         [](const std::string& root) {
             makeFolders(root, "/run/lock/files");
             ASSERT_EQ(chmod((root + "/run/lock").c_str(), 01777), 0);
             ASSERT_EQ(chown((root + "/run/lock/files").c_str(), testsupport::NOBODY, testsupport::NOBODY), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ScratchDir scratch;
        const std::string root = scratch.file("root");
        ASSERT_EQ(mkdir(root.c_str(), kFolder), 0);
        ASSERT_EQ(chmod(root.c_str(), kFolder), 0);
        ASSERT_NO_FATAL_FAILURE(c.make(root));
        const std::map<std::string, Entry> before = tree(root);

        const testsupport::RunResult result = install(root);
        EXPECT_NE(result.exitCode, 0);
        const std::string refused = c.refused == "!" ? scratch.path() : root + c.refused;
        EXPECT_NE(result.err.find("refused " + refused + ": "), std::string::npos) << result.err;
        if (c.refused == "!" || kWrapper.starts_with(c.refused)) {
            EXPECT_EQ(setuidFiles(root), std::vector<std::string>{});
        }
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        // Nothing was made or changed at or below the refused folder.
        for (const auto& [path, entry] : tree(root)) {
            if (c.refused != "!" && path.starts_with(c.refused)) {
                EXPECT_EQ(before.count(path) ? before.at(path) : Entry{}, entry) << path;
            }
        }
        chmod(scratch.path().c_str(), 0700);
    }
}

} // namespace
} // namespace installtest
