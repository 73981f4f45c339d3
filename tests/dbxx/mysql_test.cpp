// The connection class against a real MariaDB server: query texts built by
// insertion reach the server as meant (values escaped, nothing dropped or
// cut), rows come back as written, and every failure is an mError with the
// server's number and text, never a crash.
#include "db++/mysql.h"

#include "dbxx/mariadb_server.h"
#include "support/forked_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

namespace {

using vantor::mysql::Connection;
using vantor::mysql::Field;
using vantor::mysql::mError;
using vantor::mysql::Result;
using vantor::mysql::Row;

static_assert(!std::is_copy_constructible_v<Connection> && !std::is_copy_assignable_v<Connection>,
              "a copy would close the handle twice");
static_assert(!std::is_copy_constructible_v<Result>);

// What op threw as "mError:<text>", or "ok".
std::string failure(const std::function<void()>& op)
{
    // Only std::exception is caught, and anything else escapes the lambda. A non-mError comes back
    // with the prefix "other:", so a test that expects "mError:" fails with the real text.
    try {
        op();
        return "ok";
    } catch (const mError& e) {
        return std::string("mError:") + e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

// Every row of the connection's query, columns "name=value" joined by ' '
// (value NULL shown as <null>).
std::vector<std::string> fetchAll(Connection& conn)
{
    std::vector<std::string> out;
    Result result(conn);
    Row row;
    while (result.fetchRow(row)) {
        std::string line;
        // Row is iterated by name, not in SELECT order: the expectation "d=... i=... u=..." below
        // holds for columns selected as i, u, d.
        for (const auto& [name, field] : row)
            line += (line.empty() ? "" : " ") + name + "=" + (field.isNull ? "<null>" : field.value);
        out.push_back(line);
    }
    return out;
}

class MysqlConnection : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        dbtest::DatabaseTest::SetUp();
        // The base SetUp's GTEST_SKIP and ASSERT_TRUE only return from that function, so without
        // this check the inserts below would run with no sandbox or no server.
        if (IsSkipped() || HasFailure())
            return;
        // Fixed ids let the cases name their rows. In SQL, 'o''hara.example' is o'hara.example,
        // and the C++ text back\\\\slash reaches the server as back\\slash, which it stores as
        // back\slash.
        sql("INSERT INTO domains (id, name) VALUES (1, 'shop.example'), (2, 'o''hara.example'), "
            "(3, 'back\\\\slash.example');"
            "INSERT INTO domain_aliases (name, dom_id) VALUES ('alias.example', 1);");
    }
};

TEST_F(MysqlConnection, ValuesAreMatchedLiterallyAndCannotChangeTheQuery)
{
    Connection conn(true);
    struct Case {
        std::string value;
        std::vector<std::string> rows;
    };
    // The last value holds a NUL byte after shop.example, so it may match only if the whole length
    // is sent; stopping at the NUL would find row 1.
    const std::vector<Case> cases = {
        {"shop.example", {"id=1"}},
        {"o'hara.example", {"id=2"}},
        {"back\\slash.example", {"id=3"}},
        {"x' OR '1'='1", {}},
        {"x' UNION SELECT id FROM domain_aliases -- ", {}},
        {"\\' OR 1=1 -- ", {}},
        {std::string("shop.example\0' OR '1'='1", 25), {}},
    };
    for (const Case& c : cases) {
        // Value escapes only the one insertion that follows it; the quotes around c.value are raw
        // text.
        conn << "SELECT id FROM domains WHERE name = '" << Connection::Value << c.value << "' ORDER BY id";
        // fetchAll runs the pending text, so each iteration's query must start from empty text
        // rather than add to the last one.
        EXPECT_EQ(fetchAll(conn), c.rows) << c.value;
    }
    // Nothing was changed by any of them.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM domains"), std::vector<std::string>{"3"});
}

TEST_F(MysqlConnection, NamesAreEscapedForBackquotes)
{
    // In SQL a doubled backquote is one backquote, so this makes table we`ird with column co`l.
    sql("CREATE TABLE `we``ird` (`co``l` INT); INSERT INTO `we``ird` VALUES (7);");
    Connection conn(true);
    conn << "SELECT `" << Connection::Name << "co`l"
         << "` FROM `" << Connection::Name << "we`ird"
         << "`";
    EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"co`l=7"});
    sql("DROP TABLE `we``ird`");

    EXPECT_EQ(Connection::escape_name("", 0), "");
    EXPECT_EQ(Connection::escape_name("a``aa`a", 0), "a````aa``a");
    // A length of 0 escapes the whole string; 2 takes only "a`", which gives "a``".
    EXPECT_EQ(Connection::escape_name("a`b", 2), "a``") << "only length bytes";
}

TEST_F(MysqlConnection, InsertionModesLastOneInsertion)
{
    Connection conn(true);
    // The escaped it's and the raw doubled quote reach the server as the same text. The first
    // column is named by its own text, it's, and it sorts before third.
    conn << "SELECT '" << Connection::Value << "it's"
         << "', '"
         << "it''s"
         << "'";
    // An unknown mode drops the value; the next one is raw again.
    conn.setInsertMode(3);
    conn << "DROPPED";
    conn << " AS third";
    EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"it's=it's third=it's"});
}

TEST_F(MysqlConnection, NumbersAreWrittenInDecimal)
{
    Connection conn(true);
    // 18446744073709551615 is the largest 64-bit unsigned value and must come through whole. The
    // double is written with six decimals, giving 2.500000.
    conn << "SELECT " << -42 << " AS i, " << 18446744073709551615UL << " AS u, " << 2.5 << " AS d";
    EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"d=2.500000 i=-42 u=18446744073709551615"});
}

TEST_F(MysqlConnection, NullColumnsAndEmbeddedBytesComeBackAsStored)
{
    // The C++ text a\\0b is a\0b in SQL, which the server stores as three bytes: a, NUL, b.
    sql("INSERT INTO misc (param, val) VALUES ('none', NULL), ('empty', ''), ('bin', 'a\\0b')");
    Connection conn(true);
    conn << "SELECT param, val FROM misc ORDER BY param";
    Result result(conn);
    Row row;
    std::vector<std::pair<std::string, Field>> seen;
    while (result.fetchRow(row))
        seen.emplace_back(row.at("param").value, row.at("val"));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "bin");
    EXPECT_EQ(seen[0].second.value, std::string("a\0b", 3));
    EXPECT_EQ(seen[1].first, "empty");
    EXPECT_FALSE(seen[1].second.isNull);
    EXPECT_EQ(seen[2].first, "none");
    EXPECT_TRUE(seen[2].second.isNull);
    // NULL and the empty string differ only in isNull; both have an empty value.
    EXPECT_EQ(seen[2].second.value, "");
    // At the end the row is left as it was.
    EXPECT_FALSE(result.fetchRow(row));
    // After the last row, fetchRow returns false and leaves row holding that last row, here none.
    EXPECT_EQ(row.at("param").value, "none");
}

TEST_F(MysqlConnection, LongValuesAreSentWhole)
{
    const std::string name(70000, 'q');
    sql("CREATE TABLE big (v MEDIUMTEXT)");
    Connection conn(true);
    // The quote appended to the 70000 q's is part of the value, so it is escaped and stored: 70001
    // characters, in one row.
    conn << "INSERT INTO big VALUES ('" << Connection::Value << name + "'"
         << "')";
    EXPECT_EQ(conn.execute(), 1);
    EXPECT_EQ(rows("SELECT LENGTH(v) FROM big"), std::vector<std::string>{"70001"});
    sql("DROP TABLE big");
}

TEST_F(MysqlConnection, ExecuteCountsFromTheInfoTextElseAffectedRows)
{
    sql("INSERT INTO misc (param, val) VALUES ('a', 'same'), ('b', 'other'), ('c', 'x')");
    Connection conn(true);
    // Two rows matched, one changed: the info text's first number.
    conn << "UPDATE misc SET val = 'same' WHERE param IN ('a', 'b')";
    // The info text reads Rows matched: 2 Changed: 1, and execute takes the 2, where affected rows
    // would give 1.
    EXPECT_EQ(conn.execute(), 2);
    // A multi-row insert's info text starts with Records: 2.
    conn << "INSERT INTO misc (param, val) VALUES ('d', '1'), ('e', '2')";
    EXPECT_EQ(conn.execute(), 2);
    // No info text: the affected rows.
    conn << "DELETE FROM misc WHERE param IN ('a', 'c', 'd')";
    // The rows a, c and d exist, so three are deleted. A DELETE has no info text, so the count
    // comes from affected rows.
    EXPECT_EQ(conn.execute(), 3);
    conn << "DELETE FROM misc WHERE param = 'nothing'";
    EXPECT_EQ(conn.execute(), 0);
}

TEST_F(MysqlConnection, FailuresCarryTheServersErrorAndTheQuery)
{
    Connection conn(true);
    conn << "SELEC 1";
    const std::string bad = failure([&] { Result result(conn); });
    // The text starts with the server's number and message, and the query follows after "
    // executing query: ".
    EXPECT_EQ(bad.rfind("mError:MySQL error 1064: You have an error in your SQL syntax", 0), 0u) << bad;
    EXPECT_NE(bad.find(" executing query: SELEC 1"), std::string::npos) << bad;

    conn << "SET @x = 1";
    // SET returns no result set and sets no error number, so building the Result fails with
    // "Unknown error" while fetching the result.
    EXPECT_EQ(failure([&] { Result result(conn); }), "mError:Unknown error\n fetching result of query: SET @x = 1");

    // Both columns are named id, and a row keyed by name cannot hold both, so fetchRow throws.
    conn << "SELECT id, id FROM domains";
    EXPECT_EQ(failure([&] {
                  Result result(conn);
                  Row row;
                  result.fetchRow(row);
              }),
              "mError:duplicated field id in query");

    // The failed queries left nothing behind: the next one starts afresh.
    conn << "SELECT name FROM domains WHERE id = 1";
    EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"name=shop.example"});
}

TEST_F(MysqlConnection, AValueThatCannotBeInsertedFailsTheQueryInsteadOfCuttingIt)
{
    Connection conn(true);
    // A null const char* cannot be inserted in any mode. Sent as it stands, the text would read
    // name = '' OR name <> '' and match every row.
    const char* missing = nullptr;
    for (const int mode : {int(Connection::Raw), int(Connection::Value), int(Connection::Name)}) {
        // Without the value this would delete every domain.
        conn << "DELETE FROM domains WHERE name = '";
        // The mode is set after the raw text, so it applies to the null pointer only.
        conn.setInsertMode(mode);
        conn << missing << "' OR name <> ''";
        EXPECT_EQ(failure([&] { conn.execute(); }), std::string("mError:") + vantor::mysql::msg::incompleteQuery)
            << mode;
        conn << "SELECT 1 AS one";
        EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"one=1"}) << "the next query starts afresh";
    }
    // No form of the DELETE reached the server.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM domains"), std::vector<std::string>{"3"});
}

TEST_F(MysqlConnection, AnUnconnectedHandleThrowsInsteadOfCrashing)
{
    // Passing false leaves the handle unconnected until connect() is called.
    Connection conn(false);
    const std::string notConnected = std::string("mError:") + vantor::mysql::msg::notConnected;
    // Escaping a value needs the connected handle, so it throws here, while escape_name is static
    // and does not.
    EXPECT_EQ(failure([&] { conn.escape_value("x", 0); }), notConnected);
    EXPECT_EQ(failure([&] { conn << Connection::Value << "x"; }), notConnected);
    conn << "SELECT 1";
    EXPECT_EQ(failure([&] { conn.execute(); }), notConnected);
    conn << "SELECT 1";
    EXPECT_EQ(failure([&] { Result result(conn); }), notConnected);
    // Raw text and names need no handle.
    EXPECT_EQ(Connection::escape_name("a`b", 0), "a``b");
    // connect() later makes it usable.
    conn.connect();
    conn << "SELECT '" << Connection::Value << "ok"
         << "' AS v";
    EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"v=ok"});
}

TEST_F(MysqlConnection, TextBeforeAValueThatCouldNotBeEscapedIsNeverSent)
{
    Connection conn(false);
    // This text is held when the Value insertion after it fails, and it stays marked incomplete
    // even after connect().
    conn << "DELETE FROM domains WHERE name <> '' OR name = ";
    EXPECT_EQ(failure([&] { conn << Connection::Value << "x"; }),
              std::string("mError:") + vantor::mysql::msg::notConnected);
    conn.connect();
    // Joined to the text left over, this would delete every domain.
    conn << "'x'";
    // Appending "'x'" after connecting does not make the held text sendable, so execute refuses
    // it.
    EXPECT_EQ(failure([&] { conn.execute(); }), std::string("mError:") + vantor::mysql::msg::incompleteQuery);
    conn << "SELECT 1 AS one";
    EXPECT_EQ(fetchAll(conn), std::vector<std::string>{"one=1"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM domains"), std::vector<std::string>{"3"});
}

TEST_F(MysqlConnection, ARefusedLoginIsConnectionFailed)
{
    // Before the next test, reset removes this dsn.ini again. The login runs in a forked child, so
    // what the failing connection prints to stdout and stderr is captured.
    testsupport::writeFile(dbtest::dsnIni, "[vantor]\npassword = wrong\n");
    const testsupport::ForkedRun run =
        testsupport::run_forked([] { std::fputs(failure([] { Connection conn(true); }).c_str(), stdout); });
    // panel_db_connect has said why (print_error writes to both streams),
    // without the password.
    ASSERT_GE(run.out.size(), 24u);
    EXPECT_EQ(run.out.substr(run.out.size() - 24), "mError:connection failed");
    EXPECT_NE(run.err.find("Unable to connect to Vantor Database: Access denied for user 'admin'@'localhost'"),
              std::string::npos)
        << run.err;
    // The wrong password appears in neither stream.
    EXPECT_EQ((run.out + run.err).find("wrong"), std::string::npos);
}

TEST_F(MysqlConnection, SelfTestPrintsTheEscapedSamples)
{
    // test() prints one line per sample to stderr, each with the function's signature and source
    // file in front.
    const testsupport::ForkedRun run = testsupport::run_forked([] { Connection::test(); });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> samples = {"aaaa=aaaa", "a`aaa=a``aaa", "a``aaa=a````aaa", "a``aa`a=a````aa``a"};
    std::istringstream lines(run.err);
    std::string line;
    for (const std::string& sample : samples) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string name = sample.substr(0, sample.find('='));
        const std::string result = sample.substr(sample.find('=') + 1);
        EXPECT_EQ(line.rfind("static void vantor::mysql::Connection::test()(mysql.cpp:", 0), 0u) << line;
        EXPECT_NE(line.find(")conn.escape_name(\"" + name + "\")=" + result), std::string::npos) << line;
        // The escaped result must stand at the very end of the line, after its '='.
        EXPECT_EQ(line.substr(line.size() - result.size() - 1), "=" + result);
    }
    // There are exactly four sample lines, with nothing after them.
    EXPECT_FALSE(std::getline(lines, line));
}

} // namespace
