// The session implementation of the mail-data queries: reading and
// normalising the record, the refusals of the reader, every query and quota
// function against a read record, an empty one and none at all.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mail/mail_data.h"
#include "mail/session/session_mail_data.h"
#include "runtime/json_reader.h"
#include "runtime/strarray.h"
#include "runtime/vnt_conf.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace {

using testsupport::formatText;
using testsupport::LoggedMessage;
using Strings = std::vector<std::string>;

// A mixed-case domain name, aliases and certificate name show which fields reading lower-cases.
// The four mailboxes cover the quota cases in order: 5 MB, no quota at all, 0 GB and 3 KB. Later
// tests rewrite the kilo quota text and its "KB" unit, so those substrings must stay as they are.
const std::string kSessionDocument = R"({"domain": {"name": "Example.COM",
  "dom_aliases": ["Alias.NET", "alias.org"], "maillists": ["List-One"],
  "mails": [{"name": "Info", "mbox_quota": 5, "mbox_quota_unit": "MB", "aliases": ["Sales", "help"]},
            {"name": "bare", "aliases": []},
            {"name": "zero", "mbox_quota": 0, "mbox_quota_unit": "GB", "aliases": []},
            {"name": "kilo", "mbox_quota": 3, "mbox_quota_unit": "KB", "aliases": []}]},
 "certificates": [{"name": "Cert-A", "certfile": "Dir/A.pem"}]})";

// Replaces only the first match. A missing pattern is a non-fatal failure that returns the text
// unchanged, so the test goes on and fails again on the read that follows.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The text is copied first because fmemopen needs a non-const buffer. The buffer has to outlive
// the stream, so it is closed before returning. The false flag asks the reader not to check first
// whether the stream is ready. The result is the reader's own code: 0, a JSON_ERR value, -2 or -3.
int readDocument(const std::string& text)
{
    std::string buffer = text;
    FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
    int result = read_session_mail_db_info(input, false);
    std::fclose(input);
    return result;
}

// Takes the list a query returned and releases it.
Strings taken(char** list)
{
    Strings result;
    // A null list counts as empty, because queries that find nothing set their output to null
    // rather than to an empty array.
    for (char** item = list; item != nullptr && *item != nullptr; ++item)
        result.emplace_back(*item);
    strarray_free(list);
    return result;
}

// Every test starts and ends without a session record.
class SessionMailData : public ::testing::Test {
protected:
    // The session record is process-wide state. Without clearing it before each test, a read in
    // any later test would be refused with -2.
    void SetUp() override { free_session_mail_db_info(); }
    void TearDown() override { free_session_mail_db_info(); }
};

TEST_F(SessionMailData, ReadingLowerCasesNamesAndTurnsQuotasIntoBytes)
{
    testsupport::LogCapture log;
    ASSERT_EQ(readDocument(kSessionDocument), 0);
    EXPECT_TRUE(log.messages().empty());
    const mail_db_data_t* data = get_session_mail_db_info();
    EXPECT_STREQ(data->name, "example.com");
    EXPECT_STREQ(data->dom_aliases.items[0], "alias.net");
    // Mailing list names keep their case, unlike the domain, its aliases, mail names, mail aliases
    // and certificate names. The certificate file path is also kept as it is.
    EXPECT_STREQ(data->maillists.items[0], "List-One");
    ASSERT_EQ(data->mails.count, 4u);
    const struct {
        const char* name;
        int64_t quota;
    } mails[] = {{"info", 5242880}, {"bare", -1}, {"zero", 0}, {"kilo", 3072}};
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(data->mails.items[i].name, mails[i].name);
        EXPECT_EQ(data->mails.items[i].mbox_quota, mails[i].quota) << mails[i].name;
    }
    EXPECT_STREQ(data->mails.items[0].aliases.items[0], "sales");
    EXPECT_STREQ(data->certificates.items[0].name, "cert-a");
    EXPECT_STREQ(data->certificates.items[0].certfile, "Dir/A.pem");
}

TEST_F(SessionMailData, AQuotaBeyondSixtyFourBitsSaturatesInsteadOfWrapping)
{
    // 2^23 TB would wrap to a negative number, 2^24 TB to 0: a mailbox that
    // admits nothing. Both become the largest quota, which is valid.
    for (const char* tb : {"8388608", "16777216"}) {
        SCOPED_TRACE(tb);
        // The record must be cleared between iterations, or the second read would be refused with
        // -2.
        free_session_mail_db_info();
        testsupport::LogCapture log;
        // Only the kilo mailbox, the fourth item, gets the TB quota, so only items[3] is checked.
        ASSERT_EQ(readDocument(replaced(kSessionDocument, R"("mbox_quota": 3, "mbox_quota_unit": "KB")",
                                        std::string(R"("mbox_quota": )") + tb + R"(, "mbox_quota_unit": "TB")")),
                  0);
        EXPECT_EQ(get_session_mail_db_info()->mails.items[3].mbox_quota, INT64_MAX);
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST_F(SessionMailData, ARefusedDocumentLeavesNoSessionBehind)
{
    testsupport::LogCapture log;
    // Unit names are compared case-sensitively, so "kb" is refused as a constraint error. The
    // single LOG_ERR message has the parsing-error prefix and names the invalid unit.
    ASSERT_EQ(readDocument(replaced(kSessionDocument, R"("KB")", R"("kb")")), JSON_ERR_CONSTRAINT);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, LOG_ERR);
    EXPECT_EQ(log.messages()[0].text.rfind("Session mail DB info parsing error: ", 0), 0u);
    EXPECT_NE(log.messages()[0].text.find(MAIL_DB_QUOTA_UNIT_INVALID), std::string::npos);

    // A blank document is refused before any field is read.
    EXPECT_EQ(readDocument(" "), JSON_ERR_OBJECT_EXPECTED);
    // This read succeeds after two refusals, which shows a refused document leaves no record
    // behind; a record would make this read return -2.
    EXPECT_EQ(readDocument(kSessionDocument), 0);
}

TEST_F(SessionMailData, ASecondReadIsRefusedAndChangesNothing)
{
    ASSERT_EQ(readDocument(kSessionDocument), 0);
    const mail_db_data_t* first = get_session_mail_db_info();
    testsupport::LogCapture log;
    // A second read returns -2, keeps the same record pointer and leaves its contents untouched.
    EXPECT_EQ(readDocument(R"({"domain": {}})"), -2);
    EXPECT_EQ(get_session_mail_db_info(), first);
    EXPECT_STREQ(first->name, "example.com");
    free_session_mail_db_info();

    // Asking for the record without reading creates an empty one, as the provisioning test shows.
    // The read after it is therefore refused as well.
    get_session_mail_db_info();
    EXPECT_EQ(readDocument(kSessionDocument), -2);
    EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{LOG_ERR, SESSION_ALREADY_INITIALIZED},
                                                          {LOG_ERR, SESSION_ALREADY_INITIALIZED}}));
}

TEST_F(SessionMailData, AStreamThatCannotBeReadFailsWithMinusThree)
{
    testsupport::ScratchDir dir;
    FILE* output = std::fopen(dir.file("out").c_str(), "w");
    testsupport::LogCapture log;
    // Reading a stream opened only for writing fails with EBADF. The reader returns -3 and logs
    // the descriptor, the error text and the errno.
    EXPECT_EQ(read_session_mail_db_info(output, false), -3);
    EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{LOG_ERR, formatText(SESSION_READ_FAILED, fileno(output),
                                                                               std::strerror(EBADF), EBADF)}}));
    std::fclose(output);
    // A failed read creates no record, so a later good read still succeeds.
    EXPECT_EQ(readDocument(kSessionDocument), 0);
}

TEST_F(SessionMailData, CheckReadyLeavesAQuietStreamAlone)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* input = fdopen(fds[0], "r");
    testsupport::LogCapture log;
    // With the ready check on and nothing yet in the pipe, the reader returns -1 and logs nothing.
    // It creates no record, which the query below confirms.
    EXPECT_EQ(read_session_mail_db_info(input, true), -1);
    EXPECT_TRUE(log.messages().empty());
    char** list = nullptr;
    EXPECT_EQ(get_mailnames_by_domain(nullptr, &list, "example.com"), -1); // still no record

    ASSERT_EQ(write(fds[1], kSessionDocument.data(), kSessionDocument.size()),
              static_cast<ssize_t>(kSessionDocument.size()));
    // Closing the write end gives the reader end-of-file after the document, so the second read
    // can finish.
    close(fds[1]);
    EXPECT_EQ(read_session_mail_db_info(input, true), 0);
    std::fclose(input);
    EXPECT_STREQ(get_session_mail_db_info()->name, "example.com");
}

// what labels the case in failure output; query fills the list it is given; expected is the list
// that should come back.
struct QueryCase {
    const char* what;
    std::function<int(char*** list)> query;
    Strings expected;
};

TEST_F(SessionMailData, ListQueriesAnswerForTheRecordsDomainOnly)
{
    ASSERT_EQ(readDocument(kSessionDocument), 0);
    // Domains are compared exactly against the lower-cased stored name, so "Example.COM" finds
    // nothing. A domain alias does not answer for the domain. Aliases are looked up by mailbox
    // name only, so "sales" finds no mailbox.
    const QueryCase cases[] = {
        {"mailnames",
         [](char*** l) { return get_mailnames_by_domain(nullptr, l, "example.com"); },
         {"info", "bare", "zero", "kilo"}},
        {"mailnames, other case", [](char*** l) { return get_mailnames_by_domain(nullptr, l, "Example.COM"); }, {}},
        {"mailnames, alias", [](char*** l) { return get_mailnames_by_domain(nullptr, l, "alias.net"); }, {}},
        {"aliases",
         [](char*** l) { return get_aliases_by_mailname(nullptr, l, "info", "example.com"); },
         {"sales", "help"}},
        {"aliases, none", [](char*** l) { return get_aliases_by_mailname(nullptr, l, "bare", "example.com"); }, {}},
        {"aliases, no such box",
         [](char*** l) { return get_aliases_by_mailname(nullptr, l, "sales", "example.com"); },
         {}},
        {"aliases, other domain",
         [](char*** l) { return get_aliases_by_mailname(nullptr, l, "info", "example.net"); },
         {}},
        {"domain aliases",
         [](char*** l) { return get_domaliases_by_domain(nullptr, l, "example.com"); },
         {"alias.net", "alias.org"}},
        {"domain aliases, other domain",
         [](char*** l) { return get_domaliases_by_domain(nullptr, l, "example.co"); },
         {}},
        {"maillists", [](char*** l) { return get_maillists_by_domain(nullptr, l, "example.com"); }, {"List-One"}},
        {"maillists, other domain", [](char*** l) { return get_maillists_by_domain(nullptr, l, "example.net"); }, {}},
    };
    for (const QueryCase& c : cases) {
        // The list starts out pointing at a stale array. This shows the query overwrites the
        // output pointer without appending to it or freeing it, which is why the stale array is
        // freed separately at the end.
        char** list = strarray_append(nullptr, "stale");
        char** stale = list;
        EXPECT_EQ(c.query(&list), 0) << c.what;
        if (c.expected.empty()) {
            // An empty answer is a null pointer, not an empty array.
            EXPECT_EQ(list, nullptr) << c.what;
        }
        EXPECT_EQ(taken(list), c.expected) << c.what;
        strarray_free(stale);
    }
}

TEST_F(SessionMailData, DomainByAliasGivesANewCopyOfTheRecordsName)
{
    ASSERT_EQ(readDocument(kSessionDocument), 0);
    char* domain = nullptr;
    ASSERT_EQ(get_domain_by_domainalias(nullptr, &domain, "alias.org"), 0);
    ASSERT_NE(domain, nullptr);
    EXPECT_STREQ(domain, "example.com");
    // The domain comes back as a new allocation, not the record's own name, so the caller must
    // free it.
    EXPECT_NE(domain, get_session_mail_db_info()->name);
    std::free(domain);
    // The domain's own name, an alias in different case and a prefix of an alias all match
    // nothing. In each case the call still returns 0 and sets the output to null.
    for (const char* alias : {"example.com", "Alias.NET", "alias.or"}) {
        domain = strdup("stale");
        char* stale = domain;
        EXPECT_EQ(get_domain_by_domainalias(nullptr, &domain, alias), 0);
        EXPECT_EQ(domain, nullptr) << alias;
        std::free(stale);
    }
}

TEST_F(SessionMailData, WithoutARecordEveryFunctionFailsAndNamesItself)
{
    // Without a record, each query returns -1 and each quota function returns 0. Every one of them
    // logs one SESSION_NOT_FILLED message naming itself.
    const struct {
        const char* function;
        std::function<int()> call;
        int failure;
    } cases[] = {
        {"get_domain_by_domainalias",
         [] {
             char* out = nullptr;
             return get_domain_by_domainalias(nullptr, &out, "alias.net");
         },
         -1},
        {"get_mailnames_by_domain",
         [] {
             char** out = nullptr;
             return get_mailnames_by_domain(nullptr, &out, "example.com");
         },
         -1},
        {"get_aliases_by_mailname",
         [] {
             char** out = nullptr;
             return get_aliases_by_mailname(nullptr, &out, "info", "example.com");
         },
         -1},
        {"get_domaliases_by_domain",
         [] {
             char** out = nullptr;
             return get_domaliases_by_domain(nullptr, &out, "example.com");
         },
         -1},
        {"get_maillists_by_domain",
         [] {
             char** out = nullptr;
             return get_maillists_by_domain(nullptr, &out, "example.com");
         },
         -1},
        {"store_default_mbox_quota", [] { return store_default_mbox_quota("example.com", 100); }, 0},
        {"rm_default_mbox_quota", [] { return rm_default_mbox_quota("example.com"); }, 0},
        {"store_domain_quota", [] { return store_domain_quota("example.com", 100); }, 0},
        {"rm_domain_quota", [] { return rm_domain_quota("example.com"); }, 0},
        {"rm_mbox_quota", [] { return rm_mbox_quota("example.com", "info"); }, 0},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(c.call(), c.failure) << c.function;
        EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{LOG_ERR, formatText(SESSION_NOT_FILLED, c.function)}}));
    }
}

TEST_F(SessionMailData, TheEmptyRecordOfAProvisioningRunAnswersNothing)
{
    // Getting the record before any read creates an empty one with a null name and no mails. A
    // second call returns the same record.
    mail_db_data_t* data = get_session_mail_db_info();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->name, nullptr);
    EXPECT_EQ(data->mails.count, 0u);
    EXPECT_EQ(get_session_mail_db_info(), data);

    testsupport::LogCapture log;
    char** list = nullptr;
    // With a null domain name, the domain-alias query refuses with -1 and names itself. The
    // mail-name query below instead answers 0 with a null list and logs nothing.
    EXPECT_EQ(get_domaliases_by_domain(nullptr, &list, "example.com"), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<LoggedMessage>{{LOG_ERR, formatText(SESSION_MISSING_DOMAIN, "get_domaliases_by_domain")}}));
    EXPECT_EQ(get_mailnames_by_domain(nullptr, &list, "example.com"), 0);
    EXPECT_EQ(list, nullptr);

    static char empty[] = "";
    // With an empty, non-null name, the domain-alias query answers 0 with a null list instead of
    // refusing.
    data->name = empty;
    data->mails.count = 0;
    list = strarray_append(nullptr, "stale");
    char** stale = list;
    EXPECT_EQ(get_domaliases_by_domain(nullptr, &list, "example.com"), 0);
    EXPECT_EQ(list, nullptr);
    strarray_free(stale);
    EXPECT_TRUE(list_mailnames_by_domain("example.com").empty());
    // Only the first refusal was logged; the calls after it were silent.
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(SessionMailData, SessionOnlyAdapters)
{
    ASSERT_EQ(readDocument(kSessionDocument), 0);
    Strings lists{"first"};
    // Found lists are appended after the existing entries. An unknown domain adds nothing and is
    // no error.
    append_maillists_by_domain(lists, "example.com");
    append_maillists_by_domain(lists, "example.net");
    EXPECT_EQ(lists, (Strings{"first", "List-One"}));
    try {
        append_active_domaliases_by_domain(lists, "example.com");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Function append_active_domaliases_by_domain is not implemented for JSON/STDIN");
    }
    // The throwing adapter leaves the list as it was.
    EXPECT_EQ(lists.size(), 2u);
}

// What the quota functions reported; the configuration reader's own notes
// (above LOG_DEBUG, about the sandbox's missing vnt.conf) are left out.
std::vector<LoggedMessage> reported(const testsupport::LogCapture& log)
{
    std::vector<LoggedMessage> result;
    // Syslog priorities run from LOG_EMERG at 0 to LOG_DEBUG at 7. Keeping levels up to LOG_DEBUG
    // drops only the higher-numbered notes.
    for (const LoggedMessage& message : log.messages())
        if (message.level <= LOG_DEBUG)
            result.push_back(message);
    return result;
}

// Quotas are written into real mailboxes under the sandbox's mailnames root.
class SessionQuota : public SessionMailData {
protected:
    void SetUp() override
    {
        // The skip comes before anything is read or written. The base SetUp then clears any
        // record, so this read is the first, and every quota test has the record for example.com.
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "writes under the mailnames root";
        SessionMailData::SetUp();
        ASSERT_EQ(readDocument(kSessionDocument), 0);
    }
    void TearDown() override
    {
        // The record is cleared first. Then the mailbox folders of both domains the tests use are
        // removed from the mailnames root.
        SessionMailData::TearDown();
        for (const char* domain : {"example.com", "other.org"})
            std::filesystem::remove_all(domainDir(domain));
    }

    static std::string domainDir(const std::string& domain)
    {
        // The mailnames root comes from the configuration, so the folders land wherever the
        // sandbox points it.
        return std::string(vnt_conf_get(VANTOR_MAILNAMES_D)) + "/" + domain;
    }
    static void makeMailbox(const std::string& domain, const std::string& mailname)
    {
        // Each mailbox is given the cur, new and tmp folders of a Maildir.
        for (const char* sub : {"cur", "new", "tmp"})
            std::filesystem::create_directories(domainDir(domain) + "/" + mailname + "/Maildir/" + sub);
    }
    // The quota line of the mailbox's maildirsize, "" when there is none.
    static std::string header(const std::string& domain, const std::string& mailname)
    {
        std::string path = domainDir(domain) + "/" + mailname + "/Maildir/maildirsize";
        if (!std::filesystem::exists(path))
            return "";
        std::string text = testsupport::readFile(path);
        // Only the text up to the first newline is returned, the "NS,MC" size and count line.
        return text.substr(0, text.find('\n'));
    }
};

TEST_F(SessionQuota, TheDefaultQuotaGoesToMailboxesWithoutTheirOwn)
{
    for (const char* mailname : {"info", "bare", "zero", "kilo"})
        makeMailbox("example.com", mailname);
    testsupport::LogCapture log;
    // Success is 1. Mailboxes with their own quota keep it (info 5242880, kilo 3072), and only
    // bare, which has none, gets 1000. The zero-quota mailbox is written as "1S,0C".
    EXPECT_EQ(store_default_mbox_quota("example.com", 1000), 1);
    EXPECT_EQ(header("example.com", "info"), "5242880S,0C");
    EXPECT_EQ(header("example.com", "bare"), "1000S,0C");
    EXPECT_EQ(header("example.com", "zero"), "1S,0C");
    EXPECT_EQ(header("example.com", "kilo"), "3072S,0C");

    // Removing the domain quota writes 0 into bare; storing one writes 2000. Removing the default
    // quota puts bare back to 0 and leaves info's own quota alone.
    EXPECT_EQ(rm_domain_quota("example.com"), 1);
    EXPECT_EQ(header("example.com", "bare"), "0S,0C");
    EXPECT_EQ(store_domain_quota("example.com", 2000), 1);
    EXPECT_EQ(header("example.com", "bare"), "2000S,0C");
    EXPECT_EQ(rm_default_mbox_quota("example.com"), 1);
    EXPECT_EQ(header("example.com", "bare"), "0S,0C");
    EXPECT_EQ(header("example.com", "info"), "5242880S,0C");
    EXPECT_TRUE(reported(log).empty());
}

TEST_F(SessionQuota, AnotherDomainIsRefusedAndNothingChanges)
{
    makeMailbox("example.com", "bare");
    testsupport::LogCapture log;
    // Another domain returns 0 and logs both the asked-for domain and the record's domain. No
    // maildirsize is written, so the header stays empty.
    EXPECT_EQ(store_default_mbox_quota("example.net", 1000), 0);
    EXPECT_EQ(reported(log),
              (std::vector<LoggedMessage>{{LOG_ERR, formatText(SESSION_WRONG_DOMAIN, "example.net", "example.com")}}));
    EXPECT_EQ(header("example.com", "bare"), "");
}

TEST_F(SessionQuota, TheFirstMailboxThatFailsEndsTheRun)
{
    for (const char* mailname : {"info", "bare", "kilo"}) // "zero" has no mailbox
        makeMailbox("example.com", mailname);
    testsupport::LogCapture log;
    // Mailboxes are processed in record order: info, bare, zero, kilo. Bare already holds 1000
    // when zero, which has no folder, fails and ends the run with 0. Kilo is never reached.
    EXPECT_EQ(store_default_mbox_quota("example.com", 1000), 0);
    const std::vector<LoggedMessage> messages = reported(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              (LoggedMessage{LOG_ERR, formatText(SESSION_DEFAULT_QUOTA_FAILED, "example.com", "zero")}));
    EXPECT_EQ(header("example.com", "bare"), "1000S,0C");
    EXPECT_EQ(header("example.com", "kilo"), "");
}

TEST_F(SessionQuota, RemovingAMailboxQuotaReappliesItsOwn)
{
    makeMailbox("example.com", "kilo");
    makeMailbox("example.com", "ghost");
    makeMailbox("other.org", "kilo");
    testsupport::LogCapture log;
    // Removing a mailbox quota writes back that mailbox's own quota from the record, 3072 bytes
    // here.
    EXPECT_EQ(rm_mbox_quota("example.com", "kilo"), 1);
    EXPECT_EQ(header("example.com", "kilo"), "3072S,0C");
    EXPECT_EQ(rm_mbox_quota("other.org", "kilo"), 1); // the domain is not compared
    EXPECT_EQ(header("other.org", "kilo"), "3072S,0C");
    EXPECT_TRUE(reported(log).empty());

    // A mailbox missing from the record is logged as not found, yet the call still returns 1 and
    // writes "1S,0C".
    EXPECT_EQ(rm_mbox_quota("example.com", "ghost"), 1);
    EXPECT_EQ(reported(log), (std::vector<LoggedMessage>{{LOG_ERR, formatText(SESSION_MAILBOX_NOT_FOUND, "ghost")}}));
    EXPECT_EQ(header("example.com", "ghost"), "1S,0C");
}

} // namespace
