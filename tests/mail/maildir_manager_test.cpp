// Tests of the mailbox tree manager on the sandbox's mail-name root: real
// directories, owners and modes, failures provoked for real (a full file
// system, an immutable directory, a dropped capability, planted links).
#include "mail/maildir_manager.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/fs_error.h"
#include "mail/maildir_manager_messages.h"
#include "mail/maildir_quota_messages.h"
#include "mail/session/session_mail_data.h"
#include "runtime/exceptions.h"
#include "runtime/vnt_conf.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
namespace maildir_msg = vantor::mail::maildir_msg;
using vantor::mail::FSError;

// Owner and type with mode, as lstat sees them.
struct Node {
    // Fields are filled straight from lstat, so mode holds the file-type bits as well as the
    // permissions: a directory compares as S_IFDIR | 0700, and a symbolic link never equals a
    // directory with the same permission bits.
    uid_t uid;
    gid_t gid;
    mode_t mode;
    // The defaulted comparison is memberwise, and std::map's == uses it, so whole Tree values can
    // be compared with EXPECT_EQ.
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Gives gtest a readable form for a mismatching Node, for example "0:0 40700" for a root-owned
// 0700 directory. The mode is printed in octal and std::dec is then restored, so later numbers on
// the same stream are not printed in octal.
std::ostream& operator<<(std::ostream& out, const Node& node)
{
    return out << node.uid << ":" << node.gid << " " << std::oct << node.mode << std::dec;
}

// lstat reports a planted link as a link instead of following it. A failure throws with the
// strerror text, so the test stops with the path named instead of comparing an unfilled struct.
struct stat lstatOf(const fs::path& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat " + path.string() + ": " + std::strerror(errno));
    return st;
}

Node nodeOf(const fs::path& path)
{
    const struct stat st = lstatOf(path);
    return {st.st_uid, st.st_gid, st.st_mode};
}

// Used to predict the ".VantorSaved.<inode>" names; a rename keeps the inode, so it can be read
// before the move.
ino_t inodeOf(const fs::path& path)
{
    return lstatOf(path).st_ino;
}

// top ("") and everything below it, links not followed.
Tree treeOf(const fs::path& top)
{
    // The key "" stands for top itself, so a change to top's own owner or mode also shows up in a
    // comparison.
    Tree tree{{"", nodeOf(top)}};
    // recursive_directory_iterator does not descend through directory symlinks by default, so a
    // planted link is listed as one S_IFLNK entry and its target's contents stay out of the tree.
    // Keys are relative paths such as "Maildir/cur", kept in sorted order by the map.
    for (const auto& entry : fs::recursive_directory_iterator(top))
        tree[fs::relative(entry.path(), top).string()] = nodeOf(entry.path());
    return tree;
}

struct Ids {
    uid_t uid;
    gid_t gid;
};

Ids popuser()
{
    // Looked up on every call rather than cached, so each test sees the passwd file in force at
    // that moment.
    const passwd* pw = getpwnam("popuser");
    if (pw == nullptr)
        throw std::runtime_error("no popuser");
    return {pw->pw_uid, pw->pw_gid};
}

// Twenty-one entries: Maildir and its tmp, new and cur, the same four for each of .Spam, .Sent,
// .Drafts and .Trash, and @attachments. The order of this list is the order the inode-count tests
// below rely on.
const std::vector<std::string> kFolders = {
    "Maildir",         "Maildir/tmp",         "Maildir/new",         "Maildir/cur",
    "Maildir/.Spam",   "Maildir/.Spam/tmp",   "Maildir/.Spam/new",   "Maildir/.Spam/cur",
    "Maildir/.Sent",   "Maildir/.Sent/tmp",   "Maildir/.Sent/new",   "Maildir/.Sent/cur",
    "Maildir/.Drafts", "Maildir/.Drafts/tmp", "Maildir/.Drafts/new", "Maildir/.Drafts/cur",
    "Maildir/.Trash",  "Maildir/.Trash/tmp",  "Maildir/.Trash/new",  "Maildir/.Trash/cur",
    "@attachments",
};

// A new mailbox as the manager lays it out.
Tree newMailbox()
{
    const Ids pop = popuser();
    // The mailbox directory itself (key "") is expected to be popuser's 0700 directory as well, so
    // a finished mailbox has 22 entries in all.
    Tree tree{{"", {pop.uid, pop.gid, S_IFDIR | 0700}}};
    for (const std::string& folder : kFolders)
        tree[folder] = {pop.uid, pop.gid, S_IFDIR | 0700};
    return tree;
}

std::string firstLine(const fs::path& path)
{
    std::string text = testsupport::readFile(path.string());
    // When there is no newline, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find('\n'));
}

using testsupport::lines;

// The immutable flag refuses every change to the directory itself, even root's.
class Immutable {
public:
    // Throws if the flag cannot be set, so a test never runs believing a directory is frozen when
    // it is not. Copying is deleted so that the flag is cleared exactly once, by the one owner.
    explicit Immutable(const fs::path& path) : path_(path) { set(true); }
    // Clearing is best effort and never throws: set only throws when switching the flag on. The
    // object must be destroyed before the fixture's TearDown, or remove_all cannot delete the
    // directory.
    ~Immutable() { set(false); }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

private:
    void set(bool on)
    {
        // The directory is opened only to get a descriptor for the flag ioctls; O_NONBLOCK keeps
        // the open from blocking.
        const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        // Short-circuit order: the flags are read only if the open worked, and written only if the
        // read worked. The comma expression first computes the new flags and then issues
        // FS_IOC_SETFLAGS with them.
        const bool done =
            fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0)
            close(fd);
        if (!done && on)
            throw std::runtime_error("cannot make " + path_.string() + " immutable");
    }

    fs::path path_;
};

// A tmpfs with room for only so many inodes (its own root included).
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, int inodes) : at_(at)
    {
        // nr_inodes caps how many files and directories fit, so creation fails with ENOSPC at a
        // predictable point. mode=0700 gives the mount's root a fixed mode.
        const std::string options = "mode=0700,nr_inodes=" + std::to_string(inodes);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("cannot mount a tmpfs on " + at.string());
    }
    // MNT_DETACH unmounts even while something below is still in use, so the tmpfs never outlives
    // the test.
    ~SmallFileSystem() { umount2(at_.c_str(), MNT_DETACH); }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

private:
    fs::path at_;
};

// The root renamed away for the test's duration.
class RootAside {
public:
    // The destructor first removes whatever the test made at the root path and then renames the
    // kept copy back. Both steps use error_code overloads, so the destructor does not throw even
    // if one of them fails.
    explicit RootAside(const fs::path& root) : root_(root), kept_(root.string() + ".kept") { fs::rename(root_, kept_); }
    ~RootAside()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        fs::rename(kept_, root_, ignored);
    }
    RootAside(const RootAside&) = delete;
    RootAside& operator=(const RootAside&) = delete;

private:
    fs::path root_, kept_;
};

// Removes one capability from the effective set of this process.
bool dropCapability(int capability)
{
    // Version 3 of the capability interface describes 64 capabilities in two 32-bit data structs;
    // a pid of 0 means the calling process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // The capability number picks the word and the bit: CAP_FOWNER, which is 3, clears bit 3 of
    // data[0]. Only the effective set changes; the permitted set is written back as it was read.
    data[capability / 32].effective &= ~(1u << (capability % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Matches how std::filesystem::filesystem_error puts the paths in its what() text, in brackets
// after the message.
std::string quoted(const fs::path& path)
{
    return "[" + path.string() + "]";
}

class MaildirManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests touch the real mail-name root, so they run only inside the sandbox.
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "works on the sandbox's mail-name root";
        root_ = vnt_conf_get(VANTOR_MAILNAMES_D);
        // Sets a known mask, 022, so the tests and TearDown can check that the manager puts the
        // mask back after changing it.
        previousMask_ = umask(022);
    }

    void TearDown() override
    {
        // A skipped SetUp never saved the mask; restoring previousMask_, which is still 0, would
        // clear the process's umask.
        if (!testsupport::inSandbox())
            return;
        // umask returns the mask it replaces, so a single call both restores the caller's mask and
        // checks that the manager left 022 in place.
        EXPECT_EQ(umask(previousMask_), 022) << "the create mask was not restored";
        std::error_code ignored;
        // Every test domain and every saved-aside copy of one carries ".mgr.test" in its name, so
        // a single pass over the root's entries removes them all. Errors are ignored so that
        // cleanup never fails a test.
        for (const auto& entry : fs::directory_iterator(root_, ignored))
            if (entry.path().filename().string().find(".mgr.test") != std::string::npos)
                fs::remove_all(entry.path(), ignored);
    }

    // A domain of the test's own, removed afterwards with its saved-aside copies.
    static std::string domain(const std::string& tag) { return tag + ".mgr.test"; }
    // Every test goes through the same process-wide instance.
    static MaildirPPManager& manager() { return MaildirPPManager::instance(); }

    fs::path root_;
    mode_t previousMask_ = 0;
};

TEST_F(MaildirManager, InstanceCarriesPopusersIds)
{
    const Ids pop = popuser();
    EXPECT_EQ(manager().uid, pop.uid);
    EXPECT_EQ(manager().gid, pop.gid);
}

TEST_F(MaildirManager, MissingPopuserStopsBeforeAnythingIsCreated)
{
    testsupport::ScratchDir scratch;
    std::string passwd;
    // rfind with position 0 is a "starts with" test, so only popuser's own entry is dropped.
    for (const std::string& line : lines(testsupport::readFile("/etc/passwd")))
        if (line.rfind("popuser:", 0) != 0)
            passwd += line + "\n";
    testsupport::writeFile(scratch.file("passwd"), passwd);
    const std::string d = domain("nopop");

    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        // In the child, a new mount namespace with private propagation keeps the bind mount of the
        // edited passwd out of the host's view. If any of these steps fails, the single printed
        // line makes the ASSERT_GE below fail.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(scratch.file("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            std::printf("no private passwd\n");
            return;
        }
        try {
            MaildirPPManager::instance().createDomainDir(d);
            std::printf("created\n");
        } catch (const vantor::SystemError& e) {
            // Prints the message, then the strerror text of the stored errno, so the parent can
            // check that the message ends with that same text.
            std::printf("%s\n%s\n", e.what(), std::strerror(e.errnoValue()));
        }
    });

    const std::vector<std::string> out = lines(run.out); // after the look-up's own report
    ASSERT_GE(out.size(), 2u) << run.out;
    // The error message must be popuserNotFound, then ": ", then the errno description.
    EXPECT_EQ(out[out.size() - 2], std::string(maildir_msg::popuserNotFound) + ": " + out.back());
    // The look-up has to fail before the domain directory is made, so nothing is left under the
    // root.
    EXPECT_FALSE(fs::exists(root_ / d));
}

TEST_F(MaildirManager, PathsUseLowerCasedNames)
{
    struct Case {
        std::string domain, mailname, lowerDomain, lowerMailname;
    };
    // Only letters are lowered: punycode prefixes, apostrophes, plus signs and underscores pass
    // through unchanged.
    const Case cases[] = {
        {"Example.COM", "Info", "example.com", "info"},
        {"example.com", "info", "example.com", "info"},
        {"XN--Bcher-KVA.Example", "O'Neil+Tag_X", "xn--bcher-kva.example", "o'neil+tag_x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain + " " + c.mailname);
        EXPECT_EQ(MaildirPPManager::domainDir(c.domain), root_ / c.lowerDomain);
        EXPECT_EQ(MaildirPPManager::mailnameDir(c.domain, c.mailname), root_ / c.lowerDomain / c.lowerMailname);
        EXPECT_EQ(MaildirPPManager::maildirRelPath(c.domain, c.mailname).string(),
                  c.lowerDomain + "/" + c.lowerMailname + "/Maildir");
    }
    // qmailPath adds ".qmail" to the path it is given and does not lowercase it.
    EXPECT_EQ(MaildirPPManager::qmailPath(root_ / "example.com" / "info").string(),
              root_.string() + "/example.com/info/.qmail");
}

TEST_F(MaildirManager, NamesThatAreNotOneComponentAreRefusedBeforeAnyChange)
{
    MaildirPPManager& m = manager();
    const std::string good = domain("names");
    // A real mailbox under a good domain gives the rename operations an existing source and
    // target. The snapshot taken next shows that no refusal changes anything.
    m.createMailnameDir(good, "info");
    const Tree before = treeOf(root_);

    const std::vector<std::function<void(const std::string&)>> domainOps = {
        [&](const std::string& d) { MaildirPPManager::domainDir(d); },
        [&](const std::string& d) { MaildirPPManager::mailnameDir(d, "info"); },
        [&](const std::string& d) { MaildirPPManager::maildirRelPath(d, "info"); },
        [&](const std::string& d) { m.createDomainDir(d); },
        [&](const std::string& d) { m.renameDomainDir(d, good); },
        [&](const std::string& d) { m.renameDomainDir(good, d); },
        [&](const std::string& d) { m.moveDomainDirAside(d); },
        [&](const std::string& d) { m.removeDomainDir(d); },
        [&](const std::string& d) { m.createMailnameDir(d, "info"); },
        [&](const std::string& d) { m.removeMailnameDir(d, "info"); },
        [&](const std::string& d) { m.renameMailnameDir(d, "info", "sales"); },
        [&](const std::string& d) { m.moveMailnameDirAside(d, "info"); },
        [&](const std::string& d) { m.storeDefaultMailboxesQuota(d, 1); },
        [&](const std::string& d) { m.removeDefaultMailboxesQuota(d); },
        [&](const std::string& d) { m.storeDomainQuota(d, 1); },
        [&](const std::string& d) { m.removeDomainQuota(d); },
        [&](const std::string& d) { m.setMailboxQuota(d, "info", 1); },
        [&](const std::string& d) { m.removeMailboxQuota(d, "info"); },
    };
    const std::vector<std::function<void(const std::string&)>> mailnameOps = {
        [&](const std::string& n) { MaildirPPManager::mailnameDir(good, n); },
        [&](const std::string& n) { MaildirPPManager::maildirRelPath(good, n); },
        [&](const std::string& n) { m.createMailnameDir(good, n); },
        [&](const std::string& n) { m.removeMailnameDir(good, n); },
        [&](const std::string& n) { m.renameMailnameDir(good, n, "sales"); },
        [&](const std::string& n) { m.renameMailnameDir(good, "info", n); },
        [&](const std::string& n) { m.moveMailnameDirAside(good, n); },
        [&](const std::string& n) { m.setMailboxQuota(good, n, 1); },
        [&](const std::string& n) { m.removeMailboxQuota(good, n); },
    };
    // The last entry keeps its embedded NUL: "ok.test", then NUL, then "/..", 11 characters.
    // Because EXPECT_STREQ compares C strings, the message comparison ends at the NUL, while the
    // operation still receives the whole name.
    const std::string badDomains[] = {"", ".", "..", "a/b", "../etc", "-x.test", std::string("ok.test\0/..", 11)};
    // ".x" is refused as a mailname but has no counterpart among the bad domains, just as
    // "-x.test" appears only among the domains. "info\0/.." has 4 + 1 + 3 = 8 characters.
    const std::string badMailnames[] = {"", ".", "..", ".x", "a/b", "../..", std::string("info\0/..", 8)};

    // Every operation must throw invalid_argument whose message is the prefix, then the name, then
    // a closing quote. An operation that returns normally is recorded as a failure, and the loop
    // still goes on to the next one.
    auto expectRefused = [](const auto& ops, const std::string& name, const std::string& prefix) {
        for (size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i) + " with '" + name + "'");
            try {
                ops[i](name);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), (prefix + name + "'").c_str());
            }
        }
    };
    testing::internal::CaptureStderr(); // setMailboxQuota's debug lines
    for (const std::string& name : badDomains)
        expectRefused(domainOps, name, vantor::mail::quota_msg::invalidDomain);
    for (const std::string& name : badMailnames)
        expectRefused(mailnameOps, name, vantor::mail::quota_msg::invalidMailname);
    testing::internal::GetCapturedStderr();
    // The one comparison covers the whole root: no refused call may leave a trace under it.
    EXPECT_EQ(treeOf(root_), before);
}

TEST_F(MaildirManager, CreateDomainDirGivesTheDirectoryToPopuser)
{
    const Ids pop = popuser();
    const std::string fresh = domain("Fresh"), existing = domain("existing");
    // An existing domain directory that is root's and 0755 must be taken over, not left as it is.
    fs::create_directory(root_ / existing);
    fs::permissions(root_ / existing, fs::perms(0755));

    manager().createDomainDir(fresh);
    manager().createDomainDir(existing);

    // The mixed-case "Fresh" domain lands at the lowercased path. 0750 differs from the 0755 that
    // umask 022 would give, so the mode is set explicitly.
    EXPECT_EQ(nodeOf(root_ / "fresh.mgr.test"), (Node{pop.uid, pop.gid, S_IFDIR | 0750}));
    EXPECT_EQ(nodeOf(root_ / existing), (Node{pop.uid, pop.gid, S_IFDIR | 0750}));
}

TEST_F(MaildirManager, CreateDomainDirMakesAMissingRootForTheCaller)
{
    const RootAside aside(root_);
    const std::string d = domain("rootless");

    manager().createDomainDir(d);

    // A missing root is made for the process's own ids with mode 0700, not for popuser.
    EXPECT_EQ(nodeOf(root_), (Node{getuid(), getgid(), S_IFDIR | 0700}));
    EXPECT_EQ(nodeOf(root_ / d), (Node{popuser().uid, popuser().gid, S_IFDIR | 0750}));
}

TEST_F(MaildirManager, CreateMailnameDirLaysOutTheFolderSet)
{
    const std::string d = domain("layout");

    manager().createMailnameDir(d, "Info");

    // Unlike createDomainDir, making a mailbox in a missing domain leaves the domain directory to
    // the caller at 0700.
    EXPECT_EQ(nodeOf(root_ / d), (Node{getuid(), getgid(), S_IFDIR | 0700})) << "a missing domain stays the caller's";
    EXPECT_EQ(treeOf(root_ / d / "info"), newMailbox());
}

TEST_F(MaildirManager, CreateMailnameDirRepairsAnExistingMailboxAndKeepsItsMail)
{
    const std::string d = domain("repair");
    const fs::path box = root_ / d / "info";
    fs::create_directories(box / "Maildir" / "cur");
    fs::permissions(box / "Maildir" / "cur", fs::perms(0755));
    // A message file already present in cur must keep its owner, mode and content after the
    // repair.
    testsupport::writeFile((box / "Maildir/cur/1.host:2,S").string(), "mail");
    const Node message = nodeOf(box / "Maildir/cur/1.host:2,S");

    // The existing root-owned 0755 cur is expected to become popuser's 0700 directory like every
    // other folder.
    manager().createMailnameDir(d, "info");

    Tree expected = newMailbox();
    expected["Maildir/cur/1.host:2,S"] = message;
    EXPECT_EQ(treeOf(box), expected);
    EXPECT_EQ(testsupport::readFile((box / "Maildir/cur/1.host:2,S").string()), "mail");
}

TEST_F(MaildirManager, FailedSetUpOfANewMailboxRemovesIt)
{
    const std::string d = domain("full");
    fs::create_directory(root_ / d);
    // The file system's root, the mailname directory and 19 folders fit; the
    // 20th, Maildir/.Trash/cur, does not.
    const SmallFileSystem small(root_ / d, 21);
    // The path that cannot be made, named in the error.
    const fs::path failed = root_ / d / "info" / "Maildir/.Trash/cur";

    try {
        manager().createMailnameDir(d, "info");
        ADD_FAILURE() << "created";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_EQ(std::string(e.what()),
                  "filesystem error: cannot create directory: No space left on device " + quoted(failed));
    }
    // The mailbox did not exist before the call, so all of it goes, and only the empty tmpfs root
    // is left.
    EXPECT_TRUE(fs::is_empty(root_ / d));
}

// The names below top, top itself left out.
std::vector<std::string> namesBelow(const fs::path& top)
{
    std::vector<std::string> names;
    // The tree's sorted map order carries over, so the result compares directly against a sorted
    // list.
    for (const auto& [path, node] : treeOf(top))
        if (!path.empty())
            names.push_back(path);
    return names;
}

TEST_F(MaildirManager, FailedSetUpOfAnExistingMailboxRemovesOnlyWhatItMade)
{
    const std::string d = domain("partial");
    fs::create_directory(root_ / d);
    // The file system's root, the four entries below and ten new folders fit:
    // the set-up fails at Maildir/.Drafts after making the ten.
    const SmallFileSystem small(root_ / d, 15);
    const fs::path box = root_ / d / "info";
    // These entries are made after the mount, so they use up inodes of the small tmpfs.
    fs::create_directories(box / "Maildir" / "cur");
    testsupport::writeFile((box / "Maildir/cur/1.host:2,S").string(), "mail");

    try {
        manager().createMailnameDir(d, "info");
        ADD_FAILURE() << "created";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()), "filesystem error: cannot create directory: No space left on device " +
                                             quoted(box / "Maildir/.Drafts"));
    }
    // The ten folders made during the call are removed; the four entries that existed before
    // remain, message included.
    EXPECT_EQ(namesBelow(root_ / d),
              (std::vector<std::string>{"info", "info/Maildir", "info/Maildir/cur", "info/Maildir/cur/1.host:2,S"}));
    EXPECT_EQ(testsupport::readFile((box / "Maildir/cur/1.host:2,S").string()), "mail");
}

TEST_F(MaildirManager, OwnerChangeFailuresNameTheFolder)
{
    const std::string d = domain("frozenfolder");
    const fs::path box = root_ / d / "info";
    fs::create_directories(box / "Maildir/.Trash/cur");
    // The immutable flag blocks the ownership change of this existing folder, so the failure
    // happens late, after other folders have been made.
    const Immutable frozen(box / "Maildir/.Trash/cur");

    try {
        manager().createMailnameDir(d, "info");
        ADD_FAILURE() << "created";
    } catch (const FSError& e) {
        // The failure arrives as FSError with EPERM, labelled "chown", and names the folder that
        // could not be changed.
        EXPECT_EQ(e.code().value(), EPERM);
        EXPECT_EQ(std::string(e.what()),
                  "filesystem error: chown: Operation not permitted " + quoted(box / "Maildir/.Trash/cur"));
    }
    // Only the entries that existed before are left: the folders made during the call are removed
    // even though the mailbox itself stays.
    EXPECT_EQ(namesBelow(box), (std::vector<std::string>{"Maildir", "Maildir/.Trash", "Maildir/.Trash/cur"}));
}

TEST_F(MaildirManager, ModeChangeFailuresNameTheDirectory)
{
    const Ids pop = popuser();
    const std::string d = domain("mode"), other = domain("modebox");
    // Without CAP_FOWNER root may give a directory to popuser but then no
    // longer change its mode.
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        if (!dropCapability(CAP_FOWNER)) {
            std::printf("capability kept\n");
            return;
        }
        for (const auto& op : std::vector<std::function<void()>>{
                 [&] { MaildirPPManager::instance().createDomainDir(d); },
                 [&] { MaildirPPManager::instance().createMailnameDir(other, "info"); }}) {
            try {
                op();
                std::printf("done\n");
            } catch (const FSError& e) {
                // umask(022) returns the mask in force after the failure, printed in decimal, and
                // sets 022 again before the next operation.
                std::printf("%s %d\n", e.what(), static_cast<int>(umask(022)));
            }
        }
    });

    EXPECT_EQ(lines(run.out),
              (std::vector<std::string>{"filesystem error: chmod: Operation not permitted " + quoted(root_ / d) + " 18",
                                        "filesystem error: chmod: Operation not permitted " +
                                            quoted(root_ / other / "info") + " 18"}))
        << "the mask (022 = 18) is restored after a failure";
    // The chown worked and the chmod did not, so the domain stays popuser's at 0700 rather than
    // the 0750 a successful set-up gives.
    EXPECT_EQ(nodeOf(root_ / d), (Node{pop.uid, pop.gid, S_IFDIR | 0700})) << "a failed domain set-up stays";
    EXPECT_FALSE(fs::exists(root_ / other / "info")) << "a failed new mailbox goes";
}

TEST_F(MaildirManager, SymbolicLinksInTheTreeAreRefusedAndNothingChanges)
{
    MaildirPPManager& m = manager();
    testsupport::ScratchDir outside;
    const fs::path target(outside.path());
    fs::create_directories(target / "info" / "Maildir");
    testsupport::writeFile((target / "info" / "keep").string(), "x");
    const Tree outsideBefore = treeOf(target);

    const std::string linked = domain("link"), holder = domain("boxlink");
    // The domain itself is a link to a directory outside the root. Under holder, the mailbox is a
    // link to the outside "info" directory, which holds a Maildir and a file.
    fs::create_directory_symlink(target, root_ / linked);
    fs::create_directory(root_ / holder);
    fs::create_directory_symlink(target / "info", root_ / holder / "info");
    const fs::path linkedDomain = root_ / linked, linkedBox = root_ / holder / "info";
    const Tree rootBefore = treeOf(root_);

    struct Case {
        const char* name;
        std::function<void()> op;
        fs::path refused;
    };
    // Each operation must fail at the linked component, reporting ELOOP labelled "open", with the
    // bracketed path of the link itself, whether the link is the domain or the mailbox.
    const Case cases[] = {
        {"createDomainDir", [&] { m.createDomainDir(linked); }, linkedDomain},
        {"removeDomainDir", [&] { m.removeDomainDir(linked); }, linkedDomain},
        {"moveDomainDirAside", [&] { m.moveDomainDirAside(linked); }, linkedDomain},
        {"renameDomainDir", [&] { m.renameDomainDir(linked, domain("renamed")); }, linkedDomain},
        {"createMailnameDir in a linked domain", [&] { m.createMailnameDir(linked, "sales"); }, linkedDomain},
        {"removeMailnameDir in a linked domain", [&] { m.removeMailnameDir(linked, "info"); }, linkedDomain},
        {"moveMailnameDirAside in a linked domain", [&] { m.moveMailnameDirAside(linked, "info"); }, linkedDomain},
        {"renameMailnameDir in a linked domain", [&] { m.renameMailnameDir(linked, "info", "x"); }, linkedDomain},
        {"createMailnameDir", [&] { m.createMailnameDir(holder, "info"); }, linkedBox},
        {"removeMailnameDir", [&] { m.removeMailnameDir(holder, "info"); }, linkedBox},
        {"moveMailnameDirAside", [&] { m.moveMailnameDirAside(holder, "info"); }, linkedBox},
        {"renameMailnameDir", [&] { m.renameMailnameDir(holder, "info", "x"); }, linkedBox},
        {"moveAside",
         [&] {
             fs::path saved;
             m.moveAside(linkedBox, saved);
         },
         linkedBox},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.op();
            ADD_FAILURE() << "not refused";
        } catch (const FSError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "filesystem error: open: Too many levels of symbolic links " + quoted(c.refused));
        }
        // The trees are compared after every case, so a change is pinned to the operation that
        // made it.
        EXPECT_EQ(treeOf(target), outsideBefore);
        EXPECT_EQ(treeOf(root_), rootBefore);
    }
}

TEST_F(MaildirManager, ALinkedFolderInsideAMailboxIsRefused)
{
    testsupport::ScratchDir outside;
    const Tree outsideBefore = treeOf(outside.path());
    const std::string d = domain("folderlink");
    const fs::path box = root_ / d / "info";
    fs::create_directories(box);
    // The link takes the place of the Maildir folder inside an existing mailbox.
    fs::create_directory_symlink(outside.path(), box / "Maildir");

    try {
        manager().createMailnameDir(d, "info");
        ADD_FAILURE() << "not refused";
    } catch (const FSError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "filesystem error: open: Too many levels of symbolic links " + quoted(box / "Maildir"));
    }
    EXPECT_EQ(treeOf(outside.path()), outsideBefore);
    // Because the mailbox existed before the call, the failure cleanup leaves it alone, link
    // included.
    EXPECT_TRUE(fs::is_symlink(box / "Maildir")) << "the mailbox existed before and is left alone";
}

TEST_F(MaildirManager, MoveAsideRenamesToTheInodeName)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("aside");
    m.createMailnameDir(d, "info");
    testsupport::writeFile((root_ / d / "info" / "Maildir/cur/1.host").string(), "mail");

    const ino_t boxInode = inodeOf(root_ / d / "info");
    m.moveMailnameDirAside(d, "info");
    // The saved name is the old name, ".VantorSaved.", and the inode; the moved mailbox keeps its
    // mail.
    const fs::path savedBox = root_ / d / ("info.VantorSaved." + std::to_string(boxInode));
    EXPECT_FALSE(fs::exists(root_ / d / "info"));
    EXPECT_EQ(testsupport::readFile((savedBox / "Maildir/cur/1.host").string()), "mail");

    const ino_t domainInode = inodeOf(root_ / d);
    fs::path target;
    // moveAside returns true and reports the new path through target.
    EXPECT_TRUE(m.moveAside(root_ / d, target));
    EXPECT_EQ(target.string(), (root_ / d).string() + ".VantorSaved." + std::to_string(domainInode));
    // Moving the domain aside carries the mailbox saved earlier inside it.
    EXPECT_TRUE(fs::is_directory(target / savedBox.filename()));
    EXPECT_FALSE(fs::exists(root_ / d));

    m.createDomainDir(d);
    const ino_t newInode = inodeOf(root_ / d);
    m.moveDomainDirAside(d);
    // The first saved copy still holds its inode, so the recreated domain has another inode, and
    // the two saved names cannot collide.
    EXPECT_TRUE(fs::is_directory(root_ / (d + ".VantorSaved." + std::to_string(newInode))));
    EXPECT_FALSE(fs::exists(root_ / d));
}

TEST_F(MaildirManager, MovingAsideWhatIsMissingMovesNothing)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("nothing");
    const Tree before = treeOf(root_);

    // A non-empty target shows that moveAside clears it when there is nothing to move.
    fs::path target = "stale";
    // A missing path counts as success, with nothing moved and target left empty.
    EXPECT_TRUE(m.moveAside(root_ / d, target));
    EXPECT_TRUE(target.empty());
    m.moveDomainDirAside(d);
    m.moveMailnameDirAside(d, "info"); // no domain directory either
    m.createDomainDir(d);
    m.moveMailnameDirAside(d, "info");

    EXPECT_TRUE(fs::is_empty(root_ / d));
    fs::remove(root_ / d);
    // After removing the empty domain, the root must be exactly as it was: no saved-aside copy was
    // made by any of these calls.
    EXPECT_EQ(treeOf(root_), before);
}

TEST_F(MaildirManager, MoveAsideFailures)
{
    MaildirPPManager& m = manager();
    fs::path target = "stale";
    errno = 0;
    // A 300-character component is over the 255-byte name limit, so lstat fails with ENAMETOOLONG.
    // moveAside then returns false, leaves that errno in place, and still clears target.
    EXPECT_FALSE(m.moveAside(root_ / std::string(300, 'a'), target)) << "a path that cannot be examined";
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(target.empty());

    const std::string d = domain("frozen");
    m.createMailnameDir(d, "info");
    // Freezing the domain blocks renames inside it. The mailbox's inode is still readable, so the
    // saved name in the expected message can be predicted.
    const Immutable frozen(root_ / d);
    const fs::path saved = root_ / d / ("info.VantorSaved." + std::to_string(inodeOf(root_ / d / "info")));
    try {
        m.moveMailnameDirAside(d, "info");
        ADD_FAILURE() << "moved";
    } catch (const fs::filesystem_error& e) {
        // The rename error names both the source and the saved-aside destination.
        EXPECT_EQ(std::string(e.what()), "filesystem error: cannot rename: Operation not permitted " +
                                             quoted(root_ / d / "info") + " " + quoted(saved));
    }
    EXPECT_TRUE(fs::is_directory(root_ / d / "info"));
}

TEST_F(MaildirManager, RemoveDomainDirLeavesNothingBehind)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("gone"), neighbour = domain("neighbour");
    m.createMailnameDir(d, "info");
    m.createMailnameDir(neighbour, "info");
    testsupport::writeFile((root_ / d / "info/Maildir/cur/1.host").string(), "mail");
    const Tree neighbourBefore = treeOf(root_ / neighbour);

    m.removeDomainDir(d);
    // Removing a domain that does not exist must neither throw nor touch anything.
    m.removeDomainDir(domain("absent"));

    // No entry containing "gone" may remain, so removal leaves no saved-aside copy of the domain
    // either.
    for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_EQ(entry.path().filename().string().find("gone"), std::string::npos) << entry.path();
    EXPECT_EQ(treeOf(root_ / neighbour), neighbourBefore);
}

TEST_F(MaildirManager, RemoveMailnameDirRemovesOneMailbox)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("boxes");
    m.createMailnameDir(d, "info");
    m.createMailnameDir(d, "sales");
    testsupport::writeFile((root_ / d / "info/Maildir/cur/1.host").string(), "mail");
    const Tree salesBefore = treeOf(root_ / d / "sales");

    // "Info" lowercases to the existing mailbox. The next two calls, for a missing mailbox and for
    // a missing domain, must neither throw nor change anything.
    m.removeMailnameDir(d, "Info");
    m.removeMailnameDir(d, "nobody");
    m.removeMailnameDir(domain("absent"), "info");

    EXPECT_FALSE(fs::exists(root_ / d / "info"));
    EXPECT_EQ(treeOf(root_ / d / "sales"), salesBefore);
}

TEST_F(MaildirManager, RenamesMoveTheDirectoryWithItsMail)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("before"), renamed = domain("after");
    m.createMailnameDir(d, "info");
    testsupport::writeFile((root_ / d / "info/Maildir/cur/1.host").string(), "mail");

    m.renameMailnameDir(d, "Info", "Sales");
    m.renameMailnameDir(d, "sales", "SALES"); // the same directory
    // "After.MGR.test" lowercases to the same name that renamed holds.
    m.renameDomainDir(d, "After.MGR.test");

    EXPECT_FALSE(fs::exists(root_ / d));
    EXPECT_EQ(testsupport::readFile((root_ / renamed / "sales/Maildir/cur/1.host").string()), "mail");
    // 22 mailbox entries plus the message file make 23.
    EXPECT_EQ(treeOf(root_ / renamed / "sales").size(), newMailbox().size() + 1);
}

TEST_F(MaildirManager, RenamesOntoAnExistingDirectoryOrFromNothingFail)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("taken"), other = domain("occupied");
    m.createMailnameDir(d, "info");
    fs::create_directory(root_ / d / "sales");
    fs::create_directory(root_ / other);
    const Tree before = treeOf(root_);

    struct Case {
        const char* name;
        std::function<void()> op;
        std::string expected;
    };
    // rename(2) alone would replace an empty target directory; these cases require EEXIST instead.
    // A missing source gives ENOENT, and each message names both paths.
    const Case cases[] = {
        {"mailbox onto an empty mailbox", [&] { m.renameMailnameDir(d, "info", "sales"); },
         "File exists " + quoted(root_ / d / "info") + " " + quoted(root_ / d / "sales")},
        {"domain onto an empty domain", [&] { m.renameDomainDir(d, other); },
         "File exists " + quoted(root_ / d) + " " + quoted(root_ / other)},
        {"missing mailbox", [&] { m.renameMailnameDir(d, "nobody", "x"); },
         "No such file or directory " + quoted(root_ / d / "nobody") + " " + quoted(root_ / d / "x")},
        {"missing domain", [&] { m.renameDomainDir(domain("absent"), domain("x")); },
         "No such file or directory " + quoted(root_ / domain("absent")) + " " + quoted(root_ / domain("x"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.op();
            ADD_FAILURE() << "renamed";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(std::string(e.what()), "filesystem error: cannot rename: " + c.expected);
        }
        // Each failed rename must leave the whole root unchanged.
        EXPECT_EQ(treeOf(root_), before);
    }
}

class MaildirManagerQuota : public MaildirManager {
protected:
    void TearDown() override
    {
        // Session data is freed before the base TearDown, so no record outlives the test.
        free_session_mail_db_info();
        MaildirManager::TearDown();
    }

    // A session record for domain d with the one mailbox info.
    static void readSession(const std::string& d, const std::string& quota)
    {
        // The quota text is pasted in unquoted, so "-1" becomes a JSON number for the single
        // mailbox "info".
        std::string document = R"({"domain": {"name": ")" + d + R"(", "dom_aliases": [], "maillists": [],
            "mails": [{"name": "info", "mbox_quota": )" +
                               quota + R"(, "aliases": []}]}, "certificates": []})";
        // fmemopen reads straight from document's buffer, so the string has to outlive the stream;
        // both are local, and the stream is closed before the string goes.
        FILE* input = fmemopen(document.data(), document.size(), "r");
        ASSERT_EQ(read_session_mail_db_info(input, false), 0);
        std::fclose(input);
    }
};

TEST_F(MaildirManagerQuota, QuotaOperationsReachTheMailboxes)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("quota");
    m.createMailnameDir(d, "info");
    fs::remove(root_ / d / "info/@attachments"); // its size would be taken off the quotas
    const fs::path maildirsize = root_ / d / "info/Maildir/maildirsize";
    // A quota of -1 is given to the one mailbox in the session record.
    readSession(d, "-1");

    struct Case {
        const char* name;
        std::function<void()> op;
        const char* header;
    };
    const Case cases[] = {
        {"storeDomainQuota", [&] { m.storeDomainQuota(d, 1000); }, "1000S,0C"},
        {"removeDomainQuota", [&] { m.removeDomainQuota(d); }, "0S,0C"},
        {"storeDefaultMailboxesQuota", [&] { m.storeDefaultMailboxesQuota(d, 2000); }, "2000S,0C"},
        {"removeDefaultMailboxesQuota", [&] { m.removeDefaultMailboxesQuota(d); }, "0S,0C"},
        {"setMailboxQuota", [&] { m.setMailboxQuota(d, "info", 5242880); }, "5242880S,0C"},
        {"removeMailboxQuota", [&] { m.removeMailboxQuota(d, "info"); }, "0S,0C"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.op();
        // Each operation rewrites the first line of maildirsize as "<bytes>S,0C"; the remove
        // operations write 0S,0C.
        EXPECT_EQ(firstLine(maildirsize), c.header);
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(MaildirManagerQuota, SetMailboxQuotaWritesItsDebugLineFirst)
{
    MaildirPPManager& m = manager();
    const std::string d = domain("debug");
    m.createMailnameDir(d, "info");

    testing::internal::CaptureStderr();
    m.setMailboxQuota(d, "info", -1);
    // The debug line holds the quota value followed by ")".
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(maildir_msg::setQuotaDebug) + "-1)\n");
    // A quota of -1 ends up as the same 0S,0C header that the remove operations write.
    EXPECT_EQ(firstLine(root_ / d / "info/Maildir/maildirsize"), "0S,0C");

    testing::internal::CaptureStderr();
    // The debug line is written even for an empty domain that is then refused, so it comes before
    // the name check.
    EXPECT_THROW(m.setMailboxQuota("", "info", 1024), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(maildir_msg::setQuotaDebug) + "1024)\n");
}

TEST_F(MaildirManagerQuota, QuotaFailuresNameTheDomainOrMailbox)
{
    MaildirPPManager& m = manager();
    // Each quota call must then fail, with a message built from the name as given and the
    // lowercased directory.
    free_session_mail_db_info(); // without a record every quota function fails
    const std::string d = "Quota-Fail.MGR.test";
    // The domain keeps its original case in the text, while the path in parentheses is lowercased.
    const std::string domainText = " for " + d + " (" + (root_ / "quota-fail.mgr.test").string() + ")";
    // The mailbox part reads "Info@" plus the domain as given, followed by the lowercased mailbox
    // path.
    const std::string boxText = " for Info@" + d + " (" + (root_ / "quota-fail.mgr.test/info").string() + ")";

    struct Case {
        std::function<void()> op;
        std::string text;
    };
    const Case cases[] = {
        {[&] { m.storeDefaultMailboxesQuota(d, 1); }, maildir_msg::storeDefaultQuota + domainText},
        {[&] { m.removeDefaultMailboxesQuota(d); }, maildir_msg::removeDefaultQuota + domainText},
        {[&] { m.storeDomainQuota(d, 1); }, maildir_msg::storeDomainQuota + domainText},
        {[&] { m.removeDomainQuota(d); }, maildir_msg::removeDomainQuota + domainText},
        {[&] { m.removeMailboxQuota(d, "Info"); }, maildir_msg::removeMailboxQuota + boxText},
        {[&] { m.setMailboxQuota(d, "Info", 1); }, maildir_msg::storeMailboxQuota + boxText},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.op();
            ADD_FAILURE() << "stored";
        } catch (const FSError& e) {
            // The message ends with ": " and the description of the stored error code.
            EXPECT_EQ(std::string(e.what()), "filesystem error: " + c.text + ": " + e.code().message());
            // path1 is left empty, because the path is already written into the message text.
            EXPECT_TRUE(e.path1().empty());
        }
    }
    testing::internal::GetCapturedStderr();
}

} // namespace
