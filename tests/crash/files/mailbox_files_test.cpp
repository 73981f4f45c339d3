// The files of a mailbox that root rewrites, killed mid-write: maildirsize
// when a quota is set, and the .qmail delivery file when a forward is added
// or the delivery lines are removed. After every kill the file is the old
// one or the whole new one, and the same change run again completes it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crash/files/crash_files.h"
#include "mail/delivery_file.h"
#include "mail/maildir_quota.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using crashfiles::contentOf;
using crashfiles::shown;

const std::string kDomainDir = "/var/qmail/mailnames/crash.example";
const std::string kMailbox = kDomainDir + "/alice";
const std::string kMaildir = kMailbox + "/Maildir";
const std::string kQuotaFile = kMaildir + "/maildirsize";
const std::string kQmailFile = kMailbox + "/.qmail";

constexpr long kNewQuota = 50000;

const int maildirsizeDriver =
    crashfiles::drive("maildirsize", [] { return set_mbox_quota("crash.example", "alice", kNewQuota) ? 0 : 1; });
const int addForwardDriver = crashfiles::drive("qmail-add-forward", [] {
    return qmail_add_forward_for("alice", "crash.example", "bob@example.net") == 0 ? 0 : 1;
});
const int removeDeliveryDriver = crashfiles::drive(
    "qmail-remove-delivery", [] { return qmail_remove_delivery_for("alice", "crash.example") == 0 ? 0 : 1; });

void giveToPopuser(const std::string& path, mode_t mode)
{
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    ASSERT_EQ(chown(path.c_str(), pop->pw_uid, pop->pw_gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A mailbox with messages in new, cur and a folder, stored attachments, an
// old quota file and an old .qmail with a delivery line and a forward.
void makeMailbox()
{
    fs::remove_all(kDomainDir);
    for (const std::string& dir :
         {kDomainDir, kMailbox, kMaildir, kMaildir + "/new", kMaildir + "/cur", kMaildir + "/tmp", kMaildir + "/.Sent",
          kMaildir + "/.Sent/cur", kMaildir + "/.Sent/new", kMailbox + "/@attachments"}) {
        fs::create_directory(dir);
        giveToPopuser(dir, 0700);
    }
    testsupport::writeFile(kMaildir + "/new/1.M1.host,S=1200", std::string(1200, 'n'));
    testsupport::writeFile(kMaildir + "/cur/2.M2.host,S=800:2,S", std::string(800, 'c'));
    testsupport::writeFile(kMaildir + "/.Sent/cur/3.M3.host", std::string(333, 's'));
    testsupport::writeFile(kMailbox + "/@attachments/a1", std::string(4000, 'a'));
    testsupport::writeFile(kQuotaFile, "1000S\n300 3\n");
    giveToPopuser(kQuotaFile, 0644);
    testsupport::writeFile(kQmailFile, "| /usr/bin/deliverquota ./Maildir\n&old@example.org\n");
    giveToPopuser(kQmailFile, 0600);
}

struct Change {
    std::string driver;
    std::string file;
    long points;
};

// The crash-test round for one change of one file: learn the new file from
// a whole run, then kill the change at points through its work.
void killThroughout(const Change& change)
{
    SCOPED_TRACE(change.driver);
    const crash::Command command = crashfiles::driverCommand(change.driver);
    makeMailbox();
    const std::optional<std::string> before = contentOf(change.file);
    const crash::Outcome whole = crash::run(command);
    ASSERT_EQ(whole.status, 0) << whole.output;
    const std::optional<std::string> after = contentOf(change.file);
    ASSERT_TRUE(after);
    ASSERT_NE(after, before);
    const testsupport::Attributes owner = testsupport::attributes(change.file);

    // Each call around the one that first changes the file is a kill point,
    // and a few spread over the rest.
    const std::vector<long> points =
        crashfiles::merged(crashfiles::driverPoints(whole, change.points),
                           crashfiles::aroundFirstChange(command, 1, whole.syscalls, makeMailbox,
                                                         [&] { return contentOf(change.file) != before; }));
    for (long at : points) {
        makeMailbox();
        crash::runKilledAt(command, at);
        const std::optional<std::string> left = contentOf(change.file);
        EXPECT_TRUE(left == before || left == after) << "kill at " << at << ": " << shown(left);

        const crash::Outcome again = crash::run(command);
        EXPECT_EQ(again.status, 0) << "kill at " << at << ": " << again.output;
        EXPECT_EQ(contentOf(change.file), after) << "kill at " << at;
        EXPECT_EQ(testsupport::attributes(change.file), owner) << "kill at " << at;
    }
    fs::remove_all(kDomainDir);
}

TEST(MailboxFilesCrash, AKilledQuotaChangeLeavesTheOldOrTheWholeNewMaildirsize)
{
    ASSERT_TRUE(testsupport::inSandbox());
    killThroughout({"maildirsize", kQuotaFile, 6});
    // The file compared above is the real thing: the quota less the stored
    // attachments, and the usage of new, cur and the folder.
    makeMailbox();
    ASSERT_EQ(crash::run(crashfiles::driverCommand("maildirsize")).status, 0);
    std::istringstream made(contentOf(kQuotaFile).value_or(""));
    long quota = 0;
    std::string header, bytes, count, rest;
    made >> quota >> header >> bytes >> count >> rest;
    EXPECT_TRUE(quota > 40000 && quota < kNewQuota && header == "S,0C" && bytes == "2333" && count == "3" &&
                rest.empty())
        << made.str();
    fs::remove_all(kDomainDir);
}

TEST(MailboxFilesCrash, AKilledDeliveryFileEditLeavesTheOldOrTheWholeNewQmail)
{
    ASSERT_TRUE(testsupport::inSandbox());
    killThroughout({"qmail-add-forward", kQmailFile, 4});
    killThroughout({"qmail-remove-delivery", kQmailFile, 4});
}

} // namespace
