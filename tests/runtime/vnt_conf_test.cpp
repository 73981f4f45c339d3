// vnt.conf reader: the file format and its messages on private tables, and
// the process-wide table (load once, cache, defaults) in forked children
// against the sandbox's /etc/vnt/vnt.conf.
#include "runtime/vnt_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using testsupport::LogCapture;
using testsupport::LoggedMessage;

namespace {

// Checks inside a forked child: the first failure names itself on standard
// error and ends the child with status 1.
#define CHILD_CHECK(cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "line %d: %s\n", __LINE__, #cond);                                                    \
            _exit(1);                                                                                                  \
        }                                                                                                              \
    } while (0)

// Deleter that hands the table to vnt_conf_free, so a Table is released at scope end even when an
// ASSERT returns early.
struct TableFree {
    void operator()(vnt_conf_t* conf) const { vnt_conf_free(conf); }
};
using Table = std::unique_ptr<vnt_conf_t, TableFree>;

Table new_table()
{
    // calloc zeroes every field, so the table starts with no entries, count and capacity 0 and
    // sorted 0; parse and set grow it from there.
    return Table(static_cast<vnt_conf_t*>(std::calloc(1, sizeof(vnt_conf_t))));
}

class VntConfFile : public ::testing::Test {
protected:
    // scratch_ is declared first, so it is built before dir_ and path_ call it; path_ names a file
    // that does not exist until a test writes it.
    testsupport::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
    std::string path_ = scratch_.file("vnt.conf");
};

TEST_F(VntConfFile, ParsesDefinitionsAndSkipsMalformedLines)
{
    using Values = std::vector<std::pair<const char*, const char*>>;
    struct Case {
        std::string content;
        Values values;
        std::vector<LoggedMessage> messages;
    };
    const char* const no_value = "Invalid variable definition %s\nExpected a value";
    const char* const no_space = "Invalid variable definition %s\nExpected a space after variable name\n";
    // Builds the expected record at level 12 with the offending text put into the format, e.g.
    // no_value with "NAME".
    auto msg = [](const char* format, const char* text) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, format, text);
        return LoggedMessage{12, buffer};
    };
    // Traced: in "A  x y\tz  " the value keeps its inner spaces and tab but loses the trailing
    // ones; in "B x#y" the # ends the value with no space before it; "C last" is read though no
    // newline follows; a repeated name keeps the later value; a name alone logs no_value, while a
    // name joined to other text, one starting with '-', or one ending the file logs no_space with
    // the line minus its leading blanks, and none of these is stored.
    const Case cases[] = {
        {"VANTOR_MAILNAMES_D\t/srv/mail  # mailboxes\n", {{"VANTOR_MAILNAMES_D", "/srv/mail"}}, {}},
        {"\n   # comment\n\t \n  Any_Name1   value\n", {{"Any_Name1", "value"}}, {}},
        {"A  x y\tz  \nB x#y\nC last", {{"A", "x y\tz"}, {"B", "x"}, {"C", "last"}}, {}},
        {"A first\nB b\nA second\n", {{"A", "second"}, {"B", "b"}}, {}},
        {"NAME\nB b\n", {{"B", "b"}, {"NAME", nullptr}}, {msg(no_value, "NAME")}},
        {"NAME   # just a comment\n", {{"NAME", nullptr}}, {msg(no_value, "NAME")}},
        {"NAME=x\nB b\n", {{"B", "b"}, {"NAME", nullptr}}, {msg(no_space, "NAME=x")}},
        {"  NAME", {{"NAME", nullptr}}, {msg(no_space, "NAME")}},
        {"-A x\n", {{"A", nullptr}}, {msg(no_space, "-A x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        testsupport::writeFile(path_, c.content);
        Table conf = new_table();
        LogCapture log;
        // Malformed lines are logged and skipped; the parse still returns 0.
        ASSERT_EQ(vnt_conf_parse(path_.c_str(), conf.get()), 0);
        EXPECT_EQ(log.messages(), c.messages);
        EXPECT_EQ(conf->sorted, 1);
        size_t stored = 0;
        for (const auto& [name, value] : c.values) {
            SCOPED_TRACE(name);
            const char* found = vnt_conf_find(name, conf.get());
            EXPECT_STREQ(found, value);
            // Only names with a value are counted, so the count check below proves rejected lines
            // add no entry.
            stored += value != nullptr;
        }
        EXPECT_EQ(conf->count, stored);
    }
}

// A file that cannot be opened and a directory that opens but cannot be read both give -1, the
// system errno and one level-12 message.
TEST_F(VntConfFile, UnopenableOrUnreadableFileFails)
{
    struct Case {
        std::string path;
        int error;
        std::string message;
    };
    const Case cases[] = {
        {path_, ENOENT, "unable to open configuration file " + path_ + ": No such file or directory\n"},
        {dir_, EISDIR, "Unable to read configuration file: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Table conf = new_table();
        LogCapture log;
        // Cleared so the errno check proves the parse set it.
        errno = 0;
        EXPECT_EQ(vnt_conf_parse(c.path.c_str(), conf.get()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{12, c.message}}));
        EXPECT_EQ(conf->capacity, 20u); // the first slots come before the open
    }
}

TEST_F(VntConfFile, TableGrowsFromTwentyToFortyToEighty)
{
    struct Case {
        int variables;
        size_t capacity;
    };
    // Capacity starts at 20 and doubles when full: 21 variables need 40, 41 need 80 and 81 need
    // 160.
    for (const Case& c : {Case{20, 20}, Case{21, 40}, Case{40, 40}, Case{41, 80}, Case{81, 160}}) {
        SCOPED_TRACE(c.variables);
        std::string content;
        // Names are written from the highest number down, so the file is not in sorted order and
        // the look-ups rely on the parse's sort; in string order VAR_10 also precedes VAR_2.
        for (int i = c.variables; i > 0; --i)
            content += "VAR_" + std::to_string(i) + " value" + std::to_string(i) + "\n";
        testsupport::writeFile(path_, content);
        Table conf = new_table();
        ASSERT_EQ(vnt_conf_parse(path_.c_str(), conf.get()), 0);
        EXPECT_EQ(conf->capacity, c.capacity);
        EXPECT_EQ(conf->count, static_cast<size_t>(c.variables));
        for (int i = 1; i <= c.variables; ++i)
            EXPECT_STREQ(vnt_conf_find(("VAR_" + std::to_string(i)).c_str(), conf.get()),
                         ("value" + std::to_string(i)).c_str());
        EXPECT_EQ(vnt_conf_find("VAR_0", conf.get()), nullptr);
    }
}

TEST(VntConfTable, SetFindAndSortKeepLookupsRight)
{
    Table conf = new_table();
    // Set appends names as given, so C, A, B leaves the table unsorted, yet find still returns the
    // right value before any sort.
    ASSERT_EQ(vnt_conf_set("C", "3", conf.get()), 0);
    ASSERT_EQ(vnt_conf_set("A", "1", conf.get()), 0);
    ASSERT_EQ(vnt_conf_set("B", "2", conf.get()), 0);
    EXPECT_EQ(conf->sorted, 0);
    EXPECT_STREQ(vnt_conf_find("A", conf.get()), "1");
    vnt_conf_sort(conf.get());
    EXPECT_EQ(conf->sorted, 1);
    EXPECT_STREQ(conf->entries[0].name, "A");
    EXPECT_STREQ(conf->entries[2].name, "C");
    // Replacing keeps the order; adding a name may break it.
    ASSERT_EQ(vnt_conf_set("B", "two", conf.get()), 0);
    EXPECT_EQ(conf->sorted, 1);
    EXPECT_STREQ(vnt_conf_find("B", conf.get()), "two");
    // "0" sorts before "A" in byte order but is appended last, so sorted drops back to 0 and find
    // must still reach every entry.
    ASSERT_EQ(vnt_conf_set("0", "zero", conf.get()), 0);
    EXPECT_EQ(conf->sorted, 0);
    EXPECT_STREQ(vnt_conf_find("0", conf.get()), "zero");
    EXPECT_STREQ(vnt_conf_find("C", conf.get()), "3");
    EXPECT_EQ(vnt_conf_find("D", conf.get()), nullptr);
    vnt_conf_free(nullptr);
}

TEST(VntConfTable, GrowthBeyondAddressableSizeFailsCleanly)
{
    vnt_conf_entry slot{};
    // Count equal to capacity at SIZE_MAX / 16 forces reserve to grow a table already that long,
    // which must fail with ENOMEM.
    vnt_conf_t conf{&slot, SIZE_MAX / 16, SIZE_MAX / 16, 1};
    LogCapture log;
    errno = 0;
    EXPECT_EQ(vnt_conf_reserve(&conf), -1);
    EXPECT_EQ(errno, ENOMEM);
    // On failure the old entries pointer is kept, so the table is left as it was.
    EXPECT_EQ(conf.entries, &slot);
    EXPECT_EQ(log.messages(),
              (std::vector<LoggedMessage>{{12, "Unable to read configuration: Cannot allocate memory"}}));
}

// The process-wide table lives at the fixed path, so these run only in the
// sandbox, each in a child that starts with nothing loaded.
class VntConfProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Outside the sandbox VNT_CONF_PATH is the host's own file, so the test is skipped rather
        // than writing or removing it.
        if (!std::getenv("VNT_SANDBOX"))
            GTEST_SKIP() << "needs the test sandbox for " << VNT_CONF_PATH;
        // Removed so each test starts with no file and writes only what it needs.
        unlink(VNT_CONF_PATH);
    }
    void TearDown() override
    {
        // Checked again because TearDown also runs after SetUp skipped the test outside the
        // sandbox.
        if (std::getenv("VNT_SANDBOX"))
            unlink(VNT_CONF_PATH);
    }
};

// Compile-time defaults indexed by vnt_conf_var value, from the lower marker at 0 to the upper one
// at _MAX_POSSIBLE_VNT_CONF_VAR_NAME, index 30 here; each position must match its enumerator.
const char* const defaults[] = {
    "_MIN_POSSIBLE_VNT_CONF_VAR_VALUE",
    "/var/qmail/mailnames",
    "/usr/sbin/rblsmtpd",
    "/opt/vnt/bin/php-cli",
    "/lib/libcrypto.so",
    "/lib/libssl.so",
    "/usr/share/awstats",
    "/usr/share/awstats/tools",
    "/usr/lib/cgi-bin",
    "/etc/awstats",
    "/var/lib/mailman",
    "/usr/lib/mailman",
    "/var/lib/postgresql/12/main",
    "/usr/lib/postgresql/12/bin",
    "/usr/bin",
    "/var/lib/mysql",
    "/usr/bin/webalizer",
    "/var/lib/vnt/dumps",
    "/tmp",
    "/var/named/run-root",
    "/usr/sbin/apache2",
    "apache2",
    "/var/log/apache2",
    "/etc/apache2/conf-enabled",
    "/etc/apache2",
    "/var/www/vhosts",
    "/var/run/mysqld/mysqld.sock",
    "256000",
    "true",
    "/opt/vnt",
    "_MAX_POSSIBLE_VNT_CONF_VAR_VALUE",
};

TEST_F(VntConfProcess, MissingFileGivesDefaultsSilentlyAndIsRetried)
{
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        // <= includes the upper marker, whose default is its own marker string.
        for (int i = 0; i <= _MAX_POSSIBLE_VNT_CONF_VAR_NAME; ++i)
            CHILD_CHECK(std::strcmp(vnt_conf_get(static_cast<vnt_conf_var>(i)), defaults[i]) == 0);
        // Without a file the cached value is null though vnt_conf_get returned a default: the
        // cache holds only values read from the file.
        CHILD_CHECK(vnt_conf_get_cached(MYSQL_SOCKET) == nullptr);
        CHILD_CHECK(vnt_conf_lookup("MYSQL_SOCKET") == nullptr);
        // A missing file makes the explicit load return -1 and, as the empty err and out show,
        // prints nothing.
        CHILD_CHECK(vnt_conf_load() == -1);
        // A failed load leaves nothing behind: the next lookup reads again.
        testsupport::writeFile(VNT_CONF_PATH, "MYSQL_SOCKET /run/db.sock\n");
        CHILD_CHECK(std::strcmp(vnt_conf_get(MYSQL_SOCKET), "/run/db.sock") == 0);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
}

TEST_F(VntConfProcess, FileValuesWinAndAreKeptForTheRun)
{
    testsupport::writeFile(VNT_CONF_PATH,
                           "# paths\nVANTOR_MAILNAMES_D\t/srv/mail  # moved\nHTTPD_VHOSTS_D /srv/www\n"
                           "NOT_IN_TABLE x\nBROKEN\n");
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        const char* mailnames = vnt_conf_get(VANTOR_MAILNAMES_D);
        CHILD_CHECK(std::strcmp(mailnames, "/srv/mail") == 0);
        // Same pointer, not just same text: the cached value and the one vnt_conf_get returns are
        // one string.
        CHILD_CHECK(vnt_conf_get_cached(VANTOR_MAILNAMES_D) == mailnames);
        CHILD_CHECK(std::strcmp(vnt_conf_get(HTTPD_VHOSTS_D), "/srv/www") == 0);
        // MYSQL_SOCKET is absent from the file, so its default comes back and nothing is cached
        // for it.
        CHILD_CHECK(std::strcmp(vnt_conf_get(MYSQL_SOCKET), defaults[MYSQL_SOCKET]) == 0);
        CHILD_CHECK(vnt_conf_get_cached(MYSQL_SOCKET) == nullptr);
        // Names outside the variable list are still stored and found by vnt_conf_lookup.
        CHILD_CHECK(std::strcmp(vnt_conf_lookup("NOT_IN_TABLE"), "x") == 0);
        // A change of the file during the run is not seen.
        testsupport::writeFile(VNT_CONF_PATH, "VANTOR_MAILNAMES_D /elsewhere\nMYSQL_SOCKET /s\n");
        CHILD_CHECK(std::strcmp(vnt_conf_get(VANTOR_MAILNAMES_D), "/srv/mail") == 0);
        // The new MYSQL_SOCKET line is ignored too: after the first successful load the file is
        // not read again.
        CHILD_CHECK(std::strcmp(vnt_conf_get(MYSQL_SOCKET), defaults[MYSQL_SOCKET]) == 0);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, ""); // level 12 never reaches the console
    EXPECT_EQ(run.out, "");
}

TEST_F(VntConfProcess, ByNameMatchesByIndexAndRefusesOtherNames)
{
    testsupport::writeFile(VNT_CONF_PATH, "VANTOR_MAILNAMES_D /srv/mail\n");
    // Position i holds the name of enumerator i; the list stops before the upper marker, so the
    // loop below runs while i < _MAX_POSSIBLE_VNT_CONF_VAR_NAME.
    const char* const names[] = {"_MIN_POSSIBLE_VNT_CONF_VAR_NAME",
                                 "VANTOR_MAILNAMES_D",
                                 "RBLSMTPD",
                                 "CLIENT_PHP_BIN",
                                 "LIB_CRYPTO_PATH",
                                 "LIB_SSL_PATH",
                                 "AWSTATS_DOC_D",
                                 "AWSTATS_TOOLS_D",
                                 "AWSTATS_BIN_D",
                                 "AWSTATS_ETC_D",
                                 "MAILMAN_VAR_D",
                                 "MAILMAN_ROOT_D",
                                 "PGSQL_DATA_D",
                                 "PGSQL_BIN_D",
                                 "MYSQL_BIN_D",
                                 "MYSQL_VAR_D",
                                 "WEB_STAT",
                                 "DUMP_D",
                                 "DUMP_TMP_D",
                                 "NAMED_RUN_ROOT_D",
                                 "HTTPD_BIN",
                                 "HTTPD_SERVICE",
                                 "HTTPD_LOG_D",
                                 "HTTPD_INCLUDE_D",
                                 "HTTPD_CONF_D",
                                 "HTTPD_VHOSTS_D",
                                 "MYSQL_SOCKET",
                                 "SA_MAX_MAIL_SIZE",
                                 "SNI_SUPPORT",
                                 "PRODUCT_ROOT_D"};
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        for (int i = 0; i < _MAX_POSSIBLE_VNT_CONF_VAR_NAME; ++i)
            CHILD_CHECK(vnt_conf_get_by_name(names[i]) == vnt_conf_get(static_cast<vnt_conf_var>(i)));
        CHILD_CHECK(std::strcmp(vnt_conf_get_by_name("VANTOR_MAILNAMES_D"), "/srv/mail") == 0);
        // The upper marker is refused though it has a default, and names match case-sensitively,
        // so the lower-case spelling is refused too; each refusal prints one line on both
        // descriptors.
        CHILD_CHECK(vnt_conf_get_by_name("_MAX_POSSIBLE_VNT_CONF_VAR_NAME") == nullptr);
        CHILD_CHECK(vnt_conf_get_by_name("vantor_mailnames_d") == nullptr);
    });
    EXPECT_EQ(run.exit_code, 0);
    const std::string expected =
        "variable '_MAX_POSSIBLE_VNT_CONF_VAR_NAME' was found neither in /etc/vnt/vnt.conf, nor in compile-time defaults\n"
        "variable 'vantor_mailnames_d' was found neither in /etc/vnt/vnt.conf, nor in compile-time defaults\n";
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out, expected);
}

} // namespace
