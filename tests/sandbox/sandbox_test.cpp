// The sandbox as the README offers it for looking around: the README's own
// commands, tried inside, must change nothing outside. Each case runs them
// in a second sandbox started inside this test's own, so that a sandbox that
// let a write through changes only the first one's scratch copies, never
// the host; and nothing is written before the first one is seen to have
// mounted each of those folders itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/run.h"

namespace {

// What a path is now, as far as a write would change it: its inode, type,
// mode, size and time, and its content, link target or names.
std::string state(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    std::ostringstream out;
    out << st.st_ino << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec
        << "." << st.st_mtim.tv_nsec << "\n";
    if (S_ISREG(st.st_mode)) {
        out << testsupport::readFile(path);
    } else if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        out << target.substr(0, length > 0 ? static_cast<size_t>(length) : 0);
    } else if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : testsupport::entryNames(path))
            out << name << "\n";
    }
    return out.str();
}

// The folders the README's commands write to, above the product's own.
const std::vector<std::string> kWrittenFolders = {"/etc", "/opt", "/usr", "/var", "/run"};

// The source of the mount that each mount point shows now (the last one
// made there): vnt-sandbox names its mounts after its scratch folder.
std::map<std::string, std::string> mountSources()
{
    std::map<std::string, std::string> sources;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        sources[point] = source;
    }
    return sources;
}

// script run by sh -e in a sandbox of its own, started in this one.
testsupport::RunResult inInnerSandbox(const std::string& script)
{
    const std::string sandbox = std::string(std::getenv("VNT_SOURCE_DIR")) + "/tests/sandbox/vnt-sandbox";
    return testsupport::run({sandbox, "--", "/bin/sh", "-ec", script});
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        ASSERT_EQ(geteuid(), 0u);
        const std::string scratch = std::getenv("VNT_SANDBOX");
        const std::string ownSource = scratch.substr(scratch.rfind('/') + 1);
        std::map<std::string, std::string> sources = mountSources();
        for (const std::string& folder : kWrittenFolders)
            ASSERT_EQ(sources[folder], ownSource) << folder << " is not the sandbox's own";
    }
};

TEST_F(Sandbox, TheReadmesCommandsWriteOnlyInsideIt)
{
    struct Case {
        const char* what;
        // Fails unless the write took place inside.
        std::string script;
        std::vector<std::string> watched;
    };
    const std::vector<Case> cases = {
        {"Postfix's sendmail diverted and the wrapper linked in its place",
         "mkdir -p /usr/lib/vantor-9.0/sendmail\n"
         "dpkg-divert --local --rename --divert /usr/lib/vantor-9.0/sendmail/sendmail.postfix --add "
         "/usr/sbin/sendmail >/dev/null\n"
         "ln -s /usr/lib/vantor-9.0/sendmail/vantor-sendmail /usr/sbin/sendmail\n"
         "test -f /usr/lib/vantor-9.0/sendmail/sendmail.postfix\n",
         {"/usr/sbin", "/usr/sbin/sendmail", "/var/lib/dpkg/diversions"}},
        {"the milter's pid file", "echo 4242 >/run/vnt-pc-remote.pid", {"/run", "/run/vnt-pc-remote.pid"}},
        {"main.cf's parameters", "postconf -e virtual_mailbox_base=/var/qmail/mailnames", {"/etc/postfix/main.cf"}},
        {"the build dependencies installed (their files in /usr/share, /usr/include)",
         "install -d /usr/share/vnt-probe /usr/include/vnt-probe",
         {"/usr/share", "/usr/include"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> before;
        for (const std::string& path : c.watched)
            before.push_back(state(path));
        const testsupport::RunResult r = inInnerSandbox(c.script);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (size_t i = 0; i < c.watched.size(); ++i)
            EXPECT_EQ(state(c.watched[i]), before[i]) << c.watched[i];
    }
}

// A pid file or socket of a daemon outside, which a daemon started inside
// would otherwise take for its own or talk to.
TEST_F(Sandbox, RunStartsEmpty)
{
    testsupport::writeFile("/run/vnt-outside.pid", "4242\n");
    const testsupport::RunResult r = inInnerSandbox("test ! -e /run/vnt-outside.pid");
    std::remove("/run/vnt-outside.pid");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

} // namespace
