// The panel-database connection and plain queries against a private
// MariaDB server: where the settings and the password come from, what the
// reports say (never the password), values that try to change the SQL, and
// the edges of the result buffers.
#include "postfix-server/panel-db/panel_db.h"

#include "dbxx/mariadb_server.h"
#include "support/forked_run.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using testsupport::ForkedRun;
using testsupport::run_forked;

// "CURRENT_USER()|DATABASE()|character set" of a connection, or the error.
std::string whoAmI(MYSQL* conn)
{
    // Returns the first column of the first row. It returns "query failed" when the query fails or
    // yields no result or row, and "no connection" for a null connection.
    if (conn == nullptr)
        return "no connection";
    const char* query = "SELECT CONCAT(CURRENT_USER(), '|', DATABASE(), '|', @@character_set_client)";
    std::string answer = "query failed";
    if (mysql_query(conn, query) == 0) {
        if (MYSQL_RES* result = mysql_store_result(conn)) {
            if (MYSQL_ROW row = mysql_fetch_row(result))
                answer = row[0];
            mysql_free_result(result);
        }
    }
    return answer;
}

std::string text(const char* value)
{
    // Quoting keeps an empty value ("") apart from a null pointer (NULL).
    return value != nullptr ? "\"" + std::string(value) + "\"" : "NULL";
}

class PanelDb : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        dbtest::DatabaseTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        // Client 2 has an empty e-mail and client 3 a NULL e-mail. Domain 1 is stored as
        // Shop.Example, and domain 3 has no limits row. Only one ServiceNodeConfiguration row has
        // the values 1, mailServer and relay; the other two rows each differ in one of those
        // columns.
        sql("INSERT INTO clients (id, email) VALUES (1, 'owner@client.example'), (2, ''), (3, NULL);"
            "INSERT INTO domains (id, name, cl_id, limits_id) VALUES (1, 'Shop.Example', 1, 10),"
            " (2, 'o''hara.example', 2, 20), (3, 'plain.example', 3, NULL);"
            "INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '1048576'),"
            " (20, 'mbox_quota', '-1'), (10, 'it''s', 'quoted');"
            "INSERT INTO dom_param (dom_id, param, val) VALUES (1, 'p', 'v1'), (1, 'p''q', 'v2'), (2, 'n', NULL);"
            "INSERT INTO misc (param, val) VALUES ('admin_email', 'admin@panel.example');"
            "INSERT INTO ServiceNodeConfiguration VALUES (1, 'mailServer', 'relay', 'open'),"
            " (2, 'mailServer', 'relay', 'other node'), (1, 'webServer', 'relay', 'other section');");
        // A null connection stops the test here, and TearDown then closes nothing.
        conn_ = panel_db_connect();
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        if (conn_ != nullptr)
            mysql_close(conn_);
    }

    MYSQL* conn_ = nullptr;
};

TEST_F(PanelDb, DefaultsThePasswordFileAndTheSocketOfVntConf)
{
    // No dsn.ini: localhost, admin, database vnt; the password file's line
    // without its newline; SET NAMES utf8 has run.
    EXPECT_EQ(whoAmI(conn_), "admin@localhost|vnt|utf8mb3");
}

TEST_F(PanelDb, WhereThePasswordComesFrom)
{
    struct Case {
        const char* what;
        std::string dsn;    // "" for no dsn.ini
        std::string shadow; // "-" for no admin password file
        std::string answer; // whoAmI, or the report's start
    };
    // The admin password known to the test server, used to build the dsn.ini and password-file
    // contents.
    const std::string pw = dbtest::adminPassword;
    const std::vector<Case> cases = {
        {"dsn.ini's password; the password file is not opened", "[vantor]\npassword = " + pw + "\n", "-",
         "admin@localhost|vnt|utf8mb3"},
        {"dsn.ini's settings", "[vantor]\nhost=localhost\nport=0\nusername=admin\ndbname=vnt\n", pw + "\nmore\n",
         "admin@localhost|vnt|utf8mb3"},
        {"no password file", "", "-", "Unable to open admin password file: No such file or directory"},
        {"an empty password file", "", "", "Unable to read admin password file: "},
        {"a refused login", "[vantor]\npassword = Not-" + pw + "\n", "-",
         "Unable to connect to Vantor Database: Access denied for user 'admin'@'localhost' (using password: YES)"},
        {"a password file that is a folder", "", "dir", "Unable to read admin password file: Is a directory"},
    };
    // Each case starts with neither dsn.ini nor the password file, then creates only what the case
    // calls for.
    for (const Case& c : cases) {
        std::remove(dbtest::dsnIni);
        std::filesystem::remove_all(dbtest::shadowFile);
        if (!c.dsn.empty())
            testsupport::writeFile(dbtest::dsnIni, c.dsn);
        // "dir" turns the password path into a directory, so reading it fails.
        if (c.shadow == "dir")
            std::filesystem::create_directory(dbtest::shadowFile);
        else if (c.shadow != "-")
            testsupport::writeFile(dbtest::shadowFile, c.shadow);
        // Connecting in a child keeps each case's output separate. A failed connect must return
        // null rather than exit, since the child must exit 0.
        const ForkedRun run = run_forked([] {
            MYSQL* conn = panel_db_connect();
            std::printf("[%s]", whoAmI(conn).c_str());
            if (conn != nullptr)
                mysql_close(conn);
        });
        EXPECT_EQ(run.exit_code, 0) << c.what;
        // An expected answer containing '|' is a whoAmI result. Otherwise it is the start of the
        // report on standard error, while standard output shows "[no connection]".
        if (c.answer.find('|') != std::string::npos) {
            EXPECT_EQ(run.out, "[" + c.answer + "]") << c.what;
            EXPECT_EQ(run.err, "") << c.what;
        } else {
            // print_error: the report on standard error and output.
            EXPECT_EQ(run.err.rfind(c.answer, 0), 0u) << c.what << ": " << run.err;
            EXPECT_NE(run.out.find("[no connection]"), std::string::npos) << c.what;
        }
        // Neither stream may contain the password. This includes the refused-login case, whose
        // attempted password "Not-" + pw contains it.
        EXPECT_EQ((run.out + run.err).find(dbtest::adminPassword), std::string::npos) << c.what;
    }
}

TEST_F(PanelDb, OpenWritesTheErrorIntoTheCallersBufferOnly)
{
    std::remove(dbtest::shadowFile);
    char err[12];
    std::memset(err, 'x', sizeof err);
    // With size 8 the report is cut to "Unable " (7 characters plus the terminator). err[8] still
    // holds 'x'.
    EXPECT_EQ(panel_db_open(err, 8), nullptr);
    EXPECT_EQ(std::string(err), "Unable ");
    EXPECT_EQ(err[8], 'x') << "written past the size given";
}

TEST_F(PanelDb, EscapeForDb)
{
    EXPECT_EQ(escape_for_db(conn_, nullptr), nullptr);
    // The escaping must be the same with and without a connection.
    for (MYSQL* conn : {conn_, static_cast<MYSQL*>(nullptr)}) {
        char* escaped = escape_for_db(conn, "it's a \"test\"\\\n");
        ASSERT_NE(escaped, nullptr);
        // Quote, double quote, backslash and newline each get a backslash in front.
        EXPECT_STREQ(escaped, "it\\'s a \\\"test\\\"\\\\\\n");
        std::free(escaped);
    }
}

TEST_F(PanelDb, SingleValuesMatchTheirArgumentsLiterally)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // "" means nothing matched or the stored value is NULL. Only get_domain_name gives NULL when
    // nothing matches. It matched the stored Shop.Example from "SHOP.example" and returns it in
    // lower case. query_value's index picks the column: 2 gives "c", and 1 (a NULL column) gives
    // "". A null connection gives the same answers as conn_.
    const std::vector<Case> cases = {
        {text(get_dom_param("1", "p", conn_)), "\"v1\""},
        {text(get_dom_param("1", "p'q", conn_)), "\"v2\""},
        {text(get_dom_param("1", "x' OR '1'='1", conn_)), "\"\""},
        {text(get_dom_param("9' OR '1'='1", "p", conn_)), "\"\""},
        {text(get_dom_param("2", "n", nullptr)), "\"\""},
        {text(get_domain_limit("1", "mbox_quota", conn_)), "\"1048576\""},
        {text(get_domain_limit("1", "it's", nullptr)), "\"quoted\""},
        {text(get_domain_limit("3", "mbox_quota", conn_)), "\"\""},
        {text(get_mailserver_setting("relay", conn_)), "\"open\""},
        {text(get_mailserver_setting("relay' OR name<>'", nullptr)), "\"\""},
        {text(get_misc_param("admin_email", conn_)), "\"admin@panel.example\""},
        {text(select_value("Shop.Example", "domains", "name", "id", nullptr)), "\"1\""},
        {text(select_value("x' OR '1'='1", "domains", "name", "id", conn_)), "\"\""},
        {text(get_domain_name("SHOP.example", conn_)), "\"shop.example\""},
        {text(get_domain_name("o'hara.example", nullptr)), "\"o'hara.example\""},
        {text(get_domain_name("x' OR '1'='1", conn_)), "NULL"},
        {text(query_value("SELECT 'a', NULL, 'c'", conn_, 2)), "\"c\""},
        {text(query_value("SELECT 'a', NULL, 'c'", conn_, 1)), "\"\""},
        {text(query_first_value("SELECT name FROM domains WHERE id=0", nullptr)), "\"\""},
    };
    // The index in the message identifies the failing case.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST_F(PanelDb, ClientEmailFallsBackToTheAdminEmail)
{
    EXPECT_EQ(text(get_client_email("1", conn_)), "\"owner@client.example\"");
    // Empty and NULL client e-mails both fall back to misc's admin_email.
    EXPECT_EQ(text(get_client_email("2", conn_)), "\"admin@panel.example\"") << "empty e-mail";
    EXPECT_EQ(text(get_client_email("3", nullptr)), "\"admin@panel.example\"") << "NULL e-mail";
    EXPECT_EQ(get_client_id("1", conn_), 1u);
    EXPECT_EQ(get_client_id("3", conn_), 3u);
    EXPECT_EQ(get_client_id("9", conn_), 0u);
    // No matching client and no connection both give 0.
    EXPECT_EQ(get_client_id("1", nullptr), 0u) << "needs a connection";

    // With misc empty there is no fallback. The lookup then returns NULL and prints one line.
    sql("DELETE FROM misc");
    const ForkedRun run = run_forked([] { std::printf("[%s]", text(get_client_email("2", nullptr)).c_str()); });
    EXPECT_NE(run.out.find("[NULL]"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "Unable to define admin email\n");
}

TEST_F(PanelDb, NextIdAndChanges)
{
    // An empty table gives 1. Domains, with ids 1 to 3, gives 4.
    EXPECT_EQ(get_next_id("mail", conn_), 1ul) << "empty table";
    EXPECT_EQ(get_next_id("domains", nullptr), 4ul);

    // A second put with the same key replaces the value. A null value is stored as SQL NULL.
    EXPECT_EQ(put_misc_param("k'ey", "v'al", conn_), 0);
    EXPECT_EQ(put_misc_param("k'ey", "second", nullptr), 0) << "replaced";
    EXPECT_EQ(put_misc_param("bare", nullptr, conn_), 0);
    EXPECT_EQ(rows("SELECT param, val FROM misc ORDER BY param"),
              (std::vector<std::string>{"admin_email|admin@panel.example", "bare|NULL", "k'ey|second"}));
    // Deletes whose values try to widen the WHERE clause remove nothing and still return 0.
    EXPECT_EQ(delete_misc_param("x' OR '1'='1", conn_), 0);
    EXPECT_EQ(delete_misc_param("k'ey", nullptr), 0);
    EXPECT_EQ(rows("SELECT param FROM misc ORDER BY param"), (std::vector<std::string>{"admin_email", "bare"}));
    EXPECT_EQ(delete_dom_param("1", "p' OR '1'='1", conn_), 0);
    EXPECT_EQ(delete_dom_param("1", "p'q", conn_), 0);
    EXPECT_EQ(rows("SELECT dom_id, param FROM dom_param ORDER BY dom_id, param"),
              (std::vector<std::string>{"1|p", "2|n"}));
}

TEST_F(PanelDb, LongValuesAreCutTo4095Bytes)
{
    // Val is widened to TEXT so that 5000 bytes fit. The value read back is cut to 4095.
    sql("ALTER TABLE misc MODIFY val TEXT; INSERT INTO misc VALUES ('long', REPEAT('v', 5000))");
    const char* value = get_misc_param("long", conn_);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), std::string(4095, 'v'));
    // A key longer than any buffer is still sent whole (and found).
    const std::string key(5000, 'k');
    sql("INSERT INTO misc VALUES ('found', REPEAT('k', 5000))");
    // The 5000-byte key matches, but the same key one byte shorter does not, so the key reaches
    // the query whole.
    EXPECT_EQ(text(select_value(key.c_str(), "misc", "val", "param", conn_)), "\"found\"");
    EXPECT_EQ(text(select_value(key.substr(1).c_str(), "misc", "val", "param", conn_)), "\"\"");
    // Misc is recreated with VARCHAR columns in place of the widened one.
    sql("DROP TABLE misc; CREATE TABLE misc (param VARCHAR(245) NOT NULL PRIMARY KEY, val VARCHAR(255)) ENGINE=MyISAM");
}

TEST_F(PanelDb, FailuresAreReportedAndGiveNull)
{
    const ForkedRun run = run_forked([] {
        std::printf("[%s]", text(query_value("SELEC 1", nullptr, 0)).c_str());
        std::printf("[%s]", text(get_dom_param("1", "p", nullptr)).c_str());
        std::printf("[%d]", put_misc_param("a", "b", nullptr));
    });
    // A missing table: the queries fail, the reports say why.
    EXPECT_NE(run.out.find("[NULL]"), std::string::npos);
    // Bad SQL gives NULL and a report that quotes the query and the server's error.
    EXPECT_NE(run.err.find("Unable to query parameter by query SELEC 1: You have an error in your SQL syntax"),
              std::string::npos)
        << run.err;

    sql("RENAME TABLE domains TO domains_gone");
    // Unlike the lookups above, get_domain_name ends the process with exit code 1 when its query
    // fails.
    const ForkedRun fatal = run_forked([] { get_domain_name("x", nullptr); });
    sql("RENAME TABLE domains_gone TO domains");
    EXPECT_EQ(fatal.exit_code, 1);
    EXPECT_EQ(fatal.err.rfind("Unable to query domain name: Table 'vnt.domains' doesn't exist", 0), 0u) << fatal.err;
}

TEST_F(PanelDb, AdminPasswordAndSmallHelpers)
{
    testsupport::writeFile(dbtest::shadowFile, "line one\nline two\n");
    // Only the final newline is cut; the line break between the two lines stays. An empty file
    // gives "".
    EXPECT_STREQ(read_admin_password(), "line one\nline two");
    testsupport::writeFile(dbtest::shadowFile, "");
    EXPECT_STREQ(read_admin_password(), "");
    // The buffer outlives each call: a longer password read earlier must not
    // linger behind the end of a shorter one.
    testsupport::writeFile(dbtest::shadowFile, "a-long-earlier-password\n");
    read_admin_password();
    testsupport::writeFile(dbtest::shadowFile, "short\n");
    const char* shorter = read_admin_password();
    // All PANEL_DB_VALUE_SIZE bytes are compared, so every byte after "short" must be zero.
    EXPECT_EQ(std::string(shorter, PANEL_DB_VALUE_SIZE), "short" + std::string(PANEL_DB_VALUE_SIZE - 5, '\0'));
    std::remove(dbtest::shadowFile);
    // A missing password file ends the process with exit code 1.
    const ForkedRun missing = run_forked([] { read_admin_password(); });
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err.rfind("Unable to open admin password file", 0), 0u) << missing.err;

    EXPECT_STREQ(str_tolower_copy("MiXeD.Example"), "mixed.example");
    // Input longer than the buffer is cut to 4095 characters.
    EXPECT_EQ(std::string(str_tolower_copy(std::string(5000, 'A').c_str())), std::string(4095, 'a'));

    const ForkedRun required = run_forked([] {
        // A zero first argument requires nothing. A present value passes, and so do equal counts.
        // The empty required value then ends the child with exit code 1 and exactly this message.
        check_required_param(0, nullptr, "ignored");
        check_required_param(1, "x", "given");
        check_params_consumed(2, 2);
        check_required_param(1, "", "domain");
    });
    EXPECT_EQ(required.exit_code, 1);
    EXPECT_EQ(required.err, "Missing parameter 'domain' or previous parameter is empty.\n");
    // One parameter consumed out of two ends the process with exit code 1.
    const ForkedRun left = run_forked([] { check_params_consumed(1, 2); });
    EXPECT_EQ(left.exit_code, 1);
    EXPECT_EQ(left.err.rfind("Some parameters in command string are left unprocessed.", 0), 0u);
}

} // namespace
