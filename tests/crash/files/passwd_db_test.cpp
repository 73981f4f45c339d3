// passwd.db and its key file, killed while a password is stored or while the
// pair is made: the database then opens for the readers, holds the old or
// the new record set, the key decrypts every password in it, and the same
// call run again completes the change.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crash/files/crash_files.h"
#include "mailauth/mailauth.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using crashfiles::contentOf;
using crashfiles::shown;

// The database's folder; restore() deletes and recreates it whole, so anything a killed writer
// left beside the database or key goes with it.
const std::string kAuthDir = fs::path(MAILAUTH_QMAIL_DB).parent_path();

// Adds a user that is not among the three stored below, so the run inserts a record rather than
// replacing one.
const int storeNewDriver = crashfiles::drive("passwd-store-new", [] {
    return mailauth_set_password("carol", "new.example", "carol's new password", 0) == 0 ? 0 : 1;
});
// Replaces the password of a user already stored.
const int changeDriver = crashfiles::drive("passwd-change", [] {
    return mailauth_set_password("alice", "one.example", "alice's second password", 0) == 0 ? 0 : 1;
});
const int initDriver =
    crashfiles::drive("passwd-init", [] { return mailauth_init(MAILAUTH_LAYOUT_QMAIL) == 0 ? 0 : 1; });

int collect(const char* address, const char* password, int flags, void* data)
{
    static_cast<std::set<std::string>*>(data)->insert(std::string(address) + " " + password + " " +
                                                      std::to_string(flags));
    return 1;
}

// What the readers of the database get: every user with its decrypted
// password, and the domains; "<unreadable>" when a reader fails.
std::string recordSet()
{
    // A set sorts the lines and drops repeats, so two reads that meet the same records in a
    // different order give the same text.
    std::set<std::string> users;
    if (mailauth_for_each_user(collect, &users) < 0)
        return "<unreadable>";
    std::string text;
    for (const std::string& user : users)
        text += user + "\n";
    sqlite3* db = nullptr;
    // Domains are read straight from the file through SQLite. The handle is closed even when the
    // open fails, because sqlite3_open_v2 can return one alongside an error.
    if (sqlite3_open_v2(MAILAUTH_QMAIL_DB, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "<unopenable>";
    }
    // Appends one "domain <name>" line per row; a NULL name gives "domain " with nothing after it.
    auto row = [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += std::string("domain ") + (values[0] ? values[0] : "") + "\n";
        return 0;
    };
    if (sqlite3_exec(db, "SELECT name FROM domains ORDER BY name", row, &text, nullptr) != SQLITE_OK)
        text = "<unreadable domains>";
    sqlite3_close(db);
    return text;
}

// SQLite's own check of the file, read-write as a writer opens it.
std::string integrity()
{
    // Stays "<unopenable>" when the open fails. A sound file yields the single row "ok"; otherwise
    // the rows are joined with no separator and never equal "ok".
    sqlite3* db = nullptr;
    std::string result = "<unopenable>";
    if (sqlite3_open_v2(MAILAUTH_QMAIL_DB, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        result.clear();
        auto row = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        };
        if (sqlite3_exec(db, "PRAGMA integrity_check", row, &result, nullptr) != SQLITE_OK)
            result = "<failed>";
    }
    sqlite3_close(db);
    return result;
}

// The bytes of the database and the key, each empty when that file was absent.
struct Saved {
    std::optional<std::string> db;
    std::optional<std::string> key;
};

// Puts the folder back to exactly the saved state, with the database at mode 0640 and the key at
// 0440; an empty Saved leaves the folder empty.
void restore(const Saved& saved)
{
    fs::remove_all(kAuthDir);
    fs::create_directories(kAuthDir);
    if (saved.db) {
        testsupport::writeFile(MAILAUTH_QMAIL_DB, *saved.db);
        chmod(MAILAUTH_QMAIL_DB, 0640);
    }
    if (saved.key) {
        testsupport::writeFile(MAILAUTH_QMAIL_KEY, *saved.key);
        chmod(MAILAUTH_QMAIL_KEY, 0440);
    }
}

class PasswdDbCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        // Selects the qmail layout before anything runs, then starts each test with no database
        // and no key.
        mailauth_select_layout(MAILAUTH_LAYOUT_QMAIL);
        fs::remove_all(kAuthDir);
    }
    void TearDown() override { fs::remove_all(kAuthDir); }
};

TEST_F(PasswdDbCrash, AKilledStoreLeavesTheOldOrTheNewRecordsAllDecryptable)
{
    ASSERT_EQ(mailauth_init(MAILAUTH_LAYOUT_QMAIL), 0);
    ASSERT_EQ(mailauth_set_password("alice", "one.example", "alice's password", 0), 0);
    ASSERT_EQ(mailauth_set_password("bob", "one.example", "bob's password", 0), 0);
    ASSERT_EQ(mailauth_set_password("dave", "two.example", "dave's password", MAILAUTH_USER_DISABLED), 0);
    // The old state both drivers start from: three users in two domains, dave stored with
    // MAILAUTH_USER_DISABLED so his flags differ in the record set.
    const Saved old{contentOf(MAILAUTH_QMAIL_DB), contentOf(MAILAUTH_QMAIL_KEY)};
    const std::string before = recordSet();
    ASSERT_NE(before.find("bob@one.example bob's password 0\n"), std::string::npos) << before;

    for (const char* driver : {"passwd-store-new", "passwd-change"}) {
        SCOPED_TRACE(driver);
        const crash::Command command = crashfiles::driverCommand(driver);
        restore(old);
        const crash::Outcome whole = crash::run(command);
        ASSERT_EQ(whole.status, 0) << whole.output;
        const std::string after = recordSet();
        // A run that left the record set as it was would make every later comparison pass
        // trivially.
        ASSERT_NE(after, before);

        // Each call around the first write to the database is a kill point,
        // and a few spread over the rest.
        const std::vector<long> points = crashfiles::merged(
            crashfiles::driverPoints(whole, 5), crashfiles::aroundFirstChange(
                                                    command, 1, whole.syscalls, [&old] { restore(old); },
                                                    [&old] { return contentOf(MAILAUTH_QMAIL_DB) != old.db; }));
        for (long at : points) {
            restore(old);
            crash::runKilledAt(command, at);
            // Storing a password must not touch the key at any kill point.
            EXPECT_EQ(contentOf(MAILAUTH_QMAIL_KEY), old.key) << "kill at " << at;
            const std::string left = recordSet();
            // The record set must be the old one or the whole new one, and SQLite's own check must
            // still pass on the file.
            EXPECT_TRUE(left == before || left == after) << "kill at " << at << ":\n" << left;
            EXPECT_EQ(integrity(), "ok") << "kill at " << at;

            // The same call run again must reach the same new record set as the uninterrupted run.
            const crash::Outcome again = crash::run(command);
            EXPECT_EQ(again.status, 0) << "kill at " << at << ": " << again.output;
            EXPECT_EQ(recordSet(), after) << "kill at " << at;
        }
    }
}

TEST_F(PasswdDbCrash, AKilledSetUpLeavesNoKeyOrAWholeOneAndTheNextSetUpCompletes)
{
    const crash::Command command = crashfiles::driverCommand("passwd-init");
    const crash::Outcome whole = crash::run(command);
    ASSERT_EQ(whole.status, 0) << whole.output;
    const std::optional<std::string> madeKey = contentOf(MAILAUTH_QMAIL_KEY);
    ASSERT_TRUE(madeKey);
    // The length of a whole key, taken from an uninterrupted set-up; a shorter key left by a kill
    // would show up against it.
    const size_t keyLength = madeKey->size();
    // A new database holds no users and no domains, so the record set is the empty string.
    ASSERT_EQ(recordSet(), "");

    // The key takes a handful of calls among SQLite's many: each of them is
    // a kill point, and a few spread over the rest.
    const std::vector<long> points = crashfiles::merged(
        crashfiles::driverPoints(whole, 5),
        crashfiles::aroundFirstChange(
            command, 1, whole.syscalls, [] { restore({}); }, [] { return contentOf(MAILAUTH_QMAIL_KEY).has_value(); }));
    for (long at : points) {
        restore({});
        crash::runKilledAt(command, at);
        const std::optional<std::string> key = contentOf(MAILAUTH_QMAIL_KEY);
        // The key must be either absent or whole; one cut short at any length fails this check.
        EXPECT_TRUE(!key || key->size() == keyLength) << "kill at " << at << ": a key of " << shown(key);
        // A kill before the database exists leaves nothing to check.
        if (contentOf(MAILAUTH_QMAIL_DB)) {
            EXPECT_EQ(integrity(), "ok") << "kill at " << at;
        }

        const crash::Outcome again = crash::run(command);
        EXPECT_EQ(again.status, 0) << "kill at " << at << ": " << again.output;
        // An ASSERT because the lines below need a key; a missing key reads as size 0 and fails
        // here.
        ASSERT_EQ(contentOf(MAILAUTH_QMAIL_KEY).value_or("").size(), keyLength) << "kill at " << at;
        EXPECT_EQ(mailauth_set_password("erin", "three.example", "erin's password", 0), 0) << "kill at " << at;
        // The key left behind must decrypt a newly stored password, and erin with her domain must
        // be the only records.
        EXPECT_EQ(recordSet(), "erin@three.example erin's password 0\ndomain three.example\n") << "kill at " << at;
    }
}

} // namespace
