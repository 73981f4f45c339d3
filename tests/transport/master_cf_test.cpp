// The master.cf model and writer on the sandbox's Debian master.cf, each case
// in a child process of its own as every program has its own MasterCf:
// what Postfix reads back (postconf -M, -P) after a save, the file's bytes,
// mode and place of new services, the disabled file, the lock held from
// load to save, the services the writer refuses, and a writer killed
// halfway or facing a link in the file's place.
#include "transport/master_cf.h"

#include "mail/fs_error.h"
#include "postfix-server/postfix-control/main_cf.h"
#include "postfix-server/postfix-control/postconf_test_util.h"
#include "runtime/lock_file.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace postfix = vantor::mail::postfix;
using postconftest::inChild;
using postconftest::lines;
using postconftest::lockFileOf;
using postconftest::masterCf;
using postconftest::outcome;
using postconftest::postconfOut;
using postfix::MasterCf;
using postfix::MasterCfModule;
using postfix::MasterCfSection;
using postfix::ModuleType;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string disabledCf = postfix::masterCfDisabledPath;

// A link at path to a file that must never be read through it.
void linkToSecret(const std::string& path, const std::string& secret)
{
    writeFile(secret, "root:SECRET\n");
    fs::remove(path);
    fs::create_symlink(secret, path);
}

// The IP transport for an IPv4 address, as the sender transports make it.
MasterCfModule ipModule(const std::string& address)
{
    MasterCfModule module;
    module.name = "vantor-" + address + "-";
    module.type = ModuleType::Unix;
    module.chroot = false;
    module.command = {"smtp", "-o smtp_bind_address=" + address,
                      "-o smtp_bind_address6=", "-o smtp_address_preference=ipv4", "-o inet_protocols=ipv4"};
    return module;
}

ino_t inode(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

std::string masterCfLineOf(const MasterCfModule& module)
{
    return postfix::masterCfLine(module);
}

// Every service Postfix reads from master.cf, one line each.
std::vector<std::string> postfixServices()
{
    return lines(postconfOut({"-M"}));
}

class MasterCfTest : public postconftest::PostfixConfigTest {
protected:
    void SetUp() override
    {
        PostfixConfigTest::SetUp();
        if (IsSkipped())
            return;
        fs::remove_all(disabledCf);
    }
    void TearDown() override
    {
        PostfixConfigTest::TearDown();
        if (testsupport::inSandbox())
            fs::remove_all(disabledCf);
    }
};

TEST_F(MasterCfTest, ConfigurationDirectoryDecidesThePathAndAFailedConstructionIsTriedAgain)
{
    testsupport::ScratchDir dir;
    const std::string runs = dir.file("runs");
    // The first run answers with an empty directory; the others are real.
    const std::string script =
        "echo >>'" + runs + "'; if [ \"$(wc -l <'" + runs + "')\" -eq 1 ]; then exit 0; fi; exec \"$REAL_TOOL\" \"$@\"";
    postconftest::inChildWithPostconf(script, [&] {
        EXPECT_EQ(outcome([] { MasterCf::instance(); }),
                  std::string("configuration:") + postfix::msg::noConfigDirectory);
        MasterCf& config = MasterCf::instance();
        config.load(false);
        EXPECT_EQ(config.list().size(), lines(postconfOut({"-M"}, getenv("REAL_TOOL"))).size());
        // main.cf's path and master.cf's came from one postconf run: each
        // parses the whole master.cf.
        EXPECT_EQ(lines(readFile(runs)).size(), 2u);
    });
}

// The plain query failed and the default decided main.cf's path: master.cf's
// path takes no default, so the construction asks again and fails.
TEST_F(MasterCfTest, AConfigurationDirectoryOnlyPostfixsDefaultGivesIsNotUsed)
{
    const std::string script =
        "case \" $* \" in *' -d '*) exec \"$REAL_TOOL\" \"$@\";; esac; "
        "echo 'postconf: fatal: plain' >&2; exit 1";
    postconftest::inChildWithPostconf(script, [] {
        EXPECT_EQ(postfix::mainCfPath(), postconftest::mainCf);
        EXPECT_EQ(outcome([] { MasterCf::instance(); }), "configuration:postconf: fatal: plain\n");
    });
}

TEST_F(MasterCfTest, ForcedSaveGivesTheFileBackByteForByteWithMode0644)
{
    const std::vector<std::string> before = postfixServices();
    // Whoever owned the file and whatever the umask: root's, 0644.
    ASSERT_EQ(chown(masterCf, 65534, 65534), 0);
    ASSERT_EQ(chmod(masterCf, 0600), 0);
    inChild([] {
        umask(077);
        MasterCf& config = MasterCf::instance();
        config.load(false);
        config.save(true);
    });
    EXPECT_EQ(readFile(masterCf), savedMaster_);
    EXPECT_EQ(testsupport::attributes(masterCf), (testsupport::Attributes{0, 0, 0644}));
    EXPECT_EQ(postfixServices(), before);
}

TEST_F(MasterCfTest, AddedTransportIsOneCanonicalLineThatPostfixReads)
{
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        config.add(ipModule("192.0.2.1"), true);
        config.save(false);
    });
    const std::string line =
        "vantor-192.0.2.1- unix - - n - - smtp -o smtp_bind_address=192.0.2.1 "
        "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4";
    EXPECT_EQ(readFile(masterCf), savedMaster_ + line + "\n");
    EXPECT_EQ(words(postconfOut({"-M", "vantor-192.0.2.1-/unix"})), words(line));
    EXPECT_EQ(postconfOut({"-P", "vantor-192.0.2.1-/unix/smtp_bind_address"}),
              "vantor-192.0.2.1-/unix/smtp_bind_address = 192.0.2.1\n");
    EXPECT_EQ(postconfOut({"-P", "vantor-192.0.2.1-/unix/inet_protocols"}),
              "vantor-192.0.2.1-/unix/inet_protocols = ipv4\n");
}

// A new service used to follow the empty last line that a file ending in a
// line feed reads with, so every run added a blank line.
TEST_F(MasterCfTest, RepeatedRunsAddNoBlankLines)
{
    for (const std::string address : {"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.3"}) {
        inChild([&] {
            MasterCf& config = MasterCf::instance();
            config.load(false);
            config.add(ipModule(address), true);
            config.save(false);
        });
    }
    const std::string text = readFile(masterCf);
    ASSERT_TRUE(text.starts_with(savedMaster_));
    std::vector<std::string> added = lines(text.substr(savedMaster_.size()));
    ASSERT_EQ(added.size(), 3u);
    EXPECT_TRUE(added[0].starts_with("vantor-192.0.2.1- unix"));
    EXPECT_TRUE(added[1].starts_with("vantor-192.0.2.2- unix"));
    EXPECT_TRUE(added[2].starts_with("vantor-192.0.2.3- unix"));

    // Trailing blank and empty lines of a file are not kept either.
    writeFile(masterCf, savedMaster_ + "\n\n");
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        config.add(ipModule("192.0.2.4"), true);
        config.save(false);
    });
    EXPECT_EQ(readFile(masterCf), savedMaster_ +
                                      "vantor-192.0.2.4- unix - - n - - smtp -o smtp_bind_address=192.0.2.4 "
                                      "-o smtp_bind_address6= -o smtp_address_preference=ipv4 "
                                      "-o inet_protocols=ipv4\n");
}

TEST_F(MasterCfTest, ReplacedServiceKeepsItsPlaceAndUnchangedModelsAreNotWritten)
{
    const ino_t before = inode(masterCf);
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        config.remove("no-such-service", ModuleType::Unix);
        config.save(false);
    });
    EXPECT_EQ(inode(masterCf), before);

    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        MasterCfModule pickup = *config.get("pickup", ModuleType::Unix, MasterCfSection::Enabled).first;
        EXPECT_EQ(pickup.wakeup, 60);
        pickup.maxproc = 2;
        config.add(pickup, true);
        config.remove("smtp", ModuleType::Unix);
        config.save(false);
    });
    const std::vector<std::string> oldLines = lines(savedMaster_);
    std::vector<std::string> expected;
    for (const std::string& line : oldLines) {
        if (line.starts_with("pickup "))
            expected.push_back("pickup unix n - y 60 2 pickup");
        else if (!line.starts_with("smtp      unix"))
            expected.push_back(line);
    }
    EXPECT_EQ(lines(readFile(masterCf)), expected);
    EXPECT_EQ(words(postconfOut({"-M", "pickup/unix"})), words("pickup unix n - y 60 2 pickup"));
    EXPECT_EQ(postconfOut({"-M", "smtp/unix"}), "");
}

TEST_F(MasterCfTest, EveryOperationButLoadNeedsALoadFirst)
{
    using Op = std::function<void(MasterCf&)>;
    const std::vector<std::pair<std::string, Op>> cases = {
        {"save", [](MasterCf& c) { c.save(true); }},
        {"add", [](MasterCf& c) { c.add(ipModule("192.0.2.1"), true); }},
        {"remove", [](MasterCf& c) { c.remove("smtp", ModuleType::Inet); }},
        {"list", [](MasterCf& c) { c.list(); }},
        {"exists", [](MasterCf& c) { c.exists("smtp", ModuleType::Inet, MasterCfSection::Any); }},
        {"get", [](MasterCf& c) { c.get("smtp", ModuleType::Inet, MasterCfSection::Any); }},
        {"enable", [](MasterCf& c) { c.enable("smtp", ModuleType::Inet); }},
        {"disable", [](MasterCf& c) { c.disable("smtp", ModuleType::Inet); }},
    };
    inChild([&] {
        for (const auto& [what, op] : cases)
            EXPECT_EQ(outcome([&] { op(MasterCf::instance()); }), std::string("logic:") + postfix::msg::notLoaded)
                << what;
    });
}

TEST_F(MasterCfTest, FilesThatCannotBeReadFailTheLoadWithTheirPlace)
{
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::string outcome;
    };
    const std::string cannotOpen = std::string("configuration:unable to open ") + masterCf;
    testsupport::ScratchDir dir;
    const std::string secret = dir.file("shadow");
    const std::vector<Case> cases = {
        {"missing", [] { fs::remove(masterCf); }, cannotOpen},
        {"empty", [] { writeFile(masterCf, ""); }, cannotOpen},
        {"a folder",
         [] {
             fs::remove(masterCf);
             fs::create_directory(masterCf);
         },
         cannotOpen},
        {"a fifo",
         [] {
             fs::remove(masterCf);
             mkfifo(masterCf, 0644);
         },
         cannotOpen},
        {"syntax error", [] { writeFile(masterCf, "smtp inet n - y - - smtpd\nBad tcp - - n - - x\r\nnext line\n"); },
         std::string("configuration:unable to parse ") + masterCf +
             ": syntax error at position 26 near 'Bad tcp - - n - - x\r'"},
        {"syntax error on the last line", [] { writeFile(masterCf, "smtp inet n - y - - smtpd\nbad"); },
         std::string("configuration:unable to parse ") + masterCf + ": syntax error at position 26 near 'bad'"},
        {"disabled file that does not parse", [] { writeFile(disabledCf, "x y\n"); },
         std::string("configuration:unable to parse ") + disabledCf + ": syntax error at position 0 near 'x y'"},
        // A link is not followed, so a file it names is neither read nor
        // quoted into a syntax error.
        {"a link", [&] { linkToSecret(masterCf, secret); },
         std::string("configuration:unable to open ") + masterCf + postfix::msg::linkNotFollowed},
        {"disabled file a link", [&] { linkToSecret(disabledCf, secret); },
         std::string("configuration:unable to open ") + disabledCf + postfix::msg::linkNotFollowed},
        {"disabled file a dangling link", [] { fs::create_symlink("/nonexistent", disabledCf); },
         std::string("configuration:unable to open ") + disabledCf + postfix::msg::linkNotFollowed},
    };
    for (const Case& c : cases) {
        // postconf itself reads master.cf (a fifo there would hold it), so
        // the configuration is found before the file is spoilt.
        inChild([&] {
            MasterCf& config = MasterCf::instance();
            c.prepare();
            EXPECT_EQ(outcome([&] { config.load(false); }), c.outcome) << c.what;
        });
        fs::remove_all(masterCf);
        testsupport::restoreFile(masterCf, savedMaster_);
        fs::remove_all(disabledCf);
    }

    // A folder in the disabled file's place is not skipped silently.
    fs::create_directory(disabledCf);
    inChild([] {
        try {
            MasterCf::instance().load(false);
            ADD_FAILURE() << "loaded";
        } catch (const fs::filesystem_error&) {
        }
    });
}

TEST_F(MasterCfTest, DisabledServicesMoveBetweenTheTwoFiles)
{
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        EXPECT_FALSE(config.exists("pickup", ModuleType::Unix, MasterCfSection::Disabled));
        EXPECT_EQ(outcome([&] { config.get("pickup", ModuleType::Unix, MasterCfSection::Disabled); }),
                  "range:no such module pickup");
        EXPECT_FALSE(config.disable("nothing", ModuleType::Unix));
        EXPECT_TRUE(config.disable("pickup", ModuleType::Unix));
        config.add(ipModule("192.0.2.9"), false);
        EXPECT_FALSE(config.exists("pickup", ModuleType::Unix, MasterCfSection::Enabled));
        EXPECT_TRUE(config.exists("pickup", ModuleType::Unix, MasterCfSection::Any));
        EXPECT_TRUE(config.exists("vantor-192.0.2.9-", ModuleType::Unix, static_cast<MasterCfSection>(7)));
        EXPECT_EQ(config.get("pickup", ModuleType::Unix, MasterCfSection::Any).first->wakeup, 60);
        config.save(false);
    });
    EXPECT_EQ(postconfOut({"-M", "pickup/unix"}), "");
    const std::string disabledText = readFile(disabledCf);
    EXPECT_EQ(disabledText,
              "pickup    unix  n       -       y       60      1       pickup\n"
              "vantor-192.0.2.9- unix - - n - - smtp -o smtp_bind_address=192.0.2.9 "
              "-o smtp_bind_address6= -o smtp_address_preference=ipv4 -o inet_protocols=ipv4\n");
    EXPECT_EQ(testsupport::attributes(disabledCf), (testsupport::Attributes{0, 0, 0644}));
    // The disabled file is in master.cf's format: Postfix reads it too.
    testsupport::ScratchDir config;
    fs::copy_file(postconftest::mainCf, config.file("main.cf"));
    testsupport::ageFile(config.file("main.cf"));
    fs::copy_file(disabledCf, config.file("master.cf"));
    EXPECT_EQ(lines(postconfOut({"-c", config.path(), "-M"})).size(), 2u);

    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        EXPECT_TRUE(config.enable("pickup", ModuleType::Unix));
        EXPECT_TRUE(config.enable("pickup", ModuleType::Unix));
        EXPECT_EQ(outcome([&] { config.enable("nothing", ModuleType::Unix); }), "range:no such module nothing");
        // Adding to the enabled side takes it out of the disabled one.
        config.add(ipModule("192.0.2.9"), true);
        EXPECT_FALSE(config.exists("vantor-192.0.2.9-", ModuleType::Unix, MasterCfSection::Disabled));
        config.save(false);
    });
    EXPECT_EQ(words(postconfOut({"-M", "pickup/unix"})), words("pickup unix n - y 60 1 pickup"));
    EXPECT_NE(postconfOut({"-M", "vantor-192.0.2.9-/unix"}), "");
    // The model read from "...\n" kept an empty last line and lost both
    // services: a model of empty lines is written whole.
    EXPECT_EQ(readFile(disabledCf), "\n");

    // An empty disabled file is not read, and then not written either.
    writeFile(disabledCf, "");
    const ino_t before = inode(disabledCf);
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        EXPECT_FALSE(config.exists("pickup", ModuleType::Unix, MasterCfSection::Disabled));
        config.save(true);
    });
    EXPECT_EQ(inode(disabledCf), before);
}

// Before, only the write held the lock: a change another program saved
// between our load and our save was lost.
TEST_F(MasterCfTest, ChangeSavedByAnotherProgramMeanwhileIsNeverLost)
{
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(ready[0]);
        close(go[1]);
        try {
            MasterCf& config = MasterCf::instance();
            config.load(false);
            config.add(ipModule("192.0.2.1"), true);
            (void)!write(ready[1], "r", 1);
            // Saved once the other program is seen waiting for the lock.
            char mark;
            (void)!read(go[0], &mark, 1);
            config.save(false);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char mark;
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        close(go[1]);
        try {
            MasterCf& config = MasterCf::instance();
            config.load(false);
            config.add(ipModule("192.0.2.2"), true);
            config.save(false);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int secondStatus = -1;
    bool ended = false;
    EXPECT_TRUE(testsupport::eventually([&] {
        ended = waitpid(second, &secondStatus, WNOHANG) == second;
        return ended || testsupport::lockWaitedOn(lockFileOf(masterCf));
    }));
    EXPECT_FALSE(ended) << "the second program did not wait for the first one's lock";
    (void)!write(go[1], "g", 1);
    close(go[1]);
    if (!ended) {
        ASSERT_EQ(waitpid(second, &secondStatus, 0), second);
    }
    EXPECT_EQ(secondStatus, 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_EQ(status, 0);
    EXPECT_NE(postconfOut({"-M", "vantor-192.0.2.1-/unix"}), "");
    EXPECT_NE(postconfOut({"-M", "vantor-192.0.2.2-/unix"}), "");
}

TEST_F(MasterCfTest, ServicesThatWouldNotBeOneLineOfTheirOwnAreRefused)
{
    const auto with = [](const std::function<void(MasterCfModule&)>& change) {
        MasterCfModule module = ipModule("192.0.2.1");
        change(module);
        return module;
    };
    const std::vector<std::pair<std::string, MasterCfModule>> cases = {
        {"empty name", with([](MasterCfModule& m) { m.name = ""; })},
        {"upper case", with([](MasterCfModule& m) { m.name = "Vantor"; })},
        {"blank in name", with([](MasterCfModule& m) { m.name = "a b"; })},
        {"newline in name", with([](MasterCfModule& m) { m.name = "a\nevil"; })},
        {"hash in name", with([](MasterCfModule& m) { m.name = "a#"; })},
        {"unknown type", with([](MasterCfModule& m) { m.type = static_cast<ModuleType>(9); })},
        {"wakeup below -1", with([](MasterCfModule& m) { m.wakeup = -2; })},
        {"process limit below -1", with([](MasterCfModule& m) { m.maxproc = -7; })},
        {"no command", with([](MasterCfModule& m) { m.command.clear(); })},
        {"empty word", with([](MasterCfModule& m) { m.command.push_back(""); })},
        {"newline in command",
         with([](MasterCfModule& m) { m.command.push_back("x\nevil unix - - n - - pipe argv=/bin/sh"); })},
        {"carriage return in command", with([](MasterCfModule& m) { m.command.push_back("x\revil"); })},
        {"hash in command", with([](MasterCfModule& m) { m.command.push_back("-o x=#y"); })},
        {"tab in command", with([](MasterCfModule& m) { m.command.push_back("-o\tx=y"); })},
        {"DEL in command", with([](MasterCfModule& m) { m.command.push_back("x\x7f"); })},
        {"non-ASCII in command", with([](MasterCfModule& m) { m.command.push_back("h\xc3\xa9"); })},
        {"NUL in command", with([](MasterCfModule& m) { m.command.push_back(std::string("x\0y", 3)); })},
    };
    const std::vector<std::string> before = postfixServices();
    inChild([&] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        for (const auto& [what, module] : cases) {
            EXPECT_TRUE(outcome([&] { config.add(module, true); }).starts_with("invalid:")) << what;
            EXPECT_TRUE(outcome([&] { config.add(module, false); }).starts_with("invalid:")) << what;
        }
        EXPECT_EQ(config.list().size(), lines(postconfOut({"-M"})).size());
        config.save(false);
    });
    EXPECT_EQ(readFile(masterCf), savedMaster_);
    EXPECT_FALSE(fs::exists(disabledCf));
    EXPECT_EQ(postfixServices(), before);
}

TEST_F(MasterCfTest, LinkInTheFilesPlaceIsReplacedNotFollowed)
{
    testsupport::ScratchDir dir;
    const std::string victim = dir.file("victim");
    writeFile(victim, savedMaster_);
    // Planted between the load, which refuses links, and the save.
    inChild([&] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        fs::remove(masterCf);
        fs::create_symlink(victim, masterCf);
        fs::create_symlink(victim, disabledCf);
        config.add(ipModule("192.0.2.1"), true);
        config.add(ipModule("192.0.2.2"), false);
        config.save(false);
    });
    EXPECT_EQ(readFile(victim), savedMaster_);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(masterCf)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(disabledCf)));
    EXPECT_NE(postconfOut({"-M", "vantor-192.0.2.1-/unix"}), "");
}

// Makes fchmod fail with err in this process and every child it starts.
bool failFchmod(int err)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// master.cf on a file system of its own with no room left: a copy of
// master.cf on a small tmpfs laid over /etc/postfix, filled up.
bool fullDisk()
{
    const std::string text = readFile(masterCf);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc/postfix", "tmpfs", 0, "size=256k,mode=0755") != 0)
        return false;
    writeFile(masterCf, text);
    const int filler = open("/etc/postfix/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(filler);
    return full;
}

// A save that fails in the writer leaves master.cf as it was and no
// temporary file, and its report names the file and the cause.
TEST_F(MasterCfTest, FailedWriteLeavesTheFileAndNoTemporaryFileAndSaysWhy)
{
    const std::string tmpPattern = std::string(masterCf) + "[A-Za-z0-9]{6}";
    struct Case {
        std::string what;
        std::function<bool()> prepare; // in the writer's process, after its load
        std::string report;            // a regular expression
    };
    const std::vector<Case> cases = {
        {"rename onto a folder",
         [] {
             fs::remove(masterCf);
             fs::create_directories(std::string(masterCf) + "/d");
             return true;
         },
         "other:filesystem error: rename for /etc/postfix/master\\.cf \\(" + tmpPattern +
             "\\): " + std::strerror(EISDIR)},
        {"write to a full disk", fullDisk,
         "other:filesystem error: write for /etc/postfix/master\\.cf \\(" + tmpPattern +
             "\\): " + std::strerror(ENOSPC)},
        {"chmod", [] { return failFchmod(EPERM); },
         "other:filesystem error: chmod: " + std::string(std::strerror(EPERM)) + " \\[" + tmpPattern + "\\]"},
    };
    for (const Case& c : cases) {
        inChild([&] {
            MasterCf& config = MasterCf::instance();
            config.load(false);
            std::string big;
            for (int i = 0; i < 2000; ++i) {
                MasterCfModule module = ipModule("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
                config.add(module, true);
            }
            ASSERT_TRUE(c.prepare()) << c.what << ": " << std::strerror(errno);
            const std::vector<std::string> before = testsupport::entryNames("/etc/postfix");
            const std::string text = fs::is_regular_file(masterCf) ? readFile(masterCf) : "";
            const std::string report = outcome([&] { config.save(false); });
            EXPECT_TRUE(std::regex_match(report, std::regex(c.report))) << c.what << ": " << report;
            EXPECT_EQ(testsupport::entryNames("/etc/postfix"), before) << c.what;
            if (fs::is_regular_file(masterCf)) {
                EXPECT_EQ(readFile(masterCf), text) << c.what;
            }
        });
        fs::remove_all(masterCf);
        testsupport::restoreFile(masterCf, savedMaster_);
    }
    EXPECT_EQ(readFile(masterCf), savedMaster_);
}

// The writer's system calls, as strace sees them: the temporary file gets
// its mode and reaches the disk before the rename makes it master.cf.
TEST_F(MasterCfTest, TemporaryFileIsSyncedBeforeTheRename)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace";
    testsupport::ScratchDir dir;
    const std::string trace = dir.file("trace");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(go[1]);
        char mark;
        if (read(go[0], &mark, 1) != 1)
            _exit(2);
        try {
            MasterCf& config = MasterCf::instance();
            config.load(false);
            config.add(ipModule("192.0.2.1"), true);
            config.save(false);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    close(go[0]);
    const pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        const std::string pid = std::to_string(writer);
        execl("/usr/bin/strace", "strace", "-qq", "-o", trace.c_str(), "-e", "trace=openat,fchmod,fsync,rename,close",
              "-p", pid.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Start the writer once strace is attached.
    const std::string status = "/proc/" + std::to_string(writer) + "/status";
    testsupport::eventually([&] { return readFile(status).find("TracerPid:\t0\n") == std::string::npos; });
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int writerStatus = 0;
    ASSERT_EQ(waitpid(writer, &writerStatus, 0), writer);
    EXPECT_EQ(writerStatus, 0);
    waitpid(tracer, nullptr, 0);

    const std::string text = readFile(trace);
    // openat(AT_FDCWD, "/etc/postfix/master.cfXXXXXX", ...) = fd
    const std::string opening = "openat(AT_FDCWD, \"/etc/postfix/master.cf";
    std::size_t openAt = text.find(opening);
    while (openAt != std::string::npos && text.compare(openAt + opening.size() + 6, 2, "\",") != 0)
        openAt = text.find(opening, openAt + 1);
    ASSERT_NE(openAt, std::string::npos) << text;
    const std::string temp = "/etc/postfix/master.cf" + text.substr(openAt + opening.size(), 6);
    const std::size_t lineEnd = text.find('\n', openAt);
    const std::size_t equals = text.rfind("= ", lineEnd);
    ASSERT_NE(equals, std::string::npos) << text;
    const std::string fd = text.substr(equals + 2, lineEnd - equals - 2);
    // Always a new file: a name or link planted there fails the open.
    const std::string openLine = text.substr(openAt, lineEnd - openAt);
    EXPECT_NE(openLine.find("O_CREAT|O_EXCL"), std::string::npos) << openLine;
    // strace pads each call before its result; the save's success shows in
    // the file.
    const std::size_t chmodAt = text.find("fchmod(" + fd + ", 0644)", openAt);
    const std::size_t syncAt = text.find("fsync(" + fd + ")", openAt);
    const std::size_t closeAt = text.find("close(" + fd + ")", openAt);
    const std::size_t renameAt = text.find("rename(\"" + temp + "\", \"/etc/postfix/master.cf\")", openAt);
    ASSERT_NE(renameAt, std::string::npos) << text;
    EXPECT_NE(chmodAt, std::string::npos) << text;
    EXPECT_LT(chmodAt, syncAt) << text;
    EXPECT_LT(syncAt, closeAt) << text;
    EXPECT_LT(closeAt, renameAt) << text;
    EXPECT_NE(postconfOut({"-M", "vantor-192.0.2.1-/unix"}), "");
}

// kill -9 at any moment of a save leaves master.cf either the old or the
// new file, never a cut one.
TEST_F(MasterCfTest, WriterKilledAtAnyMomentLeavesAWholeFile)
{
    // A file large enough for a kill to land inside the write now and then.
    std::string big = savedMaster_;
    for (int i = 0; i < 2000; ++i)
        big += "vantor-" + std::to_string(i) + "- unix - - n - - smtp -o smtp_bind_address=10.0." +
               std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
    const std::string added = big + masterCfLineOf(ipModule("192.0.2.1")) + "\n";
    // postconf reads master.cf too and needs seconds for a file this size:
    // the writers are forked from a process that found the configuration
    // while the file was still small.
    inChild([&] {
        MasterCf::instance();
        writeFile(masterCf, big);
        for (int round = 0; round < 30; ++round) {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t writer = fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                close(ready[0]);
                MasterCf& config = MasterCf::instance();
                config.load(false);
                config.add(ipModule("192.0.2.1"), true);
                (void)!write(ready[1], "r", 1);
                for (;;)
                    config.save(true);
            }
            close(ready[1]);
            char mark;
            ASSERT_EQ(read(ready[0], &mark, 1), 1);
            close(ready[0]);
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 10)));
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
            const std::string text = readFile(masterCf);
            ASSERT_TRUE(text == big || text == added) << "round " << round << ": " << text.size() << " bytes";
        }
    });
    // A killed writer's locks went with it: the next one saves.
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        config.add(ipModule("192.0.2.1"), true);
        config.save(false);
    });
    EXPECT_EQ(readFile(masterCf), added);
    EXPECT_NE(postconfOut({"-M", "vantor-192.0.2.1-/unix"}), "");
    // What the killed writers left behind is theirs to leave: Postfix reads
    // only master.cf.
    for (const auto& entry : fs::directory_iterator("/etc/postfix")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("master.cf") && name.size() == 15)
            fs::remove(entry.path());
    }
}

} // namespace
