// The mail-data queries answered from a private MariaDB server: the lists
// the map code gets, names that try to change the SQL, failures that leave
// the output alone and are counted, the quota functions over a real
// mailbox tree, and the presets that replace the database.
#include "postfix-server/mysql-mail/mysql_mail_data.h"

#include "dbxx/mariadb_server.h"
#include "runtime/strarray.h"
#include "support/forked_run.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Root of the mailbox tree that the quota fixture rebuilds and that quotaOf reads maildirsize
// files from.
const std::string kMailnames = "/var/qmail/mailnames";

// "rc:" and the list, "NULL" for a NULL list, "untouched" when the query
// left the output as it was.
template <class Query>
std::string answer(Query query)
{
    // The sentinel's address is the initial value of the output. If the pointer still equals it
    // after the call, the query never wrote the output; the failure test expects this for every
    // failed query.
    char sentinel = 0;
    char** list = reinterpret_cast<char**>(&sentinel);
    const int rc = query(&list);
    std::string out = std::to_string(rc) + ":";
    if (list == reinterpret_cast<char**>(&sentinel))
        return out + "untouched";
    if (list == nullptr)
        return out + "NULL";
    // Items are joined with commas up to the null terminator. The list is then released with
    // strarray_free, so any list a query returns must be one that strarray_free accepts.
    for (char** item = list; *item != nullptr; ++item)
        out += std::string(item == list ? "" : ",") + *item;
    strarray_free(list);
    return out;
}

std::string mailnames(const char* domain)
{
    // Each helper passes a null first argument and reports the result through answer.
    return answer([&](char*** out) { return get_mailnames_by_domain(nullptr, out, domain); });
}
std::string aliases(const char* mailname, const char* domain)
{
    return answer([&](char*** out) { return get_aliases_by_mailname(nullptr, out, mailname, domain); });
}
// The flag picks the active query. With the fixture's data it returns only the alias with status
// 0, and leaves out the one with status 16.
std::string domaliases(const char* domain, bool active)
{
    return answer([&](char*** out) {
        return active ? get_active_domaliases_by_domain(nullptr, out, domain)
                      : get_domaliases_by_domain(nullptr, out, domain);
    });
}
// Same sentinel scheme as answer, for a single string that is released with free.
std::string domainOf(const char* alias)
{
    char sentinel = 0;
    char* domain = &sentinel;
    const int rc = get_domain_by_domainalias(nullptr, &domain, alias);
    std::string out = std::to_string(rc) + ":";
    if (domain == &sentinel)
        return out + "untouched";
    if (domain == nullptr)
        return out + "NULL";
    out += domain;
    std::free(domain);
    return out;
}

class MysqlMailData : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        dbtest::DatabaseTest::SetUp();
        // When the base fixture has skipped or failed, no rows are inserted.
        if (IsSkipped() || HasFailure())
            return;
        // The rows are chosen for particular cases. Domain 2 is named o'hara.example.
        // Sub.shop.example has webspace_id 1 and limits_id 40. Mailbox sales has its own quota of
        // 2048, and the other mailboxes have -1. Limits row 20 is not an mbox_quota row.
        sql("INSERT INTO domains (id, name, limits_id, webspace_id) VALUES (1, 'shop.example', 10, 0),"
            " (2, 'o''hara.example', 20, 0), (3, 'empty.example', 10, 0), (4, 'sub.shop.example', 40, 1);"
            "INSERT INTO domain_aliases (name, dom_id, status) VALUES ('shop.example.net', 1, 0),"
            " ('shop.example.org', 1, 16), ('o-hara.example', 2, 0);"
            "INSERT INTO mail (id, mail_name, dom_id, mbox_quota) VALUES (1, 'info', 1, -1), (2, 'sales', 1, 2048),"
            " (3, 'jo', 2, -1), (4, 'news', 4, 4096);"
            "INSERT INTO mail_aliases (alias, mn_id) VALUES ('contact', 1), ('hello', 1), ('joe', 3);"
            "INSERT INTO Limits (id, limit_name, value) VALUES (10, 'mbox_quota', '1048576'),"
            " (40, 'mbox_quota', '9999'), (20, 'other', '1');");
    }
};

TEST_F(MysqlMailData, ListsComeFromThePanelTables)
{
    // Each query runs while the vector is being built, in the order listed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {mailnames("shop.example"), "0:info,sales"},
        {mailnames("empty.example"), "0:NULL"},
        {mailnames("nowhere.example"), "0:NULL"},
        {aliases("info", "shop.example"), "0:contact,hello"},
        {aliases("sales", "shop.example"), "0:NULL"},
        {aliases("jo", "shop.example"), "0:NULL"},
        {domaliases("shop.example", false), "0:shop.example.net,shop.example.org"},
        {domaliases("shop.example", true), "0:shop.example.net"},
        {domaliases("empty.example", false), "0:NULL"},
        {domainOf("shop.example.org"), "0:shop.example"},
        {domainOf("nowhere.example"), "0:NULL"},
        // Quotes in names are matched literally.
        {mailnames("o'hara.example"), "0:jo"},
        {aliases("jo", "o'hara.example"), "0:joe"},
        {domaliases("o'hara.example", false), "0:o-hara.example"},
        {domainOf("o-hara.example"), "0:o'hara.example"},
        // Values that try to widen the query find nothing.
        {mailnames("x' OR '1'='1"), "0:NULL"},
        {mailnames("shop.example' OR d.name<>'"), "0:NULL"},
        {aliases("info' OR '1'='1", "shop.example"), "0:NULL"},
        {aliases("info", "x' OR '1'='1"), "0:NULL"},
        {domaliases("x' OR '1'='1", false), "0:NULL"},
        {domainOf("x' UNION SELECT mail_name FROM mail -- "), "0:NULL"},
        {mailnames("\\' OR 1=1 -- "), "0:NULL"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST_F(MysqlMailData, TheAdaptersSeeTheDatabase)
{
    EXPECT_EQ(list_mailnames_by_domain("shop.example"), (Names{"info", "sales"}));
    const std::vector<MailnameAliases> entries = list_mailnames_with_aliases("shop.example");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mailname, "info");
    EXPECT_EQ(entries[0].aliases, (Names{"contact", "hello"}));
    // A mailbox without aliases still gets an entry, with an empty alias list.
    EXPECT_EQ(entries[1].aliases, Names{});
    Names out;
    append_active_domaliases_by_domain(out, "shop.example");
    EXPECT_EQ(out, Names{"shop.example.net"});
    // With true, the domain itself comes first, followed by its aliases of every status.
    EXPECT_EQ(list_domaliases_by_domain("shop.example", true),
              (Names{"shop.example", "shop.example.net", "shop.example.org"}));
    // This call must throw runtime_error with exactly this text.
    try {
        append_maillists_by_domain(out, "shop.example");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Function append_maillists_by_domain is not implemented for mysql");
    }
}

TEST_F(MysqlMailData, FailuresLeaveTheOutputAloneAndAreCounted)
{
    // Renaming both tables makes every query below fail. They are renamed back before the checks,
    // so the final lookup reaches the real data again.
    sql("RENAME TABLE mail TO mail_gone, domain_aliases TO domain_aliases_gone");
    // The counter must rise by one for each of the five failed calls, the null domain included.
    const unsigned long before = mail_db_query_failures();
    std::vector<std::string> got;
    testsupport::LogCapture log;
    got.push_back(mailnames("shop.example"));
    got.push_back(aliases("info", "shop.example"));
    got.push_back(domaliases("shop.example", false));
    got.push_back(domainOf("shop.example.net"));
    // A null domain also fails and leaves the output untouched. It logs only its own line, with
    // the name shown as (null). Nine messages in all: two for each named query and one here.
    got.push_back(mailnames(nullptr));
    sql("RENAME TABLE mail_gone TO mail, domain_aliases_gone TO domain_aliases");
    EXPECT_EQ(got, (Names{"-1:untouched", "-1:untouched", "-1:untouched", "-1:untouched", "-1:untouched"}));
    EXPECT_EQ(mail_db_query_failures(), before + 5);
    std::vector<std::string> texts;
    for (const testsupport::LoggedMessage& m : log.messages()) {
        // Every captured message must be at LOG_ERR.
        EXPECT_EQ(m.level, LOG_ERR);
        texts.push_back(m.text);
    }
    EXPECT_EQ(
        texts,
        (Names{"Unable to get data from mysql database", "Unable to get mailnames from domain: shop.example",
               "Unable to get data from mysql database", "Unable to get aliases for mailname: info@shop.example",
               "Unable to get data from mysql database", "Unable to get domain aliases from database for: shop.example",
               "Unable to get data from mysql database", "Unable to get domain by domainalias: shop.example.net",
               "Unable to get mailnames from domain: (null)"}));
    // The adapters add nothing for a failed query, and do not throw.
    EXPECT_EQ(mailnames("shop.example"), "0:info,sales");
}

// The quota line of a mailbox's maildirsize, "" when there is none.
std::string quotaOf(const std::string& domain, const std::string& mailname)
{
    const std::string text = testsupport::readFile(kMailnames + "/" + domain + "/" + mailname + "/Maildir/maildirsize");
    // The file text up to its first newline. With no newline, find returns npos and the whole text
    // is kept.
    return text.substr(0, text.find('\n'));
}

class MysqlQuota : public MysqlMailData {
protected:
    void SetUp() override
    {
        MysqlMailData::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        // Stale mailbox trees are removed before the three maildirs are rebuilt.
        fs::remove_all(kMailnames + "/shop.example");
        fs::remove_all(kMailnames + "/sub.shop.example");
        for (const char* mailbox : {"shop.example/info", "shop.example/sales", "sub.shop.example/news"}) {
            const std::string maildir = kMailnames + "/" + mailbox + "/Maildir";
            fs::create_directories(maildir);
            for (const char* sub : {"cur", "new", "tmp"})
                fs::create_directories(maildir + "/" + sub);
            // The quota code is expected to rewrite this marker line; a file it leaves alone still
            // reads untouched.
            testsupport::writeFile(maildir + "/maildirsize", "untouched\n");
        }
        // Every entry under the tree is given to popuser's uid and gid. Setup stops if that
        // account does not exist.
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kMailnames))
            chown(entry.path().c_str(), pop->pw_uid, pop->pw_gid);
    }
};

TEST_F(MysqlQuota, TheDefaultGoesToMailboxesWithoutTheirOwn)
{
    // Info has quota -1 and takes the default, giving "5000S,0C". Sales keeps its own quota, so
    // its file is not rewritten.
    ASSERT_EQ(store_default_mbox_quota("shop.example", 5000), 1);
    EXPECT_EQ(quotaOf("shop.example", "info"), "5000S,0C");
    EXPECT_EQ(quotaOf("shop.example", "sales"), "untouched") << "its own quota";
    EXPECT_EQ(rm_domain_quota("shop.example"), 1);
    EXPECT_NE(quotaOf("shop.example", "info"), "5000S,0C");
    // A domain with no mailboxes, and a name that matches no domain, both still return 1.
    EXPECT_EQ(store_default_mbox_quota("empty.example", 1), 1) << "no mailboxes";
    EXPECT_EQ(store_default_mbox_quota("x' OR '1'='1", 1), 1);
}

TEST_F(MysqlQuota, RemovingAMailboxQuotaTakesTheOwnersLimit)
{
    // Info's domain has limits_id 10. Limits row 10's mbox_quota value is 1048576, which gives
    // "1048576S,0C".
    ASSERT_EQ(rm_mbox_quota("shop.example", "info"), 1);
    EXPECT_EQ(quotaOf("shop.example", "info"), "1048576S,0C");
    // A subdomain takes the limit of the webspace it belongs to.
    ASSERT_EQ(rm_mbox_quota("sub.shop.example", "news"), 1);
    EXPECT_EQ(quotaOf("sub.shop.example", "news"), "1048576S,0C");

    // The call runs in a forked child so that its standard output and error can be checked. For an
    // unknown domain it returns 0 and the error starts with "No such domain".
    const testsupport::ForkedRun missing =
        testsupport::run_forked([] { std::printf("[%d]", rm_mbox_quota("nowhere.example", "info")); });
    EXPECT_NE(missing.out.find("[0]"), std::string::npos);
    EXPECT_EQ(missing.err.rfind("No such domain nowhere.example", 0), 0u) << missing.err;
}

TEST_F(MysqlQuota, AFailedLimitReadLeavesTheQuotaAsItWas)
{
    // Renaming Limits makes the limit read fail. The expected report carries the server's own
    // error text.
    sql("RENAME TABLE Limits TO Limits_gone");
    const testsupport::ForkedRun run =
        testsupport::run_forked([] { std::printf("[%d]", rm_mbox_quota("shop.example", "info")); });
    sql("RENAME TABLE Limits_gone TO Limits");
    EXPECT_NE(run.out.find("[0]"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.rfind("Unable to query domain limit mbox_quota: Table 'vnt.Limits' doesn't exist", 0), 0u)
        << run.err;
    EXPECT_EQ(quotaOf("shop.example", "info"), "untouched");
}

// A name in the database that cannot be a path component fails the quota
// call with a report, as every other quota failure does; the calling
// program goes on. The name is shown escaped, so a newline in it cannot
// make the report two lines.
TEST_F(MysqlQuota, NamesThatCannotBePathsAreReportedAndGiveZero)
{
    // A domain whose stored name contains a slash, with one mailbox, is used by the last check of
    // this test.
    sql("INSERT INTO domains (id, name, limits_id, webspace_id) VALUES (5, 'bad/dom.example', 10, 0);"
        "INSERT INTO mail (id, mail_name, dom_id, mbox_quota) VALUES (9, 'info', 5, -1)");
    struct Case {
        const char* sqlName; // as an SQL literal
        std::string name;
        std::string shown; // in the report
    };
    // In the report a newline is shown as \n, a carriage return as \r and a tab as \011. Slashes
    // and dots are shown as they are.
    const Case cases[] = {{"'../x'", "../x", "../x"},
                          {"'a/b'", "a/b", "a/b"},
                          {"'new\\nline'", "new\nline", "new\\nline"},
                          {"'cr\\r/tab\\t'", "cr\r/tab\t", "cr\\r/tab\\011"},
                          {"'..'", "..", ".."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round puts mailbox 10 into shop.example with the bad name, deleting the previous
        // round's row first so the id is free.
        sql(std::string("DELETE FROM mail WHERE id = 10; INSERT INTO mail (id, mail_name, dom_id, mbox_quota) VALUES "
                        "(10, ") +
            c.sqlName + ", 1, -1)");
        const std::string refused = "invalid mail name '" + c.shown + "'\n";
        // The default-quota run reaches the bad mailbox, which has quota -1. It prints the refusal
        // and a line naming the domain and the mailbox, then returns 0; the child exits 0.
        const testsupport::ForkedRun store =
            testsupport::run_forked([] { std::printf("[%d]", store_default_mbox_quota("shop.example", 5000)); });
        EXPECT_EQ(store.exit_code, 0) << store.err;
        EXPECT_NE(store.out.find("[0]"), std::string::npos) << store.out;
        EXPECT_NE(store.err.find(refused + "unable to set default mbox quota for domain 'shop.example' (processing '" +
                                 c.shown + "')\n"),
                  std::string::npos)
            << store.err;

        // Called with the bad name directly, only the refusal line is printed.
        const testsupport::ForkedRun reset =
            testsupport::run_forked([&] { std::printf("[%d]", rm_mbox_quota("shop.example", c.name.c_str())); });
        EXPECT_EQ(reset.exit_code, 0) << reset.err;
        EXPECT_NE(reset.out.find("[0]"), std::string::npos) << reset.out;
        EXPECT_EQ(reset.err, refused);
    }
    // Resolved from the domain's directory, "../x" would land on this path, so the path must not
    // exist. The sales file must still hold the marker.
    EXPECT_FALSE(fs::exists(kMailnames + "/x"));
    EXPECT_EQ(quotaOf("shop.example", "sales"), "untouched");

    // A domain name from the database is refused the same way.
    const testsupport::ForkedRun domain =
        testsupport::run_forked([] { std::printf("[%d]", rm_mbox_quota("bad/dom.example", "info")); });
    EXPECT_EQ(domain.exit_code, 0) << domain.err;
    EXPECT_NE(domain.out.find("[0]"), std::string::npos) << domain.out;
    // The error output must be exactly this one refusal line for the stored domain name.
    EXPECT_EQ(domain.err, "invalid domain name 'bad/dom.example'\n");
}

TEST_F(MysqlMailData, PresetsAnswerInPlaceOfTheDatabase)
{
    // This runs in a forked child because the presets stay loaded in the process and standard
    // input is replaced.
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        FILE* input = std::tmpfile();
        std::fputs(
            "domain: preset.example;\nmailbox_list: a b  c;\nmail_aliases: x y;\n"
            "dom_aliases: p.example q.example;\nmaillists: l1;\nignored line\n",
            input);
        std::rewind(input);
        // The temporary file becomes descriptor 0, which read_mail_db_presets reads.
        dup2(fileno(input), 0);
        read_mail_db_presets();
        std::printf("%s|%s|%s|%s|%s|%s|%s\n", mailnames("preset.example").c_str(), mailnames("shop.example").c_str(),
                    aliases("b", "any.example").c_str(), aliases("z", "preset.example").c_str(),
                    domaliases("preset.example", true).c_str(), domainOf("q.example").c_str(),
                    domainOf("shop.example.net").c_str());
        free_mail_db_presets();
        std::printf("%s\n", mailnames("shop.example").c_str());
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // While presets are loaded, the database is not consulted. Shop.example gives NULL. The double
    // space between b and c adds no empty name. The aliases come back for b under any domain, but
    // not for z. The domain alias q.example maps to preset.example. After free_mail_db_presets,
    // the database answers again.
    EXPECT_EQ(run.out, "0:a,b,c|0:NULL|0:x,y|0:NULL|0:p.example,q.example|0:preset.example|0:NULL\n0:info,sales\n");
}

} // namespace
