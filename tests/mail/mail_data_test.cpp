// The vector adapters over the mail-data queries, answered here by the session
// implementation: order, the domain-first option, and that a failed query
// adds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mail/mail_data.h"
#include "mail/session/session_mail_data.h"
#include "runtime/strarray.h"
#include "support/log_capture.h"

namespace {

using Strings = std::vector<std::string>;

const char kDocument[] = R"({"domain": {"name": "example.com", "dom_aliases": ["alias.net", "alias.org"],
  "maillists": [], "mails": [{"name": "info", "aliases": ["sales", "help"]}, {"name": "bare", "aliases": []}]},
 "certificates": []})";

class MailDataAdapters : public ::testing::Test {
protected:
    void SetUp() override
    {
        free_session_mail_db_info();
        std::string buffer = kDocument;
        FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
        ASSERT_EQ(read_session_mail_db_info(input, false), 0);
        std::fclose(input);
    }
    void TearDown() override { free_session_mail_db_info(); }
};

using Entries = std::vector<std::pair<std::string, Strings>>;

Entries entries(const std::vector<MailnameAliases>& list)
{
    Entries result;
    for (const MailnameAliases& entry : list)
        result.emplace_back(entry.mailname, entry.aliases);
    return result;
}

TEST_F(MailDataAdapters, ListsKeepTheQueryOrder)
{
    EXPECT_EQ(list_mailnames_by_domain("example.com"), (Strings{"info", "bare"}));
    EXPECT_EQ(list_mailnames_by_domain("example.net"), Strings{});
    EXPECT_EQ(entries(list_mailnames_with_aliases("example.com")),
              (Entries{{"info", {"sales", "help"}}, {"bare", {}}}));
    EXPECT_TRUE(list_mailnames_with_aliases("alias.net").empty());
}

TEST_F(MailDataAdapters, DomainAliasesWithOrWithoutTheDomain)
{
    EXPECT_EQ(list_domaliases_by_domain("example.com", true), (Strings{"example.com", "alias.net", "alias.org"}));
    EXPECT_EQ(list_domaliases_by_domain("example.com", false), (Strings{"alias.net", "alias.org"}));
    // A record for another domain adds nothing to the domain itself.
    EXPECT_EQ(list_domaliases_by_domain("example.org", true), (Strings{"example.org"}));
    Strings out{"kept"};
    append_domaliases_by_domain(out, "example.com", false);
    EXPECT_EQ(out, (Strings{"kept", "alias.net", "alias.org"}));
}

// Stand-in queries that check what the adapter passes them.
int failingQuery(st_mysql* conn, char*** list, const char* key)
{
    EXPECT_EQ(conn, nullptr);
    EXPECT_STREQ(key, "the key");
    return -1;
}

int answeringQuery(st_mysql* conn, char*** list, const char* key)
{
    EXPECT_EQ(conn, nullptr);
    *list = strarray_append(strarray_append(nullptr, key), "second");
    return 0;
}

TEST_F(MailDataAdapters, AFailedQueryAppendsNothing)
{
    Strings out{"kept"};
    append_mail_db_list(failingQuery, out, "the key");
    EXPECT_EQ(out, Strings{"kept"});
    append_mail_db_list(answeringQuery, out, "the key");
    EXPECT_EQ(out, (Strings{"kept", "the key", "second"}));

    free_session_mail_db_info();
    testsupport::LogCapture log;
    EXPECT_EQ(list_domaliases_by_domain("example.com", true), Strings{"example.com"});
    EXPECT_EQ(list_mailnames_with_aliases("example.com").size(), 0u);
    EXPECT_EQ(log.messages().size(), 2u);
}

} // namespace
