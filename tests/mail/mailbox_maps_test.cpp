// Mailbox records against the real postmap in the sandbox's panel tables:
// what each operation leaves in vmailbox and virtual (read back by postmap
// itself), the mailbox tree it builds, and how a failed rename is undone.
#include "mail/mailbox_maps.h"

#include "mail/maildir_manager.h"
#include "mail/maildir_manager_messages.h"
#include "mail/maildir_quota_messages.h"
#include "mail/session/session_mail_data.h"
#include "map_test_util.h"
#include "runtime/exceptions.h"
#include "runtime/vnt_conf.h"
#include "support/private_mounts.h"
#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <sstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace postfix = vantor::mail::postfix;
using maptest::dump;
using postfix::MapEditor;

namespace {

using Lines = std::vector<std::string>;
using RecordList = std::list<MapEditor::Record>;

// The session's mail "info" has a quota of 3 KB, i.e. 3072 bytes, which the default-quota case
// expects to see written back. The two domain aliases are why each address is expected three times
// in virtual.
const std::string d = "mbox.test";
const char kSession[] = R"({"domain": {"name": "mbox.test", "dom_aliases": ["b.mbox.test", "c.mbox.test"],
  "maillists": [], "mails": [{"name": "info", "mbox_quota": 3, "mbox_quota_unit": "KB", "aliases": []}]},
 "certificates": []})";
// A record of another domain that every operation must leave alone.
const char kKeep[] = "keep@other.test\tkeep@other.test";

// The exception an operation ended with, as one comparable line.
std::string thrownText(const std::function<void()>& op)
{
    // The handlers run from most specific to std::exception. An exception outside std::exception
    // is not caught and escapes the test.
    try {
        op();
        return "ok";
    } catch (const vantor::SystemError& e) {
        return std::string("SystemError: ") + e.what();
    } catch (const postfix::PostfixError& e) {
        return std::string("PostfixError: ") + e.what();
    } catch (const fs::filesystem_error& e) {
        // Only the error code's message is kept, so the expected text needs just the errno text.
        return "filesystem_error: " + e.code().message();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
}

std::string mailboxExistsText(const std::string& box)
{
    return "SystemError: " + (boost::format(postfix::msg::mailboxExists) % (box + "@" + d)).str() + ": " +
           std::strerror(EEXIST);
}

// The restore report is one whole line, newline included.
std::string restoreFailed(const char* mapName)
{
    return std::string(postfix::msg::restoreFailedPrefix) + mapName + postfix::msg::restoreFailedSuffix + "\n";
}

// A postmap stand-in whose n-th dump of table fails the way postmap does.
std::string failNthDump(const std::string& table, int n, const std::string& counter)
{
    // The counter file persists across postmap runs within one forked run, and a missing file
    // counts as 0. With n = 2, the first "-s <table>" call succeeds and the second exits 1 with
    // the fatal line on stderr. Every other call, and every call after the n-th, runs the real
    // tool through REAL_TOOL.
    return "if [ \"$1\" = -s ] && [ \"$2\" = '" + table +
           "' ]; then\n"
           "  n=$(( $(cat '" +
           counter + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" + counter +
           "'\n"
           "  if [ $n -eq " +
           std::to_string(n) +
           " ]; then echo 'postmap: fatal: injected' >&2; exit 1; fi\n"
           "fi\n"
           "exec \"$REAL_TOOL\" \"$@\"";
}

class MailboxMaps : public maptest::MapTest {
protected:
    void SetUp() override
    {
        MapTest::SetUp();
        // When the base fixture skips, root_ stays empty, which TearDown relies on.
        if (IsSkipped())
            return;
        root_ = vnt_conf_get(VANTOR_MAILNAMES_D);
        domainDir_ = root_ / d;
        reset();
    }

    // No mailbox directory, both tables holding only kKeep, the session read afresh.
    void reset()
    {
        // Returns the sandbox to the same state before every case, so cases inside one test do not
        // see each other's mailboxes, records or session changes.
        fs::remove_all(domainDir_);
        for (const char* table : {postfix::vmailboxMap, postfix::virtualMap})
            maptest::build(table, postfix::mapFilePath(table), "keep@other.test keep@other.test\n");
        free_session_mail_db_info();
        std::string document = kSession;
        // fmemopen reads from document's own buffer, so document must outlive the stream, and the
        // stream is closed before the function returns.
        FILE* input = fmemopen(document.data(), document.size(), "r");
        // An ASSERT here returns only from reset(); the failure is still recorded for the test.
        ASSERT_EQ(read_session_mail_db_info(input, false), 0);
        std::fclose(input);
    }

    void TearDown() override
    {
        free_session_mail_db_info();
        // With an empty root_, domainDir_ would be just the relative "mbox.test", so nothing is
        // removed.
        if (!root_.empty())
            fs::remove_all(domainDir_);
    }

    // The expected line lists below are in ascending key order.
    static Lines vmailbox() { return dump(postfix::vmailboxMap); }
    static Lines virtualMap() { return dump(postfix::virtualMap); }

    // createMailbox writes its quota debug line only with a quota.
    static void create(const std::string& box) { postfix::createMailbox(d, box); }

    // Records added through this editor do reach the tables, as the first test shows. Editors
    // built with (true, false) are only inspected through pendingRecords().
    static void addToMaps(const std::string& box)
    {
        MapEditor editor(true, true);
        postfix::addMailboxToMaps(editor, d, box);
    }

    fs::path root_, domainDir_;
};

TEST_F(MailboxMaps, AddMailboxWritesTheMailboxAndItsAddressesUnderEveryDomainAlias)
{
    // In the tables the keys come back lower-cased, while the value keeps "Info" as passed. The
    // Maildir path is lower-cased as well.
    addToMaps("Info");
    EXPECT_EQ(vmailbox(), (Lines{"info@mbox.test\tmbox.test/info/Maildir/", kKeep}));
    EXPECT_EQ(virtualMap(), (Lines{"info@b.mbox.test\tInfo@mbox.test", "info@c.mbox.test\tInfo@mbox.test",
                                   "info@mbox.test\tInfo@mbox.test", kKeep}));
    EXPECT_FALSE(fs::exists(domainDir_)) << "the maps alone make no directory";
}

// Pending records are compared as an ordered list per table: the domain itself comes first, then
// its aliases in session order.
TEST_F(MailboxMaps, AddMailboxPutsOneBatchPerTableInAliasOrder)
{
    struct Case {
        std::string domain;
        RecordList vmailbox, virtualRecords;
    } cases[] = {
        {d,
         {{"Info@mbox.test", "mbox.test/info/Maildir/"}},
         {{"Info@mbox.test", "Info@mbox.test"},
          {"Info@b.mbox.test", "Info@mbox.test"},
          {"Info@c.mbox.test", "Info@mbox.test"}}},
        // The session knows no aliases of this spelling of the domain; the
        // key keeps the caller's case, the Maildir path does not.
        {"Mbox.TEST", {{"Info@Mbox.TEST", "mbox.test/info/Maildir/"}}, {{"Info@Mbox.TEST", "Info@Mbox.TEST"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        MapEditor editor(true, false);
        postfix::addMailboxToMaps(editor, c.domain, "Info");
        const std::map<std::string, RecordList> expected = {{postfix::vmailboxMap, c.vmailbox},
                                                            {postfix::virtualMap, c.virtualRecords}};
        // The second case finds no session aliases for "Mbox.TEST", so virtual gets only the one
        // record.
        EXPECT_EQ(editor.pendingRecords(), expected);
    }
}

TEST_F(MailboxMaps, MailAliasMapsTheAliasUnderEveryDomainAliasOntoTheMailbox)
{
    MapEditor pending(true, false);
    postfix::addMailAliasToMaps(pending, d, "info", "sales");
    // An alias touches only virtual, one record per domain and domain alias, each pointing at the
    // mailbox address.
    EXPECT_EQ(pending.pendingRecords().at(postfix::virtualMap), (RecordList{{"sales@mbox.test", "info@mbox.test"},
                                                                            {"sales@b.mbox.test", "info@mbox.test"},
                                                                            {"sales@c.mbox.test", "info@mbox.test"}}));
    EXPECT_EQ(pending.pendingRecords().size(), 1u);

    postfix::addMailAlias(d, "info", "sales");
    EXPECT_EQ(virtualMap(), (Lines{kKeep, "sales@b.mbox.test\tinfo@mbox.test", "sales@c.mbox.test\tinfo@mbox.test",
                                   "sales@mbox.test\tinfo@mbox.test"}));
    EXPECT_EQ(vmailbox(), Lines{kKeep});
}

// popuser must exist on the host: it owns the mailbox directory and its .qmail file.
TEST_F(MailboxMaps, CreateMailboxLaysOutDirectoryDeliveryFileQuotaAndRecords)
{
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    struct Case {
        const char* name;
        std::function<void()> op;
        std::string debug;
        long quota;
    } cases[] = {
        // Without a quota the mail data's own one (3 KB) is written back.
        {"default quota", [] { postfix::createMailbox(d, "info"); }, "", 3072},
        {"quota", [] { postfix::createMailbox(d, "info", 5242880); },
         std::string(vantor::mail::maildir_msg::setQuotaDebug) + "5242880)\n", 5242880},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(domainDir_);
        // A quota debug line is expected on stderr only when a quota is passed.
        testing::internal::CaptureStderr();
        c.op();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.debug);

        const fs::path box = domainDir_ / "info";
        struct stat st;
        ASSERT_EQ(lstat(box.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
        EXPECT_EQ(st.st_uid, pop->pw_uid);
        ASSERT_EQ(lstat((box / ".qmail").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pop->pw_uid);
        EXPECT_EQ(testsupport::readFile(box / ".qmail"), "| true\n");
        // The attachments folder's own size is taken off the quota.
        ASSERT_EQ(lstat((box / "@attachments").c_str(), &st), 0);
        const std::string size = testsupport::readFile(box / "Maildir/maildirsize");
        // The first line of maildirsize is the quota minus the @attachments directory's size,
        // followed by "S,0C".
        EXPECT_EQ(size.substr(0, size.find('\n')), std::to_string(c.quota - st.st_size) + "S,0C");

        EXPECT_EQ(maptest::query(postfix::vmailboxMap, "info@mbox.test"), "mbox.test/info/Maildir/");
        EXPECT_EQ(maptest::query(postfix::virtualMap, "info@c.mbox.test"), "info@mbox.test");
    }
}

// Removing a mailbox deletes its own keys only. The mode then decides the directory's fate, and an
// unknown mode such as 7 leaves the directory just as keepMailboxDir does.
TEST_F(MailboxMaps, RemoveMailboxDeletesItsKeysAndTreatsTheDirectoryByMode)
{
    struct Case {
        int mode;
        bool dirLeft;
        bool movedAside;
    } cases[] = {
        {postfix::keepMailboxDir, true, false},
        {postfix::removeMailboxDir, false, false},
        {postfix::moveMailboxDirAside, false, true},
        {7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        reset();
        create("info");
        postfix::addMailAlias(d, "info", "sales");
        postfix::removeMailboxFromMaps(d, "info", c.mode);

        EXPECT_EQ(vmailbox(), Lines{kKeep});
        // Mail aliases are records of their own and stay.
        EXPECT_EQ(virtualMap(), (Lines{kKeep, "sales@b.mbox.test\tinfo@mbox.test", "sales@c.mbox.test\tinfo@mbox.test",
                                       "sales@mbox.test\tinfo@mbox.test"}));
        EXPECT_EQ(fs::exists(domainDir_ / "info/Maildir"), c.dirLeft);
        // Counts entries named "info" followed by the saved-aside marker, so exactly one must
        // exist after a move aside and none otherwise.
        int aside = 0;
        for (const auto& entry : fs::directory_iterator(domainDir_))
            aside += entry.path().filename().string().starts_with(std::string("info") +
                                                                  vantor::mail::maildir_msg::savedAside);
        EXPECT_EQ(aside, c.movedAside ? 1 : 0);
    }
}

// Only the mailbox's own address records leave virtual; its vmailbox record and its path stay.
TEST_F(MailboxMaps, RemoveMailboxFromVirtualLeavesTheMailboxRecord)
{
    addToMaps("info");
    postfix::removeMailboxFromVirtual(d, "info");
    EXPECT_EQ(virtualMap(), Lines{kKeep});
    EXPECT_EQ(vmailbox(), (Lines{"info@mbox.test\tmbox.test/info/Maildir/", kKeep}));
}

// Each refusal text is the prefix plus the offending name plus a closing quote. The checks after
// the loop show that not even a pending record was added.
TEST_F(MailboxMaps, BadNamesAreRefusedBeforeAnythingChanges)
{
    const std::string badDomain = vantor::mail::quota_msg::invalidDomain;
    const std::string badName = vantor::mail::quota_msg::invalidMailname;
    MapEditor pending(true, false);
    struct Case {
        std::function<void()> op;
        std::string refusal;
    } cases[] = {
        {[&] { postfix::addMailboxToMaps(pending, "", "info"); }, badDomain + "'"},
        {[&] { postfix::addMailboxToMaps(pending, d, ""); }, badName + "'"},
        {[&] { postfix::addMailboxToMaps(pending, d, "a b"); }, badName + "a b'"},
        {[&] { postfix::addMailboxToMaps(pending, "x y.test", "info"); }, badDomain + "x y.test'"},
        {[&] { postfix::addMailAliasToMaps(pending, d, "info", "x\ny"); }, badName + "x\ny'"},
        // what() ends at the NUL.
        {[&] { postfix::addMailAliasToMaps(pending, d, "info", std::string("ok\0x", 4)); }, badName + "ok"},
        {[] { postfix::removeMailboxFromMaps(d, "..", postfix::removeMailboxDir); }, badName + "..'"},
        {[] { postfix::removeMailboxFromVirtual(d + "/..", "info"); }, badDomain + d + "/..'"},
        {[] { postfix::createMailbox(d, "a/b"); }, badName + "a/b'"},
        {[] { postfix::renameMailnameInVirtual(d, "info", "x@y"); }, badName + "x@y'"},
        {[] { postfix::renameMailname(d, "info", ""); }, badName + "'"},
    };
    // The what() of the NUL case stops before the quote, so its expected text ends at "ok".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(thrownText(c.op), "invalid_argument: " + c.refusal);
    }
    EXPECT_TRUE(pending.pendingRecords().empty());
    EXPECT_EQ(vmailbox(), Lines{kKeep});
    EXPECT_EQ(virtualMap(), Lines{kKeep});
    EXPECT_FALSE(fs::exists(domainDir_));
}

// The child runs in private mounts where popuser is hidden from the passwd file, while the tables
// it changes are the real ones, read back here afterwards.
TEST_F(MailboxMaps, WithoutPopuserNothingChanges)
{
    addToMaps("info");
    const Lines vmailboxBefore = vmailbox(), virtualBefore = virtualMap();
    testsupport::ScratchDir scratch;
    const testsupport::ForkedRun run =
        testsupport::run_with_private_mounts([&] { return testsupport::hide_user("popuser", scratch.file("passwd")); },
                                             [] {
                                                 for (const auto& op : std::vector<std::function<void()>>{
                                                          [] { addToMaps("other"); },
                                                          [] { create("other"); },
                                                          [] { postfix::renameMailname(d, "info", "sales"); },
                                                      })
                                                     std::printf("%s\n", thrownText(op).c_str());
                                             });
    // Each operation prints one line through thrownText, and the look-up prints its own lines in
    // between.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The look-up reports on its own before each refusal.
    const std::string line = std::string("SystemError: ") + vantor::mail::maildir_msg::popuserNotFound + ": ";
    // Exactly three lines must carry the popuser refusal, one per operation, and no operation may
    // print "ok".
    int refusals = 0;
    std::istringstream out(run.out);
    for (std::string text; std::getline(out, text);) {
        EXPECT_NE(text, "ok");
        refusals += text.starts_with(line);
    }
    EXPECT_EQ(refusals, 3) << run.out;
    EXPECT_EQ(vmailbox(), vmailboxBefore);
    EXPECT_EQ(virtualMap(), virtualBefore);
    EXPECT_FALSE(fs::exists(domainDir_));
}

// The old name's domain-alias addresses are kept and now point at the new mailbox, while the old
// bare-domain address goes away. The mail alias "help" is retargeted to the new mailbox, and only
// the new name is left in vmailbox.
TEST_F(MailboxMaps, RenameMovesRecordsAndDirectoryKeepingKeysUnderDomainAliases)
{
    create("info");
    postfix::addMailAlias(d, "info", "help");
    // postmap keeps keys in lower case: a differently spelled name still finds them.
    EXPECT_EQ(thrownText([] { postfix::renameMailname(d, "Info", "Sales"); }), "ok");

    EXPECT_EQ(vmailbox(), (Lines{kKeep, "sales@mbox.test\tmbox.test/sales/Maildir/"}));
    EXPECT_EQ(virtualMap(), (Lines{"help@b.mbox.test\tsales@mbox.test", "help@c.mbox.test\tsales@mbox.test",
                                   "help@mbox.test\tsales@mbox.test", "info@b.mbox.test\tsales@mbox.test",
                                   "info@c.mbox.test\tsales@mbox.test", kKeep, "sales@mbox.test\tsales@mbox.test"}));
    EXPECT_TRUE(fs::is_directory(domainDir_ / "sales/Maildir"));
    EXPECT_FALSE(fs::exists(domainDir_ / "info"));
}

TEST_F(MailboxMaps, RenameInVirtualLeavesTheMailboxTableAndDirectory)
{
    create("info");
    // A differently cased old name still finds the records. vmailbox and the directory keep the
    // old name.
    postfix::renameMailnameInVirtual(d, "INFO", "sales");
    EXPECT_EQ(virtualMap(), (Lines{"info@b.mbox.test\tsales@mbox.test", "info@c.mbox.test\tsales@mbox.test", kKeep,
                                   "sales@mbox.test\tsales@mbox.test"}));
    EXPECT_EQ(vmailbox(), (Lines{"info@mbox.test\tmbox.test/info/Maildir/", kKeep}));
    EXPECT_TRUE(fs::exists(domainDir_ / "info"));
}

// A clash is found through a vmailbox record, an address already in virtual, an existing
// directory, or the same name in other case. The reported name is lower-cased ("info" for "INFO").
TEST_F(MailboxMaps, RenameOntoAnExistingMailboxIsRefusedBeforeAnythingChanges)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string newName, refusal;
    } cases[] = {
        {"mailbox record", [] { postfix::putMapRecord(postfix::vmailboxMap, "sales@mbox.test", "x/"); }, "sales",
         mailboxExistsText("sales")},
        {"address in use", [] { postfix::addMailAlias(d, "other", "sales"); }, "sales", mailboxExistsText("sales")},
        {"directory", [this] { fs::create_directory(domainDir_ / "sales"); }, "sales", mailboxExistsText("sales")},
        {"same name", [] {}, "INFO", mailboxExistsText("info")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        create("info");
        c.prepare();
        const Lines vmailboxBefore = vmailbox(), virtualBefore = virtualMap();
        // Each case starts from reset(), so one case's prepared clash cannot leak into the next.
        EXPECT_EQ(thrownText([&] { postfix::renameMailname(d, "info", c.newName); }), c.refusal);
        EXPECT_EQ(vmailbox(), vmailboxBefore);
        EXPECT_EQ(virtualMap(), virtualBefore);
        EXPECT_TRUE(fs::exists(domainDir_ / "info/Maildir"));
    }
}

// The rename steps that fail after the mailbox table was rewritten: every
// change made so far is undone and the step's own error comes out.
TEST_F(MailboxMaps, FailedRenameStepsRestoreBothMaps)
{
    // The first case fails the first dump of virtual during the rename. The second uses the real
    // postmap and has no directory, so the directory rename fails with ENOENT. In both cases both
    // maps must come back unchanged.
    testsupport::ScratchDir scratch;
    struct Case {
        const char* name;
        bool withDirectory;
        std::string script, result;
    } cases[] = {
        {"virtual rewrite fails", true, failNthDump(postfix::virtualMap, 1, scratch.file("virtual-1")),
         "PostfixError: postmap: fatal: injected\n"},
        {"directory rename fails", false, "exec \"$REAL_TOOL\" \"$@\"",
         "filesystem_error: " + std::generic_category().message(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.withDirectory)
            create("info");
        else
            addToMaps("info");
        const Lines vmailboxBefore = vmailbox(), virtualBefore = virtualMap();
        // Runs in a child with postmap replaced by the script. fputs adds no newline, so the
        // PostfixError text ends with the newline from postmap's stderr.
        const testsupport::ForkedRun run = testsupport::run_with_standin(maptest::postmap, c.script, [] {
            std::fputs(thrownText([] { postfix::renameMailname(d, "info", "sales"); }).c_str(), stdout);
        });
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.result);
        // Empty: postmap's failure text comes out only inside the exception.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(vmailbox(), vmailboxBefore);
        EXPECT_EQ(virtualMap(), virtualBefore);
        EXPECT_EQ(fs::exists(domainDir_ / "info/Maildir"), c.withDirectory);
        EXPECT_FALSE(fs::exists(domainDir_ / "sales"));
    }
}

// The second dump of the table is the restore's own, so that restore fails. The other table is
// still restored, and the error thrown is still the directory rename's ENOENT, not the restore
// failure.
TEST_F(MailboxMaps, FailedRestoreIsReportedAndTheOtherRestoreStillRuns)
{
    testsupport::ScratchDir scratch;
    const Lines renamedVmailbox = {kKeep, "sales@mbox.test\tmbox.test/sales/Maildir/"};
    const Lines renamedVirtual = {"info@b.mbox.test\tsales@mbox.test", "info@c.mbox.test\tsales@mbox.test", kKeep,
                                  "sales@mbox.test\tsales@mbox.test"};
    struct Case {
        const char *table, *mapName;
        bool vmailboxRestored, virtualRestored;
    } cases[] = {
        {postfix::virtualMap, postfix::msg::virtualMapName, true, false},
        {postfix::vmailboxMap, postfix::msg::vmailboxMapName, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapName);
        reset();
        addToMaps("info"); // no directory: its rename fails
        const Lines vmailboxBefore = vmailbox(), virtualBefore = virtualMap();
        const std::string script = failNthDump(c.table, 2, scratch.file(std::string("count-") + c.mapName));
        const testsupport::ForkedRun run = testsupport::run_with_standin(maptest::postmap, script, [] {
            std::fputs(thrownText([] { postfix::renameMailname(d, "info", "sales"); }).c_str(), stdout);
        });
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // The report reaches standard error at once and standard output at its flush.
        EXPECT_EQ(run.err, restoreFailed(c.mapName));
        // The report printed on stdout comes before the thrown text, and the same report appears
        // on stderr.
        EXPECT_EQ(run.out, restoreFailed(c.mapName) + "filesystem_error: " + std::generic_category().message(ENOENT));
        EXPECT_EQ(vmailbox(), c.vmailboxRestored ? vmailboxBefore : renamedVmailbox);
        EXPECT_EQ(virtualMap(), c.virtualRestored ? virtualBefore : renamedVirtual);
    }
}

} // namespace
