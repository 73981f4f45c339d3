// Mail authentication across domain aliases and mail aliases, with the alias
// lists answered by the session mail data, read back from passwd.db with the
// sqlite3 tool.
#include "mailauth/mailauth_aliases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mail/session/session_mail_data.h"
#include "mailauth/mailauth.h"
#include "mailauth/mailauth_fixture.h"
#include "mailauth/mailauth_messages.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace msg = vantor::mailauth::msg;
using testsupport::formatText;
using testsupport::LogCapture;
using testsupport::LoggedMessage;

namespace {

// The domain has two domain aliases. info has one mail alias and bare has none. The fixture reads
// this document into the session record, so every alias lookup comes from it.
const char kDocument[] = R"({"domain": {"name": "example.test", "dom_aliases": ["alias.test", "other.test"],
  "maillists": [], "mails": [{"name": "info", "aliases": ["sales"]}, {"name": "bare", "aliases": []}]},
 "certificates": []})";

// Prints every address as name@domain, one per line, sorted by domain and then by name.
const char kUsers[] =
    "SELECT u.name || '@' || d.name FROM users u, domains d WHERE u.dom_id = d.id "
    "ORDER BY d.name, u.name";

class MailAuthAliases : public mailauth_test::MailAuthDb {
protected:
    void SetUp() override
    {
        // The database fixture is set up first, and any session record is cleared so the read is
        // not refused. TearDown undoes these steps in reverse order.
        MailAuthDb::SetUp();
        free_session_mail_db_info();
        std::string buffer = kDocument;
        FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
        ASSERT_EQ(read_session_mail_db_info(input, false), 0);
        std::fclose(input);
    }
    void TearDown() override
    {
        free_session_mail_db_info();
        MailAuthDb::TearDown();
    }
};

TEST_F(MailAuthAliases, AMailboxAuthenticatesUnderEveryName)
{
    // Two names in three domains give six rows. The call returns 1 here and 0 for bare, which has
    // no mail alias.
    EXPECT_EQ(mailauth_set_user_with_mail_aliases("info", "example.test", "pw", 0), 1);
    EXPECT_EQ(sql(kUsers),
              "info@alias.test\nsales@alias.test\ninfo@example.test\nsales@example.test\n"
              "info@other.test\nsales@other.test\n");
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE userPassword IS NULL"), "0\n");

    // Without mail aliases the mailbox alone, in the domain and its aliases.
    EXPECT_EQ(mailauth_set_user_with_mail_aliases("bare", "example.test", "pw", 0), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE name = 'bare'"), "3\n");

    // An empty password removes the user under every name it reaches.
    EXPECT_EQ(mailauth_set_user_with_mail_aliases("info", "example.test", "", 0), 1);
    // An empty password removes info and sales from all three domains and leaves bare in each.
    EXPECT_EQ(sql(kUsers), "bare@alias.test\nbare@example.test\nbare@other.test\n");

    // A domain the data knows no aliases of: the domain alone.
    EXPECT_EQ(mailauth_set_user_in_domain_and_aliases("solo", "lone.test", "pw", 0), 0);
    EXPECT_EQ(mailauth_remove_user_with_mail_aliases("bare", "example.test"), 0);
    EXPECT_EQ(sql(kUsers), "solo@lone.test\n");
}

TEST_F(MailAuthAliases, CallerListsAreFollowedInOrder)
{
    char* domains[] = {const_cast<char*>("b.test"), const_cast<char*>("a.test"), nullptr};
    char* mailAliases[] = {const_cast<char*>("alias1"), nullptr};
    // Two names, m and alias1, each go into main.test, b.test and a.test, which makes six rows.
    EXPECT_EQ(mailauth_set_user_and_mail_aliases("m", "main.test", "pw", MAILAUTH_ENCRYPTED, domains, mailAliases), 0);
    EXPECT_EQ(sql(kUsers), "alias1@a.test\nm@a.test\nalias1@b.test\nm@b.test\nalias1@main.test\nm@main.test\n");
    EXPECT_EQ(sql("SELECT DISTINCT cmusaslsecretPLAIN FROM users"), "pw\n");
    // Domains are created in list order.
    EXPECT_EQ(sql("SELECT name FROM domains ORDER BY id"), "main.test\nb.test\na.test\n");
    // An empty password with no domain list removes m from main.test only, so two of its three
    // rows remain.
    EXPECT_EQ(mailauth_set_user_in_domains("m", "main.test", "", 0, nullptr), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE name = 'm'"), "2\n");

    // The first failure names the address and stops.
    // The path is referenced, not copied: it must outlive its use.
    const std::string missing = scratch_.file("missing/dir/passwd.db");
    // A database path under a folder that does not exist makes the first write fail.
    mailauth_set_db_path(missing.c_str());
    LogCapture log;
    EXPECT_EQ(mailauth_set_user_in_domains("m", "main.test", "$x", MAILAUTH_ENCRYPTED, domains), -1);
    ASSERT_FALSE(log.messages().empty());
    // The first address tried is in main.test, so that is the one logged, at level 3.
    EXPECT_EQ(log.messages().back(), (LoggedMessage{3, formatText(msg::setFailed, "m", "main.test")}));
}

TEST_F(MailAuthAliases, DomainWideActions)
{
    ASSERT_EQ(mailauth_set_user_with_mail_aliases("info", "example.test", "pw", 0), 1);
    // The action reaches the domain and both of its aliases. The call returns 1 when aliases exist
    // and 0 for lone.test, which has none, though lone.test is still disabled.
    EXPECT_EQ(mailauth_for_domain_and_aliases("example.test", mailauth_disable_domain, "disable domain"), 1);
    EXPECT_EQ(sql("SELECT name, status FROM domains ORDER BY name"), "alias.test|1\nexample.test|1\nother.test|1\n");
    ASSERT_EQ(mailauth_set_password("x", "lone.test", "pw", 0), 0);
    EXPECT_EQ(mailauth_for_domain_and_aliases("lone.test", mailauth_disable_domain, "disable domain"), 0);
    EXPECT_EQ(sql("SELECT status FROM domains WHERE name = 'lone.test'"), "1\n");

    LogCapture log;
    // An action that returns nonzero makes the call return -1 and log one message naming the
    // action's label and the domain.
    EXPECT_EQ(mailauth_for_domain_and_aliases(
                  "example.test", [](const char*) { return 1; }, "fail"),
              -1);
    EXPECT_EQ(log.messages(),
              (std::vector<LoggedMessage>{{3, formatText(msg::forDomainFailed, "fail", "example.test")}}));
}

TEST_F(MailAuthAliases, RemovingADomainAliasNeverBringsItBack)
{
    ASSERT_EQ(mailauth_set_user_with_mail_aliases("info", "example.test", "pw", 0), 1);
    // Removing an alias drops that domain and its two users, so 6 - 2 = 4 users remain.
    EXPECT_EQ(mailauth_remove_domain_alias("alias.test"), 0);
    EXPECT_EQ(sql("SELECT name FROM domains ORDER BY name"), "example.test\nother.test\n");
    EXPECT_EQ(sql("SELECT count(*) FROM users"), "4\n");

    // A plain domain goes with its users.
    ASSERT_EQ(mailauth_set_password("x", "plain.test", "pw", 0), 0);
    EXPECT_EQ(mailauth_remove_domain_alias("plain.test"), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM domains WHERE name = 'plain.test'"), "0\n");
}

TEST_F(MailAuthAliases, CopyingADomainsUsers)
{
    ASSERT_EQ(mailauth_set_user_with_mail_aliases("info", "example.test", "pw", MAILAUTH_USER_DISABLED), 1);
    // The copies keep their disabled status, and the call returns 1.
    EXPECT_EQ(mailauth_copy_domain_users("example.test", "copy.test"), 1);
    EXPECT_EQ(sql("SELECT u.name, u.status FROM users u, domains d WHERE u.dom_id = d.id AND d.name = 'copy.test' "
                  "ORDER BY u.name"),
              "info|1\nsales|1\n");
    // The stored ciphertext is copied as it is.
    EXPECT_EQ(sql("SELECT count(DISTINCT u.userPassword) FROM users u WHERE u.name = 'info'"), "3\n");
    // info has three different ciphertexts, one per domain. Each copy matches its source's
    // ciphertext, giving two matching pairs.
    EXPECT_EQ(sql("SELECT count(*) FROM users a, users b, domains da, domains db WHERE a.dom_id = da.id AND "
                  "b.dom_id = db.id AND da.name = 'example.test' AND db.name = 'copy.test' AND a.name = b.name AND "
                  "a.userPassword = b.userPassword"),
              "2\n");
    // An unknown source domain returns 0 and creates no target domain.
    EXPECT_EQ(mailauth_copy_domain_users("lone.test", "copy2.test"), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM domains WHERE name = 'copy2.test'"), "0\n");
}

} // namespace
