// vantor-sendmail -t against Postfix itself: for each header block the mail
// handlers must see, one entry each, the recipients that Postfix's own
// `sendmail -t` queues for the same message in a private Postfix.
#include "e2e/vantor-sendmail/wrapper_fixture.h"
#include "mailflow/header_list.h"
#include "support/private_postfix.h"
#include "vantor-sendmail/sendmail_messages.h"

namespace sendmailtest {
namespace {

namespace msg = vantor::sendmail::msg;

class HeaderRecipientsTest : public SendmailTest {
protected:
    static inline testsupport::PrivatePostfix* postfix = nullptr;

    static void SetUpTestSuite()
    {
        SendmailTest::SetUpTestSuite();
        if (testsupport::inSandbox())
            postfix = new testsupport::PrivatePostfix();
    }
    static void TearDownTestSuite()
    {
        delete postfix;
        postfix = nullptr;
    }
};

TEST_F(HeaderRecipientsTest, HandlersSeeTheRecipientsPostfixQueues)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string headers;
        std::vector<std::string> recipients;
        // The handlers' form where it is not Postfix's internal one.
        std::vector<std::string> handlerForm = {};
    };
    const Case cases[] = {
        {"plain list", {"-t"}, "To: a@x.example, b@y.example\n", {"a@x.example", "b@y.example"}},
        {"display names",
         {"-t"},
         "To: Anne <a@x.example>, \"Bob B.\" <b@y.example>, Carl C. <c@z.example>\n",
         {"a@x.example", "b@y.example", "c@z.example"}},
        {"quoted display name with a comma",
         {"-t"},
         "To: \"Doe, John\" <john@x.example>, \"a@b, c\" <d@y.example>\n",
         {"john@x.example", "d@y.example"}},
        {"group",
         {"-t"},
         "To: team: a@x.example, Bee <b@y.example>;, c@z.example\n",
         {"a@x.example", "b@y.example", "c@z.example"}},
        {"empty group", {"-t"}, "To: undisclosed-recipients:;\nBcc: hidden@x.example\n", {"hidden@x.example"}},
        {"comments",
         {"-t"},
         "To: a@x.example (Anne, at a@home), (b@y, c) Bee <b@y.example> (x@z)\n",
         {"a@x.example", "b@y.example"}},
        {"folded",
         {"-t"},
         "To: a@x.example,\n\tBoss\n <b@y.example>,\n  c@z.example\n",
         {"a@x.example", "b@y.example", "c@z.example"}},
        {"to, cc and bcc",
         {"-t"},
         "To: a@x.example\ncc: b@y.example\nSubject: not@x.example\nBCC: c@z.example, d@z.example\n",
         {"a@x.example", "b@y.example", "c@z.example", "d@z.example"}},
        {"resent headers",
         {"-t"},
         "To: old@x.example\nCc: older@x.example\nResent-From: fwd@x.example\nResent-To: new@y.example\n"
         "Resent-Bcc: quiet@z.example\n",
         {"new@y.example", "quiet@z.example"}},
        {"to after resent-to",
         {"-t"},
         "Resent-To: new@y.example\nTo: old@x.example\nResent-Cc: also@y.example\n",
         {"new@y.example", "also@y.example"}},
        {"resent headers without resent recipients",
         {"-t"},
         "To: a@x.example\nResent-Date: Mon, 1 Jan 2024 10:00:00 +0000\nResent-From: fwd@x.example\n"
         "Resent-Message-Id: <1@x.example>\n",
         {"a@x.example"}},
        // The first line that is not a header ends the block: what follows
        // is body, headers or not.
        {"a line that is not a header", {"-t"}, "To: a@x.example\nbogus line\nCc: b@y.example\n", {"a@x.example"}},
        {"a name with a blank", {"-t"}, "To: a@x.example\nNot A Header: x\nCc: b@y.example\n", {"a@x.example"}},
        // Postfix's sendmail drops it before it reads the headers.
        {"mbox From line first",
         {"-t"},
         "From someone@x.example Mon Jan  1 00:00:00 2024\n>From again\nTo: a@x.example\n",
         {"a@x.example"}},
        // The blanks that end a continued line are inside the quotes.
        {"quoted string over two lines",
         {"-t"},
         "To: \"vic \n\ttim\"@x.example\n",
         {"vic   tim@x.example"},
         {"\"vic   tim\"@x.example"}},
        {"blank before the colon", {"-t"}, "To : a@x.example\nCc\t: b@y.example\n", {"a@x.example", "b@y.example"}},
        {"blank and a second colon", {"-t"}, "To :: a@x.example\n", {":a@x.example"}, {"\":a\"@x.example"}},
        {"command line and headers",
         {"-t", "first@x.example"},
         "To: a@x.example\n",
         {"first@x.example", "a@x.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = c.headers + "From: site@example.com\nSubject: s\n\nbody\n";
        const std::string id = postfix->submit(c.args, message);
        ASSERT_NE(id, "");
        EXPECT_EQ(postfix->recipients(id), c.recipients) << postfix->postcat(id);

        SetUp();
        addHandler({.name = "all", .address = "all-recipients"});
        const testsupport::RunResult result = send(c.args, message);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(handlerRuns("all").size(), 1u);
        const std::vector<std::string> run = handlerRuns("all")[0];
        EXPECT_EQ(std::vector<std::string>(run.begin() + 3, run.end()),
                  c.handlerForm.empty() ? c.recipients : c.handlerForm);
    }
}

TEST_F(HeaderRecipientsTest, TheHandlerVectorLimitCountsAddresses)
{
    // To headers of 4000 short addresses each, well below Postfix's header
    // size limit.
    const auto toHeaders = [](int addresses) {
        std::string text;
        for (int i = 0; i < addresses; ++i)
            text += (i % 4000 ? ", " : i ? "\nTo: " : "To: ") + std::string("u") + std::to_string(i) + "@x";
        return text + "\nFrom: site@example.com\nSubject: s\n\nbody\n";
    };
    // "", "none", the sender and 16380 recipients fill the 16383 entries.
    addHandler({.name = "all", .address = "all-recipients"});
    testsupport::RunResult result = send({"-t", "one@x.example"}, toHeaders(16379));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(handlerRuns("all").size(), 1u);
    const std::vector<std::string> run = handlerRuns("all")[0];
    ASSERT_EQ(run.size(), 3u + 16380u);
    EXPECT_EQ(run[3], "one@x.example");
    EXPECT_EQ(run.back(), "u16378@x");

    SetUp();
    addHandler({.name = "all", .address = "all-recipients"});
    result = send({"-t", "one@x.example"}, toHeaders(16380));
    EXPECT_EQ(result.exitCode, 70);
    EXPECT_NE(result.err.find(testsupport::formatText(msg::headerRecipientsTooMany, 16383)), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(msg::headerRecipientsFailed), std::string::npos) << result.err;
    EXPECT_TRUE(handlerRuns("all").empty());
}

// Postfix's sendmail -t reads a header line in pieces of 2048 bytes and
// refuses the message when a piece of a header comes once it holds 102400
// bytes, its lines joined with "\n": the wrapper refuses those messages
// before any handler runs, and takes every other one.
TEST_F(HeaderRecipientsTest, RefusesTheHeadersPostfixsSendmailRefuses)
{
    // "To: (c...c)" of length bytes on one line, or folded lines that hold
    // held bytes before the last line, which is last.
    const auto oneLine = [](size_t length) { return "To: (" + std::string(length - 6, 'c') + ")\n"; };
    const auto folded = [](size_t held, const std::string& last, const std::string& eol = "\n") {
        std::string text = "To: (";
        size_t joined = text.size();
        while (held - joined > 1000) {
            text += std::string(900, 'c') + eol + " ";
            joined += 902;
        }
        return text + std::string(held - joined, 'c') + eol + last + eol;
    };
    const std::string last = " ) v@x.example";
    struct Case {
        const char* what;
        std::string header;
        bool kept;
    };
    const Case cases[] = {
        {"one line of 102399 bytes", oneLine(102399), true},
        {"one line of 102400 bytes", oneLine(102400), false},
        {"102399 bytes before the last line", folded(102399, last), true},
        {"102400 bytes before the last line", folded(102400, last), false},
        {"CRLF lines, 102399 bytes", folded(102399, last, "\r\n"), true},
        {"CRLF lines, 102400 bytes", folded(102400, last, "\r\n"), false},
        {"the last line crosses the limit", folded(102399, " " + std::string(2000, 'c') + ") v@x.example"), true},
        {"a line of whole pieces to the limit", folded(100351, " " + std::string(2046, 'c') + ")"), false},
        {"a line one byte shorter", folded(100351, " " + std::string(2045, 'c') + ")"), true},
        {"a Subject header", "To: v@x.example\n" + folded(102400, last).replace(0, 3, "Subject:"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = "From: site@example.com\n" + c.header + "Cc: w@x.example\n\nbody\n";
        const testsupport::RunResult postfixSent =
            testsupport::run({"/usr/sbin/sendmail", "-C", postfix->conf(), "-t", "-i"}, message);
        EXPECT_EQ(postfixSent.exitCode == 0, c.kept) << postfixSent.err;

        SetUp();
        addHandler({.name = "all", .address = "all-recipients"});
        const testsupport::RunResult result = send({"-t", "-i"}, message);
        if (c.kept) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(handlerRuns("all").size(), 1u);
        } else {
            EXPECT_EQ(result.exitCode, 70);
            EXPECT_NE(result.err.find(msg::headerRecipientsTooLong), std::string::npos) << result.err;
            EXPECT_TRUE(handlerRuns("all").empty());
        }
    }
}

// Recipients in headers the reader could not take are recipients the
// handlers would never see: -t then sends nothing.
TEST_F(HeaderRecipientsTest, AHeaderBlockTheReaderCannotTakeStopsTheMessage)
{
    std::string tooMany = "To: a@x.example\n";
    for (int i = 0; i <= HEADER_LIST_LIMIT; ++i)
        tooMany += "X-N: " + std::to_string(i) + "\n";
    tooMany += "Cc: victim@x.example\n\nbody\n";
    for (const std::string& message : {tooMany, std::string("To: a@x.example,\n victim@x.example")}) {
        SetUp();
        addHandler({.name = "all", .address = "all-recipients"});
        const testsupport::RunResult result = send({"-t", "-i", "b@y.example"}, message);
        EXPECT_EQ(result.exitCode, 70);
        EXPECT_NE(result.err.find(msg::headerRecipientsFailed), std::string::npos) << result.err;
        EXPECT_TRUE(handlerRuns("all").empty());

        // Without -t the headers name no recipient: the handlers run.
        SetUp();
        addHandler({.name = "all", .address = "all-recipients"});
        EXPECT_EQ(send({"-i", "b@y.example"}, message).exitCode, 0);
        EXPECT_EQ(handlerRuns("all").size(), 1u);
    }
}

// Postfix bounces mail for a domain that is no host name unsent: no handler
// judges it, and a message for such recipients alone goes to Postfix
// without any handler run.
TEST_F(HeaderRecipientsTest, NoHandlerSeesARecipientPostfixBouncesForItsSyntax)
{
    addHandler({.name = "all", .address = "all-recipients"});
    testsupport::RunResult result = send({"-i", "victim@example..org", "b@y.example", "c@"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto runs = handlerRuns("all");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 3, runs[0].end()), std::vector<std::string>{"b@y.example"});

    SetUp();
    addHandler({.name = "all", .address = "all-recipients"});
    result = send({"-i", "-t"}, "To: <<victim@example.org>>, c@\nSubject: s\n\nbody\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(handlerRuns("all").empty());
}

} // namespace
} // namespace sendmailtest
