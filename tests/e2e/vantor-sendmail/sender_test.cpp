// vantor-sendmail's senders and identities: the envelope sender settled for
// each kind of caller, the KVX_ variables the handlers see, CHMFROM, the
// recipients of -t, and the users the handlers and the real sendmail run as.
#include "e2e/vantor-sendmail/wrapper_fixture.h"

namespace sendmailtest {
namespace {

// data.db: vsmtest's subscription holds example.com and its alias example.org.
void createOutgoingDb()
{
    // The parent folder is created so sqlite3_open can make the file; SetUp deletes only the file,
    // so each case that calls this starts from an empty database.
    fs::create_directories(fs::path(kOutgoingDb).parent_path());
    sqlite3* db = nullptr;
    // ASSERT_EQ in a void helper returns only from this helper on failure; the calling test
    // carries on without a database.
    ASSERT_EQ(sqlite3_open(kOutgoingDb.c_str(), &db), SQLITE_OK);
    // Two subscriptions keep the system user's own names (example.com and its alias example.org)
    // apart from another subscription's names, so a foreign From can be told from an own one.
    sql(db,
        "CREATE TABLE subscriptions (id INTEGER);"
        "CREATE TABLE sysusers (name TEXT, subscription_id INTEGER);"
        "CREATE TABLE domains (id INTEGER, name TEXT, subscription_id INTEGER);"
        "CREATE TABLE domain_aliases (name TEXT, domain_id INTEGER);"
        "INSERT INTO subscriptions VALUES (1), (2);"
        "INSERT INTO sysusers VALUES ('vsmtest', 1), ('other', 2);"
        "INSERT INTO domains VALUES (10, 'example.com', 1), (20, 'foreign.example', 2);"
        "INSERT INTO domain_aliases VALUES ('example.org', 10), ('foreign.org', 20);");
    sqlite3_close(db);
}

std::string withFrom(const std::string& from)
{
    // From comes first, with a fixed To and Subject; the case with no From builds its input
    // without this helper.
    return "From: " + from + "\nTo: one@example.net\nSubject: s\n\nbody\n";
}

TEST_F(SendmailTest, EnvelopeSenderIsSettledPerCaller)
{
    // Each case pairs a caller, the wrapper's arguments and a From header with the argument vector
    // the recording real sendmail must receive.
    struct Case {
        std::string name;
        Who who;
        std::vector<std::string> args;
        std::string from;
        std::vector<std::string> sent; // the real sendmail's arguments
    };
    const std::string rcpt = "one@example.net";
    const Case cases[] = {
        {"web server takes From",
         Who::www_data,
         {"-t", "-i"},
         "\"Shop, Inc\" <shop@site.example>",
         {"-f", "shop@site.example", "-t", "-i"}},
        {"web server keeps its -f",
         Who::www_data,
         {"-fgiven@site.example", rcpt},
         "Shop <shop@site.example>",
         {"-fgiven@site.example", rcpt}},
        {"empty -f counts as none",
         Who::www_data,
         {"-f", "", rcpt},
         "shop@site.example",
         {"-f", "shop@site.example", rcpt}},
        {"<> counts as none",
         Who::www_data,
         {"-r", "<>", "-i", rcpt},
         "shop@site.example",
         {"-f", "shop@site.example", "-i", rcpt}},
        {"earlier -f options go",
         Who::popuser,
         {"-ifx", "-f", "", rcpt},
         "box@mail.example",
         {"-f", "box@mail.example", "-i", rcpt}},
        {"own domain", Who::sys_user, {rcpt}, "Me <me@example.com>", {"-f", "me@example.com", rcpt}},
        {"own alias", Who::sys_user, {rcpt}, "me@example.org", {"-f", "me@example.org", rcpt}},
        {"foreign domain", Who::sys_user, {rcpt}, "boss@foreign.example", {"-f", "vsmtest@example.com", rcpt}},
        {"no From", Who::sys_user, {rcpt}, "", {"-f", "vsmtest@example.com", rcpt}},
        {"root has no vhost home", Who::root, {rcpt}, "boss@foreign.example", {rcpt}},
    };
    for (const Case& c : cases) {
        // SetUp is called by hand because TEST_F runs it only once per test; it clears the spool,
        // the records, the handlers and data.db between cases.
        SetUp();
        // The database is filled after SetUp, which would otherwise delete it again.
        createOutgoingDb();
        addHandler({.name = "seen"});
        const std::string input = c.from.empty() ? "Subject: s\n\nbody\n" : withFrom(c.from);
        testsupport::RunResult result = send(c.args, input, c.who);
        EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.err;
        EXPECT_EQ(sendmailArgs(), c.sent) << c.name;
        ASSERT_EQ(handlerRuns("seen").size(), 1u) << c.name;
        const std::vector<std::string> run = handlerRuns("seen")[0];
        const std::string expected = c.who == Who::root  ? "root@"
                                     : c.sent[0] == "-f" ? c.sent[1]
                                                         : "given@site.example";
        // rfind at position 0 is a prefix test, so root's address may carry any domain after "@".
        EXPECT_EQ(run[2].rfind(expected, 0), 0u) << c.name << ": " << run[2];
    }
}

TEST_F(SendmailTest, HandlersSeeWhoIsCalling)
{
    struct Case {
        std::string name;
        Who who;
        std::vector<std::string> env;
        std::map<std::string, std::string> expected; // "" stands for absent
    };
    // The ids are looked up at run time because addSysUser takes the first free id from 2790
    // upward.
    const std::string userId = std::to_string(getpwnam(kSysUser.c_str())->pw_uid);
    const std::string popId = std::to_string(getpwnam("popuser")->pw_uid);
    const Case cases[] = {
        {"root",
         Who::root,
         {"KV_VHOST_ID=5", "KV_SENDER_EMAIL=x@y.example"},
         {{"KVX_SENDER_USER_ID", "0"}, {"KVX_SENDER_VHOST_ID", ""}, {"KVX_OVERRIDE_SENDER", ""}}},
        {"web server",
         Who::www_data,
         {"KV_VHOST_ID=42", "KVX_SENDER_USER_ID=0"},
         {{"KVX_SENDER_VHOST_ID", "42"}, {"KVX_SENDER_USER_ID", ""}, {"KV_VHOST_ID", ""}}},
        {"web server without id", Who::www_data, {}, {{"KVX_SENDER_VHOST_ID", "="}}},
        {"mail service",
         Who::popuser,
         {"KV_SENDER_EMAIL=box@mail.example"},
         {{"KVX_OVERRIDE_SENDER", "box@mail.example"}, {"KVX_SENDER_USER_ID", ""}}},
        {"mail service without sender", Who::popuser, {"KV_SENDER_EMAIL="}, {{"KVX_SENDER_USER_ID", popId}}},
        {"system user",
         Who::sys_user,
         {"KVX_OVERRIDE_SENDER=forged@x.example"},
         {{"KVX_SENDER_USER_ID", userId}, {"KVX_OVERRIDE_SENDER", ""}}},
    };
    for (const Case& c : cases) {
        SetUp();
        addHandler({.name = "seen"});
        std::vector<std::string> env = c.env;
        env.push_back("VANTOR_LOG_LEVEL=7");
        env.push_back("NOT_FOR_HANDLERS=1");
        testsupport::RunResult result = send({"one@example.net"}, kMessage, c.who, env);
        ASSERT_EQ(result.exitCode, 0) << c.name << "\n" << result.err;
        std::map<std::string, std::string> seen = handlerEnv("seen");
        for (const auto& [name, value] : c.expected) {
            if (value.empty()) {
                EXPECT_EQ(seen.count(name), 0u) << c.name << ": " << name;
            } else {
                EXPECT_EQ(seen[name], value == "=" ? "" : value) << c.name << ": " << name;
            }
        }
        EXPECT_EQ(seen["KVX_INSIDE_SENDMAIL"], "1") << c.name;
        // PATH and LC_ALL are fixed values whoever the caller is.
        EXPECT_EQ(seen["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
        EXPECT_EQ(seen["LC_ALL"], "C");
        EXPECT_EQ(seen["VANTOR_LOG_LEVEL"], "7");
        EXPECT_FALSE(seen["VANTOR_LOG_TRACE_ID"].empty());
        EXPECT_EQ(seen.count("NOT_FOR_HANDLERS") + seen.count("VNT_SANDBOX"), 0u) << c.name;

        // The real sendmail gets the caller's environment without the identity.
        std::map<std::string, std::string> real = sendmailEnv();
        // The identity variables, whether given by the caller or set by the wrapper, are stripped
        // before the real sendmail runs.
        for (const char* name :
             {"KV_VHOST_ID", "KVX_SENDER_VHOST_ID", "KVX_SENDER_USER_ID", "KV_SENDER_EMAIL", "KVX_OVERRIDE_SENDER"})
            EXPECT_EQ(real.count(name), 0u) << c.name << ": " << name;
        EXPECT_EQ(real["KVX_INSIDE_SENDMAIL"], "1");
        EXPECT_EQ(real["NOT_FOR_HANDLERS"], "1");
    }
}

TEST_F(SendmailTest, HandlersRunAsPopuserAndSendmailAsTheCaller)
{
    // The same -f is used for every caller so that only the identity differs: handlers always run
    // as popuser, while the real sendmail keeps the caller's uid with the vantorsendmail group.
    for (Who who : {Who::root, Who::www_data, Who::popuser, Who::sys_user}) {
        SetUp();
        addHandler({.name = "seen"});
        testsupport::RunResult result = send({"-f", "a@example.com", "one@example.net"}, kMessage, who);
        ASSERT_EQ(result.exitCode, 0) << userName(who) << "\n" << result.err;
        EXPECT_EQ(handlerIds("seen"), idsOf("popuser", "popuser")) << userName(who);
        EXPECT_EQ(sendmailIds(), idsOf(userName(who), "vantorsendmail")) << userName(who);
    }
}

TEST_F(SendmailTest, MissingSendmailGroupStillDropsRoot)
{
    // FileEdit restores /etc/group when the test ends, even if an assertion fails.
    FileEdit groups("/etc/group");
    groups.dropLinesStartingWith("vantorsendmail:");
    testsupport::RunResult result = send({"one@example.net"}, kMessage, Who::www_data);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("Unable to get sendmail group passwd record"), std::string::npos) << result.err;
    // Without that group the wrapper still drops root and falls back to the caller's own group.
    EXPECT_EQ(sendmailIds(), idsOf("www-data", "www-data"));

    // The direct hand-over too.
    send({"-bp"}, "", Who::www_data);
    EXPECT_EQ(sendmailIds(), idsOf("www-data", "www-data"));
}

TEST_F(SendmailTest, HostWithoutWwwDataNeverTakesRootForIt)
{
    FileEdit passwd("/etc/passwd");
    // Without www-data in passwd, the root caller with KV_VHOST_ID set must not be treated as the
    // web server.
    passwd.dropLinesStartingWith("www-data:");
    addHandler({.name = "seen"});
    testsupport::RunResult result = send({"one@example.net"}, withFrom("x@site.example"), Who::root, {"KV_VHOST_ID=9"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, std::string> seen = handlerEnv("seen");
    EXPECT_EQ(seen.count("KVX_SENDER_VHOST_ID"), 0u);
    // KV_VHOST_ID is ignored and the user id stays 0.
    EXPECT_EQ(seen["KVX_SENDER_USER_ID"], "0");
    // Nor is root's From taken as the web server's would be.
    EXPECT_EQ(sendmailArgs(), std::vector<std::string>{"one@example.net"});
}

TEST_F(SendmailTest, ChmfromOfBeforeSendmailReplacesTheSender)
{
    const std::string chmfrom = "cat; echo 'DATA CHMFROM:  new@example.org \r' >&2";
    addHandler({.name = "early", .queue = kBeforeSendmail, .body = chmfrom});
    EXPECT_EQ(send({"-i", "-f", "old@example.com", "-rold2@example.com", "one@example.net"}).exitCode, 0);
    EXPECT_EQ(sendmailArgs(), (std::vector<std::string>{"-f", "new@example.org", "-i", "one@example.net"}));

    SetUp();
    // Queue 3, before remote, is the case where CHMFROM must not change the envelope sender.
    addHandler({.name = "late", .queue = kBeforeRemote, .body = chmfrom});
    EXPECT_EQ(send({"-f", "old@example.com", "one@example.net"}).exitCode, 0);
    // The handler is shown to have run, so the unchanged arguments come from the queue's rule and
    // not from a skipped handler.
    EXPECT_EQ(handlerRuns("late").size(), 1u);
    EXPECT_EQ(sendmailArgs(), (std::vector<std::string>{"-f", "old@example.com", "one@example.net"}));
}

TEST_F(SendmailTest, RecipientsComeFromArgumentsAndHeaders)
{
    struct Case {
        std::vector<std::string> args;
        std::string headers;
        std::vector<std::string> recipients;
    };
    const Case cases[] = {
        {{"-t"},
         "To: a@x.example, b@y.example\nCc: c@z.example\nbcc:\nBCC: d@z.example\n",
         {"a@x.example", "b@y.example", "c@z.example", "d@z.example"}},
        {{"-oi", "-t", "first@x.example"}, "To: a@x.example\n", {"first@x.example", "a@x.example"}},
        // Read as Postfix's sendmail reads them: an option takes no argument
        // beyond its value, and the first operand ends the options.
        // A bare name is delivered with $myorigin.
        {{"-oMr", "esmtp", "r@x.example"}, "To: ignored@x.example\n", {"esmtp" + atMyorigin(), "r@x.example"}},
        {{"-Q", "-i", "-oi", "r@x.example"}, "", {"r@x.example"}},
        {{"r@x.example", "-oi", "--", "-strange@x.example"},
         "",
         {"r@x.example", "-oi" + atMyorigin(), "--" + atMyorigin(), "-strange@x.example"}},
        {{"-i", "--", "-strange@x.example"}, "", {"-strange@x.example"}},
    };
    // Postfix bounces a recipient that starts with '-' unless told not to:
    // told so here, it delivers to every operand above.
    FileEdit mainCf("/etc/postfix/main.cf");
    // FileEdit has already saved main.cf before postconf changes it, so its destructor restores
    // the original.
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "allow_min_user = yes"}).exitCode, 0);
    // postconf has just rewritten main.cf, so the file is aged again.
    testsupport::ageFile("/etc/postfix/main.cf");
    for (const Case& c : cases) {
        // Each case starts from a clean spool and records, but main.cf stays edited for the whole
        // loop.
        SetUp();
        addHandler({.name = "all", .address = "all-recipients"});
        testsupport::RunResult result = send(c.args, c.headers + "From: a@example.com\nSubject: s\n\nbody\n");
        // c.args[0] serves as the case's label in messages.
        ASSERT_EQ(result.exitCode, 0) << c.args[0] << "\n" << result.err;
        ASSERT_EQ(handlerRuns("all").size(), 1u);
        const std::vector<std::string> run = handlerRuns("all")[0];
        // The handler's first three arguments are not recipients. Recipients start at run[3], in
        // the order of the operands and then the headers.
        EXPECT_EQ(std::vector<std::string>(run.begin() + 3, run.end()), c.recipients) << c.args[0];
        // run[1] is expected to read "ctx" for every case.
        EXPECT_EQ(run[1], "ctx");
    }
}

} // namespace
} // namespace sendmailtest
