// quelby end to end in the sandbox: the installed program against a private
// MariaDB server holding the panel tables, the real postconf and postmap,
// and the stand-in of the panel's service script. What counts is what
// Postfix reads back: myhostname through postconf, the virtual table
// through postmap -s.
#include "dbxx/mariadb_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "quelby/quelby_messages.h"
#include "runtime/lock_file.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/held_service_script.h"
#include "support/postfix_files.h"
#include "support/run.h"
#include "support/tool_standin.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

const char* const kProgram = "/opt/vnt/admin/sbin/quelby";
const char* const kMainCf = "/etc/postfix/main.cf";
const char* const kVirtual = "/var/spool/postfix/vantor/virtual";
// The whole standard error of every refused argument list in UsageErrorsChangeNothing, and nothing
// else may be written.
const char* const kUsage = "Usage: quelby <hostname>\n";
// Where a run notes the names it writes until it has finished.
const char* const kWrittenNames = "/var/lib/vantor/quelby-names";

const Calls kTryRestart = {{"vantorrc", "postfix", "try-restart"}};

using testsupport::kAgingPostconf;

// The admin aliases of a name as quelby writes them (panel.ini has none
// configured in the sandbox, so the built-in list).
Lines adminAliases(const std::string& domain)
{
    // Six records, one for each built-in admin name at domain, each pointing at the same name on
    // localhost.localdomain.
    Lines lines;
    for (const char* name : {"anonymous", "drweb", "kluser", "mailer-daemon", "postmaster", "root"})
        lines.push_back(std::string(name) + "@" + domain + " " + name + "@localhost.localdomain");
    return lines;
}

Lines sorted(Lines lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Concatenation, so expected tables can be written as sums of record lists, such as
// kSeedWithoutOld + aliasDomain(name).
Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sorted, each record once: a table holds a key once.
Lines merged(Lines lines)
{
    // std::unique only drops equal lines that are adjacent, so the list is sorted first.
    lines = sorted(std::move(lines));
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

bool exists(const char* path)
{
    // lstat rather than stat, so a link, a fifo or a folder left at the path counts as existing
    // even when a link points nowhere.
    struct stat st;
    return lstat(path, &st) == 0;
}

std::string lockFileOf(const std::string& path)
{
    // The path comes back in a malloc'd buffer that the caller owns; it is copied into a string
    // before being freed with std::free.
    char* raw = lock_file_path(path.c_str());
    std::string result = raw;
    std::free(raw);
    return result;
}

class Quelby : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        // The base fixture starts the database server and may skip or fail the test. In that case
        // nothing else is set up, savedMain_ stays empty, and TearDown leaves main.cf alone.
        dbtest::DatabaseTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        savedMain_ = testsupport::readFile(kMainCf);
        // An empty savedMain_ is what tells TearDown there is nothing to restore, so a main.cf
        // that reads back empty stops the test here.
        ASSERT_FALSE(savedMain_.empty());
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
        // The panel's mail domain for local delivery, with two mailboxes.
        sql("INSERT INTO domains (id, name) VALUES (1, 'localhost.localdomain'), (2, 'hosted.example');"
            "INSERT INTO domain_aliases (name, dom_id) VALUES ('alias.example', 2);"
            "INSERT INTO mail (id, mail_name, dom_id) VALUES (1, 'info', 1), (2, 'sales', 1), (3, 'info', 2);"
            "INSERT INTO mail_aliases (alias, mn_id) VALUES ('contact', 1), ('hello', 1), ('other', 3);");
        // Every test starts with main.cf's explicit myhostname set to old.example and the virtual
        // map built from kSeed.
        setHostname("old.example");
        seedVirtual(kSeed);
    }
    void TearDown() override
    {
        // The names file is removed after every test, so a file a test planted or a run left
        // behind cannot reach the next test.
        std::remove(kWrittenNames);
        if (savedMain_.empty())
            return;
        testsupport::restoreFile(kMainCf, savedMain_);
    }

    // Records of the old name, of a hosted domain and of the local domain.
    const Lines kSeed = {"old.example 1",
                         "postmaster@old.example postmaster@localhost.localdomain",
                         "@old.example catchall@localhost.localdomain",
                         "boss@hosted.example info@old.example, info@hosted.example",
                         "hosted.example 1",
                         "_vantor_bounce_x@localhost.localdomain x@localhost.localdomain"};

    static void setHostname(const std::string& name)
    {
        // postconf -e writes the parameter into main.cf; a non-zero exit fails the calling test
        // with postconf's standard error.
        const testsupport::RunResult r = testsupport::run({"/usr/sbin/postconf", "-e", "myhostname=" + name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        testsupport::ageFile();
    }
    static void unsetHostname()
    {
        // postconf -X removes the parameter from main.cf, so Postfix falls back to its built-in
        // default for myhostname.
        const testsupport::RunResult r = testsupport::run({"/usr/sbin/postconf", "-X", "myhostname"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        testsupport::ageFile();
    }
    // The explicit myhostname as Postfix reads it, "" when unset.
    static std::string hostname()
    {
        // -n shows only parameters set in main.cf and -h shows just the value, so an unset
        // myhostname prints nothing and the function returns "".
        std::string out = testsupport::run({"/usr/sbin/postconf", "-n", "-h", "myhostname"}).out;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Only the built .db is kept: the source text is removed after postmap, so the program has to
    // work from the indexed map alone.
    static void seedVirtual(const Lines& records)
    {
        std::string text;
        for (const std::string& record : records)
            text += record + "\n";
        testsupport::writeFile(kVirtual, text);
        const testsupport::RunResult r = testsupport::run({"/usr/sbin/postmap", std::string("hash:") + kVirtual});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::remove(kVirtual);
    }
    // Every record of the virtual table, sorted, "key value".
    static Lines virtualTable()
    {
        const testsupport::RunResult r = testsupport::run({"/usr/sbin/postmap", "-s", std::string("hash:") + kVirtual});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Lines lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            // A dump line holds the key, white space and the value, and is rewritten with one
            // space between them: "hosted.example\t1" becomes "hosted.example 1", the form the
            // expected lists use.
            const size_t blank = line.find_first_of(" \t");
            const size_t value = line.find_first_not_of(" \t", blank);
            lines.push_back(line.substr(0, blank) + " " + line.substr(value));
        }
        // Sorting makes the comparisons independent of the order in which postmap -s lists the
        // records.
        return sorted(lines);
    }
    // The installed program, with main.cf aged after each postconf run.
    static testsupport::RunResult quelby(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        const testsupport::ForkedRun child = testsupport::run_with_standin("/usr/sbin/postconf", kAgingPostconf, [&] {
            const testsupport::RunResult r = testsupport::run(argv);
            std::fwrite(r.out.data(), 1, r.out.size(), stdout);
            std::fwrite(r.err.data(), 1, r.err.size(), stderr);
            std::fflush(stdout);
            std::fflush(stderr);
            // _exit cannot carry a negative value, so a negative run status comes back as 99,
            // which is never an expected status.
            _exit(r.exitCode < 0 ? 99 : r.exitCode);
        });
        testsupport::RunResult result;
        result.exitCode = child.exit_code;
        result.out = child.out;
        result.err = child.err;
        return result;
    }

    // quelby for each name, all at once under one stand-in; their exit
    // statuses in order, their standard error in errors.
    static std::vector<int> quelbyAtOnce(const Lines& names, std::string& errors)
    {
        const testsupport::ForkedRun child = testsupport::run_with_standin("/usr/sbin/postconf", kAgingPostconf, [&] {
            std::vector<std::future<testsupport::RunResult>> runs;
            for (const std::string& name : names)
                runs.push_back(std::async(std::launch::async, [name] { return testsupport::run({kProgram, name}); }));
            for (std::future<testsupport::RunResult>& run : runs) {
                const testsupport::RunResult r = run.get();
                std::printf("%d\n", r.exitCode);
                std::fwrite(r.err.data(), 1, r.err.size(), stderr);
            }
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
        });
        errors = child.err;
        std::vector<int> statuses;
        std::istringstream in(child.out);
        for (int status; in >> status;)
            statuses.push_back(status);
        return statuses;
    }

    // The new name as an alias domain of localhost.localdomain.
    static Lines aliasDomain(const std::string& name)
    {
        // The name itself ("name 1") and, from the database, each mailbox of localhost.localdomain
        // (info, sales) and each alias of them (contact and hello, both aliases of info), with
        // every address pointing at localhost.localdomain. The "other" alias belongs to
        // hosted.example's mailbox, so it is not written.
        return adminAliases(name) + Lines{name + " 1", "contact@" + name + " info@localhost.localdomain",
                                          "hello@" + name + " info@localhost.localdomain",
                                          "info@" + name + " info@localhost.localdomain",
                                          "sales@" + name + " sales@localhost.localdomain"};
    }
    // The seed without the old name's records and elements.
    const Lines kSeedWithoutOld = {"boss@hosted.example info@hosted.example", "hosted.example 1",
                                   "_vantor_bounce_x@localhost.localdomain x@localhost.localdomain"};

    // main.cf as it stood before the test, put back by TearDown; empty when SetUp stopped early.
    std::string savedMain_;
};

TEST_F(Quelby, AFullRunMovesTheHostNameInMainCfAndTheVirtualTable)
{
    const testsupport::RunResult r = quelby({"new.example"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hostname(), "new.example");
    // The old name's records and its element in boss's value are gone, the new alias domain is
    // added, and the other seed records are kept.
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
    EXPECT_EQ(testsupport::standinCalls(), kTryRestart);
}

TEST_F(Quelby, TheNameIsUsedAsGiven)
{
    const testsupport::RunResult r = quelby({"Mail.New.Example"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // main.cf keeps the case the caller gave.
    EXPECT_EQ(hostname(), "Mail.New.Example");
    // postmap folds the keys of a hash table, values stay as written.
    EXPECT_EQ(virtualTable(),
              sorted(kSeedWithoutOld + Lines{
                                           "anonymous@mail.new.example anonymous@localhost.localdomain",
                                           "contact@mail.new.example info@localhost.localdomain",
                                           "drweb@mail.new.example drweb@localhost.localdomain",
                                           "hello@mail.new.example info@localhost.localdomain",
                                           "info@mail.new.example info@localhost.localdomain",
                                           "kluser@mail.new.example kluser@localhost.localdomain",
                                           "mail.new.example 1",
                                           "mailer-daemon@mail.new.example mailer-daemon@localhost.localdomain",
                                           "postmaster@mail.new.example postmaster@localhost.localdomain",
                                           "root@mail.new.example root@localhost.localdomain",
                                           "sales@mail.new.example sales@localhost.localdomain",
                                       }));
}

TEST_F(Quelby, UsageErrorsChangeNothing)
{
    // Each argument list must exit 1 with the usage text and nothing more. The lists cover no
    // name, two names, an empty name, names that would be read as several records or as a
    // variable, names that look like an option, and names too long for DNS (256 bytes overall, a
    // 64-byte label).
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.example", "b.example"},
        {""},
        // Names that would corrupt or redirect virtual records.
        {"two words.example"},
        {"user@new.example"},
        {"$mydomain"},
        {"new.example\nroot@x.example y"},
        {"-e"},
        {"new.example,other.example"},
        {std::string(256, 'a')},
        // Names Postfix refuses as myhostname: all-numeric ones, and those
        // whose mydomain (what follows the first dot) would be all-numeric.
        {"192.0.2.1"},
        {"12345"},
        {"1.2"},
        {"mail.123"},
        {"new.example."},
        {"-new.example"},
        {"new-.example"},
        {std::string(64, 'a') + ".example"},
    };
    for (const std::vector<std::string>& args : cases) {
        const testsupport::RunResult r = quelby(args);
        EXPECT_EQ(r.exitCode, 1) << args.size();
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
    // Checked once after all the cases: no refused call may have changed main.cf, the table or the
    // service.
    EXPECT_EQ(hostname(), "old.example");
    EXPECT_EQ(virtualTable(), sorted(kSeed));
    EXPECT_TRUE(testsupport::standinCalls().empty());
}

TEST_F(Quelby, TheSameNameInAnotherCaseChangesNothing)
{
    setHostname("Mail.Example.COM");
    // Not even the database is asked: it is out of reach here.
    testsupport::writeFile(dbtest::vntConf, "MYSQL_SOCKET /nonexistent/mysqld.sock\n");
    const std::string before = testsupport::readFile(kMainCf);
    const testsupport::RunResult r = quelby({"mail.example.com"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::readFile(kMainCf), before);
    EXPECT_EQ(virtualTable(), sorted(kSeed));
    EXPECT_TRUE(testsupport::standinCalls().empty());
}

TEST_F(Quelby, HostedOldAndNewNamesKeepTheirRecords)
{
    struct Case {
        std::string oldName, newName;
        Lines table;
    };
    // Each case starts over from kSeed with oldName as main.cf's name. A hosted oldName keeps its
    // records, and so does old.example, which is no longer main.cf's name. A hosted newName gets
    // no alias-domain records, while the old name's records still go.
    const std::vector<Case> cases = {
        // A hosted old name (a domain, or a domain alias) keeps its records.
        {"hosted.example", "new.example", kSeed + aliasDomain("new.example")},
        {"alias.example", "new.example", kSeed + aliasDomain("new.example")},
        // A hosted new name gets no alias-domain records.
        {"old.example", "hosted.example", kSeedWithoutOld},
        {"old.example", "alias.example", kSeedWithoutOld},
    };
    for (const Case& c : cases) {
        setHostname(c.oldName);
        seedVirtual(kSeed);
        // The call log is emptied for each case, so each case expects exactly one try-restart.
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        const testsupport::RunResult r = quelby({c.newName});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(hostname(), c.newName);
        EXPECT_EQ(virtualTable(), sorted(c.table)) << c.oldName << " -> " << c.newName;
        EXPECT_EQ(testsupport::standinCalls(), kTryRestart);
    }
}

TEST_F(Quelby, WithoutAnExplicitHostNameNothingIsRemoved)
{
    unsetHostname();
    ASSERT_EQ(hostname(), "");
    const testsupport::RunResult r = quelby({"new.example"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(hostname(), "new.example");
    // With no explicit name there is nothing to remove: all of kSeed stays, old.example included,
    // and the new alias domain is added.
    EXPECT_EQ(virtualTable(), sorted(kSeed + aliasDomain("new.example")));
}

TEST_F(Quelby, TheLocalDomainIsNeverRemovedNorMadeAnAliasOfItself)
{
    // Leaving localhost.localdomain must keep every admin alias and bounce.
    setHostname("LOCALHOST.localdomain");
    const testsupport::RunResult leave = quelby({"new.example"});
    ASSERT_EQ(leave.exitCode, 0) << leave.err;
    // The old name here is the local domain, so nothing is removed; old.example's records stay as
    // well, since old.example is not main.cf's name.
    EXPECT_EQ(virtualTable(), sorted(kSeed + aliasDomain("new.example")));

    // Coming to it must not write records that loop.
    setHostname("old.example");
    seedVirtual(kSeed);
    const testsupport::RunResult come = quelby({"Localhost.Localdomain"});
    ASSERT_EQ(come.exitCode, 0) << come.err;
    EXPECT_EQ(hostname(), "Localhost.Localdomain");
    // No alias-domain records are written, since they would map localhost.localdomain addresses
    // onto themselves; old.example's records still go.
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld));
}

TEST_F(Quelby, AnUnreachableDatabaseLeavesMainCfAsItWas)
{
    testsupport::writeFile(dbtest::vntConf, "MYSQL_SOCKET /nonexistent/mysqld.sock\n");
    const std::string before = testsupport::readFile(kMainCf);
    const testsupport::RunResult r = quelby({"new.example"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Unable to connect to Vantor Database: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("connection failed"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(kMainCf), before);
    EXPECT_EQ(virtualTable(), sorted(kSeed));
    EXPECT_TRUE(testsupport::standinCalls().empty());

    // With the database back, a second run does the whole job.
    server().writeSettings();
    const testsupport::RunResult again = quelby({"new.example"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(hostname(), "new.example");
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
}

TEST_F(Quelby, ThePasswordComesFromDsnIniElseTheAdminPasswordFile)
{
    struct Case {
        const char* what;
        std::string dsn;    // "" for no dsn.ini
        std::string shadow; // "-" for no admin password file
        int status;
        std::string message; // in standard error
    };
    const std::string pw = dbtest::adminPassword;
    // In this table dsn.ini's password wins over the admin password file, and only the first line
    // of that file is used. Each failure exits 1 before main.cf changes.
    const std::vector<Case> cases = {
        {"dsn.ini's password, no password file", "[vantor]\npassword = " + pw + "\n", "-", 0, ""},
        {"dsn.ini's password wins", "[vantor]\nusername = admin\npassword = " + pw + "\n", "wrong\n", 0, ""},
        {"the password file's first line", "[vantor]\nhost = localhost\n", pw + "\nsecond line\n", 0, ""},
        {"no password anywhere", "", "-", 1, "Unable to open admin password file: No such file or directory"},
        {"an empty password file", "", "", 1, "Unable to read admin password file: "},
        {"a wrong password", "[vantor]\npassword = Wr0ng-secret\n", "-", 1,
         "Unable to connect to Vantor Database: Access denied for user 'admin'@'localhost'"},
        {"another database", "[vantor]\ndbname = nothere\n", pw + "\n", 1,
         "Unable to connect to Vantor Database: Access denied for user 'admin'@'localhost' to database 'nothere'"},
    };
    for (const Case& c : cases) {
        setHostname("old.example");
        // Both sources are removed before each case, so a file from the previous case cannot
        // supply the password.
        std::remove(dbtest::dsnIni);
        std::remove(dbtest::shadowFile);
        if (!c.dsn.empty())
            testsupport::writeFile(dbtest::dsnIni, c.dsn);
        if (c.shadow != "-")
            testsupport::writeFile(dbtest::shadowFile, c.shadow);
        const testsupport::RunResult r = quelby({"new.example"});
        EXPECT_EQ(r.exitCode, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(hostname(), c.status == 0 ? "new.example" : "old.example") << c.what;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        }
        // The password is never shown.
        for (const char* secret : {dbtest::adminPassword, "Wr0ng-secret", "wrong"})
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << c.what << ": " << r.out << r.err;
    }
}

TEST_F(Quelby, AFailedQueryChangesNothingAndTheRetryDoesTheWholeJob)
{
    // With the mail table renamed, the query for localhost.localdomain's mailboxes fails. The
    // table is renamed back right after the run, before any checks, so later steps and tests find
    // it.
    sql("RENAME TABLE mail TO mail_elsewhere");
    const std::string before = testsupport::readFile(kMainCf);
    const testsupport::RunResult r = quelby({"new.example"});
    sql("RENAME TABLE mail_elsewhere TO mail");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Unable to get mailnames from domain: localhost.localdomain"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(kMainCf), before);
    EXPECT_EQ(virtualTable(), sorted(kSeed));
    EXPECT_TRUE(testsupport::standinCalls().empty());

    // With the table back, the retry writes the alias domain with its
    // mailboxes and sets the name.
    const testsupport::RunResult again = quelby({"new.example"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(hostname(), "new.example");
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
    EXPECT_EQ(testsupport::standinCalls(), kTryRestart);
}

TEST_F(Quelby, ANameTheTableWouldRefuseIsFoundBeforeAnyChange)
{
    // Each row gives localhost.localdomain a mailbox name or an alias with a space or a line end,
    // which would break a table record. The run must refuse it while main.cf and the table are
    // still untouched.
    const std::vector<std::string> rows = {
        "INSERT INTO mail (id, mail_name, dom_id) VALUES (9, 'a b', 1)",
        "INSERT INTO mail (id, mail_name, dom_id) VALUES (9, 'x\\nroot@evil.example y', 1)",
        "INSERT INTO mail_aliases (alias, mn_id) VALUES ('a b', 2)",
        "INSERT INTO mail_aliases (alias, mn_id) VALUES ('x\\ny', 2)",
    };
    const std::string before = testsupport::readFile(kMainCf);
    for (const std::string& row : rows) {
        sql(row);
        const testsupport::RunResult r = quelby({"new.example"});
        // The planted row is removed right after each run, so every case sees exactly one bad
        // name.
        sql("DELETE FROM mail WHERE id = 9; DELETE FROM mail_aliases WHERE mn_id = 2");
        EXPECT_EQ(r.exitCode, 1) << row << ": " << r.err;
        EXPECT_EQ(testsupport::readFile(kMainCf), before) << row;
        // The current name's records are all still there.
        EXPECT_EQ(virtualTable(), sorted(kSeed)) << row;
        EXPECT_TRUE(testsupport::standinCalls().empty()) << row;
    }
    const testsupport::RunResult r = quelby({"new.example"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
}

TEST_F(Quelby, AHostNamePostfixCannotReadIsReplaced)
{
    // Earlier versions wrote such names; every Postfix tool then dies on
    // main.cf, the map tools included.
    for (const std::string& unusable : {std::string("192.0.2.1"), std::string("mail.123")}) {
        SCOPED_TRACE(unusable);
        setHostname("old.example");
        // The unusable name's records are seeded first, while main.cf still holds a name postmap
        // can read.
        seedVirtual(kSeed + Lines{unusable + " 1", "postmaster@" + unusable + " postmaster@localhost.localdomain"});
        setHostname(unusable);
        // This checks the setup: Postfix must really reject main.cf with this name.
        ASSERT_NE(testsupport::run({"/usr/sbin/postfix", "check"}).exitCode, 0);
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");

        const testsupport::RunResult r = quelby({"new.example"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(hostname(), "new.example");
        const testsupport::RunResult check = testsupport::run({"/usr/sbin/postfix", "check"});
        EXPECT_EQ(check.exitCode, 0) << check.err;
        // The unusable name's records are removed, and old.example's stay because it is no longer
        // main.cf's name.
        EXPECT_EQ(virtualTable(), sorted(kSeed + aliasDomain("new.example")));
        EXPECT_EQ(testsupport::standinCalls(), kTryRestart);
    }
}

TEST_F(Quelby, RunsAtOnceLeaveOnlyTheRecordsOfTheNameInMainCf)
{
    // Four rounds give the two concurrent runs more chances to interleave in different orders.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        setHostname("old.example");
        seedVirtual(kSeed);
        std::string errors;
        EXPECT_EQ(quelbyAtOnce({"a.example", "b.example"}, errors), (std::vector<int>{0, 0})) << errors;
        const std::string name = hostname();
        ASSERT_TRUE(name == "a.example" || name == "b.example") << name;
        // Whichever name wins main.cf, the table holds only that name's alias domain: nothing from
        // the run that lost remains.
        EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain(name)));
    }
}

TEST_F(Quelby, TheNextRunRemovesWhatAnUnfinishedRunWrote)
{
    // A run for ghost.example ended after its table steps and before
    // main.cf: the old name's records are gone, ghost.example's are there.
    const Lines ghost = aliasDomain("ghost.example");
    struct Case {
        const char* what;
        std::string noted; // the file's content
        std::string name;  // the next run's
        Lines table;
    };
    // The noted file lists the names an unfinished run was writing. The next run removes the
    // records of each noted name unless that name is hosted or is the run's own name. Case 1:
    // ghost goes and old.example's alias domain is written. Case 3: ghost's records are kept as
    // the new name's. Case 4: ghost is not noted, so it stays, while "$x y" and the empty line are
    // ignored.
    const std::vector<Case> cases = {
        {"the name main.cf holds", "old.example\nghost.example\n", "old.example",
         merged(kSeedWithoutOld + aliasDomain("old.example"))},
        {"another name", "old.example\nghost.example\n", "new.example",
         sorted(kSeedWithoutOld + aliasDomain("new.example"))},
        {"the unfinished run's own name", "old.example\nghost.example\n", "ghost.example",
         sorted(kSeedWithoutOld + ghost)},
        // A hosted name keeps its records, and lines that are no name count
        // for nothing.
        {"a hosted name noted", "hosted.example\n$x y\n\n", "new.example",
         sorted(kSeedWithoutOld + ghost + aliasDomain("new.example"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setHostname("old.example");
        // The table is seeded as the unfinished run left it: kSeed without the old name's records,
        // plus ghost's alias domain.
        seedVirtual(kSeedWithoutOld + ghost);
        testsupport::writeFile(kWrittenNames, c.noted);
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        const testsupport::RunResult r = quelby({c.name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(hostname(), c.name);
        EXPECT_EQ(virtualTable(), c.table);
        EXPECT_EQ(testsupport::standinCalls(), kTryRestart);
        // A finished run leaves no names file behind.
        EXPECT_FALSE(exists(kWrittenNames));
    }
}

TEST_F(Quelby, AVirtualTableThatCannotBeRewrittenLeavesMainCfForTheRetry)
{
    // A damaged index: postmap cannot dump it.
    testsupport::writeFile(std::string(kVirtual) + ".db", "not a database\n");
    const std::string before = testsupport::readFile(kMainCf);
    const testsupport::RunResult r = quelby({"new.example"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("PostfixConfigurationError"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(kMainCf), before);
    EXPECT_TRUE(testsupport::standinCalls().empty());

    // Once the table is there, the retry does the whole job rather than
    // finding the name already set.
    seedVirtual(kSeed);
    const testsupport::RunResult again = quelby({"new.example"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(hostname(), "new.example");
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
    EXPECT_EQ(testsupport::standinCalls(), kTryRestart);
}

TEST_F(Quelby, AHostWhoseVirtualTableWasNeverBuiltGetsOne)
{
    std::remove((std::string(kVirtual) + ".db").c_str());
    const testsupport::RunResult r = quelby({"new.example"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(hostname(), "new.example");
    // With no .db there are no earlier records: the table holds the new alias domain and nothing
    // else.
    EXPECT_EQ(virtualTable(), sorted(aliasDomain("new.example")));
}

// The host name is changed whether Postfix restarts or not, so the status
// stays 0; a restart that did not happen is said on standard error, or the
// administrator would not know that Postfix still runs with the old name.
TEST_F(Quelby, AFailedTryRestartIsSaidOnStandardErrorAndKeepsStatusZero)
{
    const std::string script = "/opt/vnt/admin/sbin/vantorrc";
    const std::string aside = script + ".aside";
    const std::string notRestarted = std::string(quelby::msg::notRestarted) + "\n";
    struct Case {
        const char* what;
        std::function<void()> prepare, undo;
        Calls calls;
        std::string err;
    };
    // Each case leaves status 0 and the new name in place. Only a failing or missing service
    // script adds the notRestarted line, and a missing script records no call at all.
    const std::vector<Case> cases = {
        {"succeeds", [] {}, [] {}, kTryRestart, ""},
        {"exits 1", [] { testsupport::failStandin("vantorrc", 1); }, [] {}, kTryRestart, notRestarted},
        {"exits 7", [] { testsupport::failStandin("vantorrc", 7); }, [] {}, kTryRestart, notRestarted},
        // A host without the panel, where nobody put a stand-in there.
        {"is missing",
         [&] { ASSERT_EQ(std::rename(script.c_str(), aside.c_str()), 0); },
         [&] { ASSERT_EQ(std::rename(aside.c_str(), script.c_str()), 0); },
         {},
         notRestarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the try-restart ") + c.what);
        setHostname("old.example");
        seedVirtual(kSeed);
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
        c.prepare();
        const testsupport::RunResult r = quelby({"new.example"});
        // The move is undone right after the run, so the script is back before any check can fail.
        c.undo();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(hostname(), "new.example");
        EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
        EXPECT_EQ(testsupport::standinCalls(), c.calls);
    }
}

TEST_F(Quelby, ANamesFileQuelbyCannotHaveWrittenIsRefusedBeforeAnyChange)
{
    // Cut at the limit, the last line of a longer file would read as a name
    // quelby never wrote, and its records would go.
    const std::string tooLong = std::string(64 * 1024 - 11, 'x') + "\nexample.com\n";
    seedVirtual(kSeed + Lines{"example.co 1", "postmaster@example.co postmaster@localhost.localdomain"});
    const Lines table = virtualTable();
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string message;
    };
    const std::string target = testsupport::sandboxFile("names");
    testsupport::writeFile(target, "example.co\n");
    // A link, even one to a readable file naming a seeded name, is refused, as are a fifo and an
    // oversized file. Each message is followed by the names file's path.
    const std::vector<Case> cases = {
        {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), kWrittenNames), 0); }, quelby::msg::namesRead},
        {"a fifo", [] { ASSERT_EQ(mkfifo(kWrittenNames, 0600), 0); }, quelby::msg::namesNotRegular},
        {"longer than quelby writes", [&] { testsupport::writeFile(kWrittenNames, tooLong); },
         quelby::msg::namesTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const testsupport::RunResult r = quelby({"new.example"});
        std::remove(kWrittenNames);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(c.message) + kWrittenNames), std::string::npos) << r.err;
        EXPECT_EQ(hostname(), "old.example");
        // The table must equal the one captured before the cases, so the example.co records
        // survive too.
        EXPECT_EQ(virtualTable(), table);
        EXPECT_TRUE(testsupport::standinCalls().empty());
    }
}

TEST_F(Quelby, WhatAKilledRunLeftUnderTheTemporaryNameIsCleared)
{
    // Whatever is there goes, also in a run that changes nothing; a link
    // goes, not what it names.
    const std::string temp = std::string(kWrittenNames) + ".tmp";
    const std::string outside = testsupport::sandboxFile("outside");
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Each case leaves something at the temporary path: a file, a link, or a folder holding a file
    // and a link. The run with the current name changes nothing else but must still clear it.
    const std::vector<Case> cases = {
        {"a file", [&] { testsupport::writeFile(temp, "ghost.example\n"); }},
        {"a link", [&] { ASSERT_EQ(symlink(outside.c_str(), temp.c_str()), 0); }},
        {"a folder with a link in it",
         [&] {
             ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
             testsupport::writeFile(temp + "/file", "x");
             ASSERT_EQ(symlink(outside.c_str(), (temp + "/link").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(outside, "kept\n");
        c.make();
        const testsupport::RunResult r = quelby({"old.example"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(exists(temp.c_str()));
        // The file outside, named by the links, keeps its content: only the links were removed.
        EXPECT_EQ(testsupport::readFile(outside), "kept\n");
    }

    // A folder there no longer keeps a run from noting its names.
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    const testsupport::RunResult r = quelby({"new.example"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example")));
    EXPECT_FALSE(exists(temp.c_str()));
}

TEST_F(Quelby, ASlowRestartHoldsUpNoOtherRun)
{
    testsupport::RunResult slow;
    testsupport::RunResult other;
    {
        // The service script is held once it is called, so the first run stays inside its
        // try-restart until release().
        testsupport::HeldServiceScript restart;
        auto slowRun = std::async(std::launch::async, [] { return quelby({"new.example"}); });
        // The second run starts only after the first has reached the restart, having already
        // changed main.cf and the table.
        ASSERT_TRUE(testsupport::eventually([&] { return restart.waiting(); }));
        other = quelby({"other.example"});
        // The first run is still held when the second has finished, so the second could not have
        // waited on the first run's restart.
        EXPECT_TRUE(restart.holding()) << "the other run waited for the restart";
        restart.release();
        slow = slowRun.get();
    }
    EXPECT_EQ(slow.exitCode, 0) << slow.err;
    EXPECT_EQ(other.exitCode, 0) << other.err;
    // The second run changed main.cf last, so its name stands, and the first run's new.example
    // records are gone from the table.
    EXPECT_EQ(hostname(), "other.example");
    EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("other.example")));
    EXPECT_FALSE(exists(kWrittenNames));
}

TEST_F(Quelby, ARunWaitsForItsOwnLockAndThoseOfMainCfAndTheVirtualTable)
{
    // quelby's own lock spans the run up to its restart.
    for (const std::string& locked : {std::string(kWrittenNames), std::string(kMainCf), std::string(kVirtual)}) {
        setHostname("old.example");
        seedVirtual(kSeed);
        SCOPED_TRACE(locked);
        testsupport::HeldLock lock(lockFileOf(locked));
        // While the run is blocked on the held lock, main.cf must still hold the old name. The
        // table is checked only when the held lock is not main.cf's.
        const testsupport::RunResult r = testsupport::callBlockedOn(
            lock, [] { return quelby({"new.example"}); },
            [&] {
                EXPECT_EQ(hostname(), "old.example");
                if (locked != kMainCf) {
                    EXPECT_EQ(virtualTable(), sorted(kSeed));
                }
            });
        // Once the lock is released, the run finishes the whole job.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(hostname(), "new.example");
        EXPECT_EQ(virtualTable(), sorted(kSeedWithoutOld + aliasDomain("new.example"))) << locked;
    }
}

} // namespace
