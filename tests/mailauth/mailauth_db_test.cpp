// passwd.db: users and domains stored, found, walked, renamed and removed
// through the library and read back with the sqlite3 tool; the key file;
// the database's creation with its owners; the SMTP server type from the
// ortix-server stand-in; and a busy database that gives up in bounded time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mailauth/mailauth.h"
#include "mailauth/mailauth_fixture.h"
#include "mailauth/mailauth_messages.h"
#include "runtime/cipher.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace fs = std::filesystem;
namespace msg = vantor::mailauth::msg;
using mailauth_test::MailAuthDb;
using mailauth_test::Recorder;
using mailauth_test::Seen;
using testsupport::formatText;
using testsupport::LogCapture;
using testsupport::LoggedMessage;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

TEST_F(MailAuthDb, CreatesTheSchemaAfresh)
{
    // The rows come back sorted by name alone, so indexes, tables and triggers interleave. The two
    // sqlite_autoindex entries come from UNIQUE or PRIMARY KEY constraints, and sqlite_sequence
    // exists because a table uses AUTOINCREMENT.
    EXPECT_EQ(sql("SELECT type, name FROM sqlite_master ORDER BY name"),
              "table|domains\nindex|domains_name\ntrigger|fkd_users_domains_id\ntrigger|fki_users_domains_id\n"
              "trigger|fku_users_domains_id\nindex|sqlite_autoindex_domains_1\nindex|sqlite_autoindex_users_1\n"
              "table|sqlite_sequence\ntable|users\nindex|users_dom_id\nindex|users_name\n");
    // The fixture's recreate call leaves the database readable and writable by its owner only.
    EXPECT_EQ(testsupport::attributes(db_).mode, 0600u);
    // A stored user gives the recreate below something to throw away, so the zero counts prove it
    // started afresh.
    ASSERT_EQ(mailauth_store_user("a", "example.test", "p", 0), 0);

    // A journal left by a writer that died is not rolled back into the new
    // database.
    writeFile(db_ + "-journal", std::string(4096, 'j'));
    // Recreating must delete the stale journal; if SQLite found it, it could roll its pages into
    // the new file.
    ASSERT_EQ(mailauth_recreate_db(), 0);
    EXPECT_FALSE(fs::exists(db_ + "-journal"));
    // Both tables are empty after recreating, not just the user that was stored.
    EXPECT_EQ(sql("SELECT count(*) FROM users; SELECT count(*) FROM domains"), "0\n0\n");
    // The triggers hold: no user without its domain.
    EXPECT_NE(testsupport::run({"/usr/bin/sqlite3", db_, "INSERT INTO users (dom_id, name) VALUES (7, 'x')"}).exitCode,
              0);
}

TEST_F(MailAuthDb, ThePasswordIsStoredEncryptedAndWalkedDecrypted)
{
    ASSERT_EQ(mailauth_set_password("Info", "Example.TEST", "s3cret", 0), 0);
    const std::string stored =
        sql("SELECT u.name, d.name, u.userPassword, u.cmusaslsecretPLAIN IS NULL, u.status "
            "FROM users u, domains d WHERE u.dom_id = d.id");
    // rfind(x, 0) == 0 is a prefix test. The mailbox and domain were given in mixed case and are
    // stored lower-cased.
    ASSERT_EQ(stored.rfind(std::string("info|example.test|") + PASSWORD_STORED_PREFIX, 0), 0u) << stored;
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    // The last five bytes hold the plain-secret column's IS NULL result (1) and the user status
    // (0).
    EXPECT_EQ(stored.substr(stored.size() - 5), "|1|0\n");
    // "info|example.test|" is 18 bytes (4 + 1 + 12 + 1), so this cuts out the stored password,
    // prefix included, and drops the trailing "|1|0\n".
    const std::string ciphertext = stored.substr(18, stored.size() - 18 - 5);

    // The record holds the stored form; walks and checks decrypt it.
    mailauth_record record{};
    // The look-up ignores the mailbox's case and returns 1 when found. It fills name and password
    // with heap strings that the caller frees.
    ASSERT_EQ(mailauth_get_user(&record, "INFO", "example.test"), 1);
    EXPECT_STREQ(record.name, "info");
    EXPECT_EQ(record.password, ciphertext);
    EXPECT_EQ(record.flags, 0);
    std::free(record.name);
    std::free(record.password);
    EXPECT_EQ(walk(), (std::vector<Seen>{{"info@example.test", "s3cret", 0}}));
    Recorder checked;
    // The check hands the callback the address exactly as given, not lower-cased, together with
    // the decrypted password.
    EXPECT_EQ(mailauth_check_user("Info@Example.Test", Recorder::callback, &checked), 1);
    EXPECT_EQ(checked.seen, (std::vector<Seen>{{"Info@Example.Test", "s3cret", 0}}));
}

TEST_F(MailAuthDb, FlagsChooseTheColumnAndTheStatuses)
{
    // Each case pairs the stored flags with what a walk reports: 0, 1, 2 and 4 for plain, already
    // encrypted, user disabled and domain disabled.
    const struct {
        const char* mailname;
        const char* domain;
        const char* password;
        int flags;
        Seen walked;
    } cases[] = {
        {"plain", "one.test", "pw1", 0, {"plain@one.test", "pw1", 0}},
        {"enc", "one.test", "$ENC$given", MAILAUTH_ENCRYPTED, {"enc@one.test", "$ENC$given", 1}},
        {"off", "one.test", "pw2", MAILAUTH_USER_DISABLED, {"off@one.test", "pw2", 2}},
        // A missing domain is created, disabled with flag 4.
        {"x", "two.test", "pw3", MAILAUTH_DOMAIN_DISABLED, {"x@two.test", "pw3", 4}},
    };
    std::vector<Seen> expected;
    for (const auto& c : cases) {
        // The domain "two.test" does not exist yet, so storing x creates it.
        ASSERT_EQ(mailauth_set_password(c.mailname, c.domain, c.password, c.flags), 0) << c.mailname;
        expected.push_back(c.walked);
    }
    // Ordered by domain name, then mailbox name.
    std::swap(expected[0], expected[1]);
    std::swap(expected[1], expected[2]);
    EXPECT_EQ(walk(), expected);
    // Only the domain created with the domain-disabled flag gets status 1; one.test was created by
    // a flag-0 store.
    EXPECT_EQ(sql("SELECT name, status FROM domains ORDER BY name"), "one.test|0\ntwo.test|1\n");

    mailauth_record record{};
    ASSERT_EQ(mailauth_get_user(&record, "enc", "one.test"), 1);
    // A password given already encrypted is kept as given, and its flag comes back in the record.
    EXPECT_STREQ(record.password, "$ENC$given");
    EXPECT_EQ(record.flags, MAILAUTH_ENCRYPTED);
    std::free(record.name);
    std::free(record.password);
    ASSERT_EQ(mailauth_get_user(&record, "x", "two.test"), 1);
    EXPECT_EQ(record.flags, MAILAUTH_DOMAIN_DISABLED);
    std::free(record.name);
    std::free(record.password);
    // A missing mailbox and a missing domain both give 0 rather than an error.
    EXPECT_EQ(mailauth_get_user(&record, "nobody", "one.test"), 0);
    EXPECT_EQ(mailauth_get_user(&record, "x", "none.test"), 0);

    // Domain names are matched whatever their case, and each call changes only its own domain's
    // status.
    ASSERT_EQ(mailauth_enable_domain("TWO.test"), 0);
    ASSERT_EQ(mailauth_disable_domain("one.test"), 0);
    EXPECT_EQ(sql("SELECT name, status FROM domains ORDER BY name"), "one.test|1\ntwo.test|0\n");
}

TEST_F(MailAuthDb, RenamesRemovalsAndTheDomainTrigger)
{
    ASSERT_EQ(mailauth_set_password("Old", "example.test", "pw", 0), 0);
    ASSERT_EQ(mailauth_set_password("keep", "example.test", "pw", 0), 0);
    // Both names are matched without regard to case, and the new name is stored lower-cased.
    ASSERT_EQ(mailauth_rename_user("OLD", "New", "Example.Test"), 0);
    EXPECT_EQ(sql("SELECT name FROM users ORDER BY name"), "keep\nnew\n");

    // Removing from a domain that is not there does nothing and creates
    // nothing; renaming there is refused.
    EXPECT_EQ(mailauth_remove_user("new", "absent.test"), 0);
    {
        LogCapture log;
        // Renaming in a domain that does not exist fails with -1 and logs at level 3.
        EXPECT_EQ(mailauth_rename_user("new", "newer", "absent.test"), -1);
        EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{3, formatText(msg::noSuchDomain, "absent.test")}}));
    }
    // Neither the removal nor the refused rename created absent.test.
    EXPECT_EQ(sql("SELECT name FROM domains"), "example.test\n");

    // An empty password removes the user instead of storing an empty one.
    ASSERT_EQ(mailauth_set_or_remove_user("NEW", "example.test", "", 0), 0);
    EXPECT_EQ(sql("SELECT name FROM users"), "keep\n");

    // Copying into other.test creates that domain.
    ASSERT_EQ(mailauth_copy_user("keep", "example.test", "copy", "other.test"), 0);
    // Copying a user that does not exist returns 0 and adds no row.
    EXPECT_EQ(mailauth_copy_user("nobody", "example.test", "copy2", "other.test"), 0);
    // One distinct stored password across keep and copy shows the copy carries keep's stored value
    // as it is.
    EXPECT_EQ(sql("SELECT count(DISTINCT userPassword) FROM users"), "1\n");
    ASSERT_EQ(mailauth_rename_domain("other.test", "Renamed.TEST"), 0);
    // Removing example.test takes keep with it, leaving copy as the only user.
    ASSERT_EQ(mailauth_remove_domain("example.test"), 0);
    EXPECT_EQ(sql("SELECT u.name, d.name FROM users u, domains d WHERE u.dom_id = d.id"), "copy|renamed.test\n");
    EXPECT_EQ(sql("SELECT count(*) FROM users"), "1\n");
}

TEST_F(MailAuthDb, AFailedDomainLookUpFailsTheRemovalAndCreatesNothing)
{
    ASSERT_EQ(mailauth_set_password("a", "example.test", "pw", 0), 0);
    // A domains table the look-up cannot read.
    sql("DROP TRIGGER fkd_users_domains_id; ALTER TABLE domains RENAME TO gone");
    LogCapture log;
    // A failed look-up is an error (-1), unlike a domain that is simply absent, which gives 0.
    EXPECT_EQ(mailauth_remove_user("a", "example.test"), -1);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0].level, 3);
    EXPECT_NE(log.messages()[0].text.find("no such table: domains"), std::string::npos) << log.messages()[0].text;
    // Only the renamed table exists afterwards, so the failed removal did not create domains
    // again.
    EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE name = 'domains'"), "");
}

TEST_F(MailAuthDb, WalksSkipRowsTheyCannotHandOn)
{
    ASSERT_EQ(mailauth_set_password("good", "example.test", "pw", 0), 0);
    ASSERT_EQ(mailauth_store_user("nopw", "example.test", nullptr, 0), 0);
    // A ciphertext that does not decrypt must not become the password.
    ASSERT_EQ(mailauth_store_user("broken", "example.test", "$AES-256-CBC:PKCS$AAAAAAAAAAAAAAAAAAAAAA==$AAAA", 0), 0);
    // A domain with a NULL name gives its user an address with nothing in it.
    sql("INSERT INTO domains (name) VALUES (NULL); "
        "INSERT INTO users (dom_id, name, userPassword) SELECT id, 'orphan', 'x' FROM domains WHERE name IS NULL");

    LogCapture log;
    EXPECT_EQ(walk(), (std::vector<Seen>{{"good@example.test", "pw", 0}}));
    // The messages follow the walk's order. SQLite sorts the NULL domain first, then broken, good
    // and nopw come by name within example.test. good is the only row handed on.
    std::vector<LoggedMessage> expected = {
        {4, msg::emptyAddress},
        {3, formatText(msg::cryptFailed, msg::decrypt, "broken@example.test", "", "")},
        {4, formatText(msg::undecryptable, "broken@example.test")},
        {6, formatText(msg::emptyPasswords, "nopw@example.test")},
    };
    EXPECT_EQ(log.messages(), expected);

    Recorder checked;
    // Users the walk skips are refused by the check too, with -1 and no callback.
    EXPECT_EQ(mailauth_check_user("broken@example.test", Recorder::callback, &checked), -1);
    EXPECT_EQ(mailauth_check_user("nopw@example.test", Recorder::callback, &checked), -1);
    EXPECT_TRUE(checked.seen.empty());
    mailauth_record record{};
    // A user stored without a password is not found by the look-up.
    EXPECT_EQ(mailauth_get_user(&record, "nopw", "example.test"), 0);
}

TEST_F(MailAuthDb, WalkResultsAndCheckedAddresses)
{
    Recorder none;
    // A walk over an empty database returns 1 without calling back.
    EXPECT_EQ(mailauth_for_each_user(Recorder::callback, &none), 1);
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(mailauth_set_password(name, "example.test", "pw", 0), 0);
    ASSERT_EQ(mailauth_set_password("a", "other.test", "pw2", 0), 0);

    Recorder first;
    first.stopAfter = 1;
    // The callback returns 0 after the first user, which stops the walk, and the walk then returns
    // 0.
    EXPECT_EQ(mailauth_for_each_user(Recorder::callback, &first), 0);
    EXPECT_EQ(first.seen.size(), 1u);
    Recorder named;
    EXPECT_EQ(mailauth_for_each_user_named("A", Recorder::callback, &named), 1);
    EXPECT_EQ(named.seen.size(), 2u);

    // An address with no '@', an empty mailbox or an empty domain is logged as invalid at level 3
    // and fails with -1.
    for (const char* address : {"example.test", "@example.test", "a@"}) {
        LogCapture log;
        EXPECT_EQ(mailauth_check_user(address, Recorder::callback, &named), -1);
        EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{3, formatText(msg::invalidAddress, address)}}));
    }
    LogCapture log;
    // An unknown user is no error: the result is 1, with a level-6 notice.
    EXPECT_EQ(mailauth_check_user("z@example.test", Recorder::callback, &named), 1);
    EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{6, formatText(msg::noSuchUser, "z@example.test")}}));
}

TEST_F(MailAuthDb, TheKeyIsANewPrivateFileOfThirtyTwoBytes)
{
    const std::string first = readFile(key_);
    // The fixture's recreate call wrote this key.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(testsupport::attributes(key_).mode, 0600u);

    // A link planted in the key's place is replaced, its target untouched.
    writeFile(scratch_.file("target"), "keep");
    fs::remove(key_);
    fs::create_symlink(scratch_.file("target"), key_);
    ASSERT_EQ(mailauth_recreate_key(), 0);
    // The link is replaced by a regular file rather than followed.
    EXPECT_FALSE(fs::is_symlink(key_));
    EXPECT_EQ(readFile(scratch_.file("target")), "keep");
    EXPECT_EQ(readFile(key_).size(), 32u);
    // The new key comes out different from the first, so each recreate writes fresh bytes.
    EXPECT_NE(readFile(key_), first);

    // The key path sits in the database's folder, with the file name's dot turned into '_' and
    // "_key" added.
    char* path = mailauth_key_path_for("/some/dir/passwd.db");
    EXPECT_STREQ(path, "/some/dir/passwd_db_key");
    std::free(path);
}

TEST_F(MailAuthDb, ABusyDatabaseFailsInBoundedTime)
{
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
    // The exclusive transaction keeps every other connection from writing until it is rolled back.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // The store waits on the lock for the busy limit and then fails with -1.
    EXPECT_EQ(mailauth_store_user("a", "example.test", "pw", MAILAUTH_ENCRYPTED), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // SQLite's busy timer and this clock disagree by fractions of a
    // millisecond: the floor only shows that it waited instead of failing at
    // once, the ceiling that it gave up in bounded time. SQLite counts the
    // sleeps it asked for, which a loaded machine stretches: the ceiling
    // leaves room for that and still tells a bound from none.
    EXPECT_GE(elapsed, std::chrono::milliseconds(MAILAUTH_BUSY_LIMIT_MS / 2));
    EXPECT_LT(elapsed, std::chrono::milliseconds(MAILAUTH_BUSY_LIMIT_MS + 60000));
    ASSERT_FALSE(log.messages().empty());
    EXPECT_NE(log.messages()[0].text.find("database is locked"), std::string::npos) << log.messages()[0].text;
    // Once the lock is released, the same store succeeds, so the failure left nothing behind.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(mailauth_store_user("a", "example.test", "pw", MAILAUTH_ENCRYPTED), 0);
}

// A link planted in the database's place is refused by read-only,
// read-write and creating connections alike: the file it points to is
// neither read, written nor made.
TEST_F(MailAuthDb, ALinkInTheDatabasesPlaceIsRefused)
{
    ASSERT_EQ(mailauth_store_user("a", "example.test", "pw", 0), 0);
    const std::string real = db_ + ".real";
    fs::rename(db_, real);
    fs::create_symlink(real, db_);
    // Gives the first logged text, or an empty string when nothing was logged.
    const auto firstReport = [](const LogCapture& log) {
        return log.messages().empty() ? std::string() : log.messages().front().text;
    };
    mailauth_record record{};
    {
        LogCapture log;
        EXPECT_EQ(mailauth_get_user(&record, "a", "example.test"), -1);
        // The look-up opens read-only, and its report says so.
        EXPECT_EQ(firstReport(log).rfind("Unable to open database(readonly) " + db_ + ": ", 0), 0u) << firstReport(log);
    }
    LogCapture log;
    EXPECT_EQ(mailauth_store_user("b", "example.test", "pw", 0), -1);
    // The read-write open is refused the same way, and the real file still holds only a.
    EXPECT_EQ(firstReport(log).rfind("Unable to open database " + db_ + ": ", 0), 0u) << firstReport(log);
    EXPECT_EQ(testsupport::run({"/usr/bin/sqlite3", real, "SELECT name FROM users"}).out, "a\n");

    // Now the link points at nothing, so a creating open would make the file at its target.
    fs::remove(db_);
    fs::remove(real);
    fs::create_symlink(real, db_);
    EXPECT_EQ(mailauth_store_user("b", "example.test", "pw", 0), -1);
    EXPECT_FALSE(fs::exists(real));
}

// ---- creation at the fixed paths, and the server type ----

class MailAuthInit : public ::testing::Test {
protected:
    // The tests run mailauth_init against fixed system paths and edit /etc/group, so they need the
    // sandbox. The group file is saved for TearDown.
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        groups_ = readFile("/etc/group");
    }
    void TearDown() override
    {
        // groups_ stays empty when SetUp skipped, so nothing is written back.
        if (!groups_.empty())
            writeFile("/etc/group", groups_);
        mailauth_select_layout(MAILAUTH_LAYOUT_QMAIL);
    }

    std::string groups_;
};

TEST_F(MailAuthInit, QmailLayoutBelongsToRootAndNofiles)
{
    // Without a nofiles group, everything belongs to group 0.
    ASSERT_EQ(getgrnam("nofiles"), nullptr);
    ASSERT_EQ(mailauth_init(MAILAUTH_LAYOUT_QMAIL), 0);
    using A = testsupport::Attributes;
    EXPECT_EQ(testsupport::attributes(MAILAUTH_QMAIL_DB), (A{0, 0, 0640}));
    EXPECT_EQ(testsupport::attributes("/var/lib/vantor/mail/auth"), (A{0, 0, 0750}));
    EXPECT_EQ(testsupport::attributes(MAILAUTH_QMAIL_KEY), (A{0, 0, 0440}));

    // Once the group exists with gid 2799, a second init gives the existing database, folder and
    // key that group.
    writeFile("/etc/group", groups_ + "nofiles:x:2799:\n");
    ASSERT_EQ(mailauth_init(MAILAUTH_LAYOUT_QMAIL), 0);
    EXPECT_EQ(testsupport::attributes(MAILAUTH_QMAIL_DB), (A{0, 2799, 0640}));
    EXPECT_EQ(testsupport::attributes("/var/lib/vantor/mail/auth"), (A{0, 2799, 0750}));
    EXPECT_EQ(testsupport::attributes(MAILAUTH_QMAIL_KEY), (A{0, 2799, 0440}));
    EXPECT_EQ(mailauth_set_password("a", "example.test", "pw", 0), 0);
}

TEST_F(MailAuthInit, PostfixLayoutLeavesTheSharedMapFolderAlone)
{
    const struct passwd* postfix = getpwnam("postfix");
    if (!postfix)
        GTEST_SKIP() << "no postfix user";
    const uid_t uid = postfix->pw_uid;
    // The shared map folder's owner, group and mode must come out unchanged from init.
    const testsupport::Attributes shared = testsupport::attributes(MAILAUTH_SHARED_MAP_DIR);
    ASSERT_EQ(mailauth_init(MAILAUTH_LAYOUT_POSTFIX), 0);
    EXPECT_STREQ(mailauth_db_path(), MAILAUTH_POSTFIX_DB);
    EXPECT_EQ(testsupport::attributes(MAILAUTH_SHARED_MAP_DIR), shared);
    // The database belongs to the postfix user and group 0 with mode 0460; the key is 0440.
    EXPECT_EQ(testsupport::attributes(MAILAUTH_POSTFIX_DB), (testsupport::Attributes{uid, 0, 0460}));
    EXPECT_EQ(testsupport::attributes(MAILAUTH_POSTFIX_KEY), (testsupport::Attributes{uid, 0, 0440}));
}

TEST_F(MailAuthInit, ServerTypeFromTheFeatureList)
{
    const std::string tool = "/opt/vnt/admin/sbin/ortix-server";
    writeFile(tool, "#!/bin/sh\nexec '" + testsupport::standinPath("ortix-server") + "' '" +
                        testsupport::sandboxFile("") + "' \"$@\"\n");
    chmod(tool.c_str(), 0755);
    const std::string key = "$features['SMTP_Server']";
    const struct {
        std::string output;
        int type;
        std::vector<LoggedMessage> logged;
    } cases[] = {
        {"$features['Other'] = 'x';\n" + key + " = 'Postfix';\n", 1, {}},
        {key + " = \"QMAIL\";\n", 0, {}},
        {key + " = 'exim';\n" + key + " = 'postfix';\n", 1, {{6, "Unknown server style \"exim\", skipped"}}},
        {key + " = postfix;\n",
         -1,
         {{6, formatText(msg::unparseable, (key + " = postfix;").c_str())}, {6, msg::serverUndetermined}}},
        {"", -1, {{6, msg::serverUndetermined}}},
    };
    for (const auto& c : cases) {
        // The call log and the canned output are reset for each case.
        writeFile(testsupport::sandboxFile("calls.log"), "");
        writeFile(testsupport::sandboxFile("ortix-server.out"), c.output);
        LogCapture log;
        EXPECT_EQ(mailauth_smtp_server_type(), c.type) << c.output;
        EXPECT_EQ(log.messages(), c.logged) << c.output;
        // Each case runs the tool exactly once, with --features.
        EXPECT_EQ(testsupport::standinCalls(), (std::vector<std::vector<std::string>>{{"ortix-server", "--features"}}));
    }
    // Without the tool, the type cannot be determined and the call gives -1.
    fs::remove(tool);
    LogCapture log;
    EXPECT_EQ(mailauth_smtp_server_type(), -1);
}

} // namespace
