// The install as an administrator runs it: `cmake --install` of the build into
// a staging root (DESTDIR) as root under a strict umask, then the packaging
// files run through systemd-sysusers and systemd-tmpfiles on that root. Every
// file must come out with the owner and mode its users need (the sendmail
// wrapper set-uid root), every folder enterable, and the accounts and folders
// the programs name must exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
testsupport::RunResult install(const std::string& root, const std::string& component = "")
{
    std::vector<std::string> command = {
        "/usr/bin/env", "DESTDIR=" + root, "/bin/sh", "-c", "umask 077 && exec cmake --install \"$@\" >/dev/null",
        "sh",           buildDir()};
    if (!component.empty())
        command.insert(command.end(), {"--component", component});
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
    fs::create_directory(root_);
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
    testsupport::writeFile(wrapper, "#!/bin/sh\nexit 0\n");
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
        {"/run/lock/files", {0, 0, 0755}},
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

} // namespace
} // namespace installtest
