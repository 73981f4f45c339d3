// vnt-pc-remote through a real Postfix: the client sees the handlers'
// verdicts and reply texts, and the queued message carries their rewrite.
#include <sys/inotify.h>

#include <set>

#include "milter_fixture.h"

namespace miltere2e {
namespace {

// The files made in the spool folder while it lives (a handler's output
// beside its input, name.tmp, counts as its input's).
class SpoolFilesMade {
public:
    // The descriptor is non-blocking, so the read loop in names() ends with -1 once no events are
    // pending instead of waiting for more.
    SpoolFilesMade() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Only creations after this watch is added are seen, so an instance has to exist before
        // the message is sent. A failed watch is reported but does not stop the test.
        EXPECT_GE(inotify_add_watch(fd_, kSpool.c_str(), IN_CREATE), 0) << std::strerror(errno);
    }
    // Closing the descriptor also drops its watch.
    ~SpoolFilesMade() { close(fd_); }
    // A copy would hold the same descriptor and close it a second time.
    SpoolFilesMade(const SpoolFilesMade&) = delete;
    SpoolFilesMade& operator=(const SpoolFilesMade&) = delete;

    // Drains every pending event into names_ and returns a copy of the whole set. Because names
    // accumulate, later calls still report files already counted, even if those files have since
    // been removed.
    std::set<std::string> names()
    {
        // Events are cast in place from this buffer, so it needs inotify_event's alignment. 64 KiB
        // holds many records, each a header plus its padded name.
        alignas(inotify_event) char buffer[65536];
        // Ends on 0 or on -1 (EAGAIN from the non-blocking descriptor). A short read still leaves
        // earlier events counted.
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Events that carry no name are skipped.
                if (event->len > 0) {
                    // The name is NUL-padded up to len bytes, and the string stops at the first
                    // NUL.
                    std::string name = event->name;
                    // For example, "abc.tmp" becomes "abc", which the set already holds for the
                    // input "abc", so a handler's input and output count as one file.
                    if (name.ends_with(".tmp"))
                        name.resize(name.size() - 4);
                    names_.insert(name);
                }
                // Steps over the fixed header and the name bytes. With Linux's 16-byte header and
                // len 16, the next record starts 32 bytes further on.
                at += sizeof(inotify_event) + event->len;
            }
        return names_;
    }

private:
    int fd_;
    // Lives as long as the object, so a name seen once stays counted.
    std::set<std::string> names_;
};

// SetUp has cleared handlers.db, so no handler applies to this message.
TEST_F(MilterTest, WithoutHandlersTheMessageIsQueuedUnchanged)
{
    const Session session = send();
    // Without a queue id there is nothing to postcat, so the test stops here and prints the
    // transcript.
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    const std::string queued = postfix->postcat(session.queueId());
    EXPECT_NE(queued.find("Subject: hello"), std::string::npos) << queued;
    EXPECT_NE(queued.find("body line"), std::string::npos) << queued;
}

TEST_F(MilterTest, PassingBeforeDataHandlerSeesSenderAndEachRecipient)
{
    // With no command given, the handler is the fixture's recording one, whose argv handlerRuns
    // reads back.
    addHandler({"bd", kBeforeData});
    // The mixed-case sender checks that the handler sees it lower-cased.
    const Session session = send(kMessage, "Sender@Example.NET", {"one@example.org", "two@example.org"});
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    const auto runs = handlerRuns("bd");
    ASSERT_EQ(runs.size(), 2u);
    // Lower-cased; the global "all" handler runs once per recipient.
    EXPECT_EQ(runs[0], (std::vector<std::string>{kHandlerBin + "/bd", "ctx", "sender@example.net", "one@example.org"}));
    // Index 3 of a run's argv is the recipient and index 2 is the sender.
    EXPECT_EQ(runs[1][3], "two@example.org");
    EXPECT_NE(postfix->postcat(session.queueId()).find("Subject: hello"), std::string::npos);
}

// Postfix passes every RCPT TO, a repeated one too. A recipient-domain
// handler runs once for each recipient of its domain (not once per recipient
// for each of them), a recipient named twice runs its handlers once, and an
// address far longer than 501 bytes still runs its domain's handler.
TEST_F(MilterTest, EachHandlerRunsOnceForEachRecipientItAppliesTo)
{
    addHandler({.name = "dom", .queue = kBeforeQueue, .type = kRecipientDomain, .address = "example.org"});
    addHandler({.name = "rcpt", .queue = kBeforeQueue, .type = kRecipient, .address = "one@example.org"});
    addHandler({.name = "all", .queue = kBeforeQueue});
    // 600 letters plus "@example.org" make a 612-byte address.
    const std::string longer = std::string(600, 'v') + "@example.org";
    const Session session =
        send(kMessage, "sender@example.net",
             {"one@example.org", "two@example.org", "one@example.org", "three@example.net", longer});
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    using Recipients = std::vector<std::string>;
    EXPECT_EQ(runRecipients("dom"), (Recipients{"one@example.org", "two@example.org", longer}));
    EXPECT_EQ(runRecipients("rcpt"), Recipients{"one@example.org"});
    // Four distinct recipients give four runs of the global handler, in the order they were first
    // given.
    EXPECT_EQ(runRecipients("all"), (Recipients{"one@example.org", "two@example.org", "three@example.net", longer}));
}

TEST_F(MilterTest, OnlyBeforeDataHandlersLetPostfixAcceptAtData)
{
    // wc -c records how many bytes the handler was given on its standard input.
    addHandler({"bd", kBeforeData, "wc -c >" + kRecords + "/bd.size"});
    // Created before the message is sent, so every spool file made for it is counted.
    SpoolFilesMade made;
    // queuedAs gives an empty id unless the reply to the final dot starts with 250.
    const std::string id =
        SmtpClient::queuedAs(SmtpClient(plainSmtp).sendMessage("sender@example.net", "rcpt@example.org", kMessage));
    ASSERT_FALSE(id.empty());
    // The handler ran on an empty file, and that was the only file made: no
    // spool for headers and body, which Postfix no longer sent.
    EXPECT_EQ(testsupport::readFile(kRecords + "/bd.size"), "0\n");
    // The handler's own input file, together with any .tmp beside it, counts as one name.
    EXPECT_EQ(made.names().size(), 1u);
    const std::string queued = postfix->postcat(id);
    EXPECT_NE(queued.find("From: Sender <sender@example.net>\nTo: rcpt@example.org\nSubject: hello\n"),
              std::string::npos)
        << queued;
    // body() returns only what follows the empty line that ends the headers.
    EXPECT_EQ(postfix->body(id), "body line\n") << queued;
}

TEST_F(MilterTest, BeforeDataRejectGetsPostfixOwnReplyNotTheHandlerText)
{
    // Two standard-error lines: a reply request, then the REJECT verdict.
    addHandler({"bd", kBeforeData, "echo 'DATA REPLY:554:5.7.0 handler text' >&2; echo REJECT >&2"});
    // Counts held messages before sending, so an unchanged count afterwards shows nothing was
    // queued.
    const size_t held = postfix->held();
    const Session session = send();
    // Only the class of the reply is checked, a permanent 5.
    EXPECT_EQ(session.finalReply().substr(0, 1), "5") << session.transcript;
    EXPECT_EQ(session.transcript.find("handler text"), std::string::npos) << session.transcript;
    EXPECT_EQ(postfix->held(), held);
}

TEST_F(MilterTest, BeforeQueueRewriteIsWhatPostfixQueues)
{
    addHandler({"rewrite", kBeforeQueue,
                "sed -e 's/^Subject: hello/Subject: rewritten/' -e 's/^body line/new body/' -e '1i X-Added: yes'"});
    const Session session =
        send("Received: from a\nReceived: from b\nFrom: s@example.net\nSubject: hello\n\nbody line\n");
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    const std::string queued = postfix->postcat(session.queueId());
    EXPECT_NE(queued.find("Subject: rewritten"), std::string::npos) << queued;
    EXPECT_EQ(queued.find("Subject: hello"), std::string::npos) << queued;
    EXPECT_NE(queued.find("new body"), std::string::npos) << queued;
    EXPECT_EQ(queued.find("body line"), std::string::npos) << queued;
    // Every header once, in the handler's order.
    const size_t added = queued.find("X-Added: yes"), a = queued.find("Received: from a"),
                 b = queued.find("Received: from b");
    ASSERT_NE(added, std::string::npos) << queued;
    // Added header first, then the Received headers in their received order.
    EXPECT_LT(added, a);
    EXPECT_LT(a, b);
    // A Received header appearing twice would mean the original headers were kept next to the
    // rewrite.
    EXPECT_EQ(count(queued, "Received: from a"), 1u) << queued;
}

// The handlers' result is read as Postfix reads a message: its first line
// that is not a header ends the headers and starts the body, whole.
TEST_F(MilterTest, ALineOfTheResultThatIsNoHeaderStartsItsBody)
{
    // cat consumes the whole input before the fixed output is printed, and that output has CRLF
    // line ends.
    addHandler({"garbled", kBeforeQueue,
                "cat >/dev/null; printf 'Subject: rewritten\\r\\nnot a header\\r\\nX-After: no\\r\\n\\r\\nbody\\r\\n'"});
    const Session session = send();
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    const std::string queued = postfix->postcat(session.queueId());
    EXPECT_NE(queued.find("Subject: rewritten"), std::string::npos) << queued;
    EXPECT_EQ(queued.find("Subject: hello"), std::string::npos) << queued;
    // Everything from "not a header" on is body, including the header-like X-After line and the
    // empty line after it, with CRLF turned into LF.
    EXPECT_EQ(postfix->body(session.queueId()), "not a header\nX-After: no\n\nbody\n") << queued;
}

TEST_F(MilterTest, HandlerThatDropsTheBodyLeavesNoneOfTheReceivedBody)
{
    // Headers and the empty line that ends them, nothing after.
    addHandler({"headers-only", kBeforeQueue, "sed -n '1,/^\r*$/p'"});
    const Session session = send();
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    const std::string queued = postfix->postcat(session.queueId());
    EXPECT_NE(queued.find("Subject: hello"), std::string::npos) << queued;
    // Not even an empty line stands in for it.
    EXPECT_EQ(postfix->body(session.queueId()), "") << queued;
}

TEST_F(MilterTest, BodyOfManyChunksComesBackWholeAfterARewrite)
{
    addHandler({"rewrite", kBeforeQueue, "sed 's/^Subject: hello/Subject: rewritten/'"});
    // Numbered lines: a chunk lost, doubled or sent out of order shows.
    std::string body;
    // Builds lines until the body exceeds 5 × 32768 + 1000 = 164840 bytes, so it spans more than
    // five 32768-byte chunks.
    for (int i = 0; body.size() < 5 * 32768 + 1000; ++i)
        body += "line " + std::to_string(i) + " " + std::string(60 + i % 7, static_cast<char>('a' + i % 26)) + "\n";
    const std::string id = SmtpClient::queuedAs(SmtpClient(plainSmtp).sendMessage(
        "sender@example.net", "rcpt@example.org", "From: s@example.net\nSubject: hello\n\n" + body));
    ASSERT_FALSE(id.empty());
    const std::string queued = postfix->postcat(id);
    EXPECT_NE(queued.find("Subject: rewritten"), std::string::npos) << queued.substr(0, 2000);
    const std::string got = postfix->body(id);
    EXPECT_EQ(got.size(), body.size());
    // On a mismatch, reports the offset of the first differing byte instead of printing both
    // bodies.
    EXPECT_TRUE(got == body) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), body.begin(), body.end()).first - got.begin();
}

TEST_F(MilterTest, DeferWithReplyActionShowsHandlerTextWithPercentIntact)
{
    // The % in the text checks that the reply reaches the client verbatim.
    addHandler({"quota", kBeforeQueue, "echo 'DATA REPLY:452:4.2.2 Mailbox is 100% full' >&2; echo DEFER >&2"});
    const size_t held = postfix->held();
    const Session session = send();
    // The whole reply is compared, so code, enhanced status and text must all come through.
    EXPECT_EQ(session.finalReply(), "452 4.2.2 Mailbox is 100% full") << session.transcript;
    EXPECT_EQ(postfix->held(), held);
}

TEST_F(MilterTest, RejectInBeforeRemoteWithReplyAction)
{
    addHandler({"remote", kBeforeRemote, "echo 'DATA REPLY:550:5.7.1 Not from here' >&2; echo REJECT >&2"});
    const Session session = send();
    EXPECT_EQ(session.finalReply(), "550 5.7.1 Not from here") << session.transcript;
}

TEST_F(MilterTest, StopDiscardsTheMessage)
{
    // STOP gives the client a 250 reply, while the held count shows nothing was queued.
    addHandler({"stop", kBeforeQueue, "echo STOP >&2"});
    const size_t held = postfix->held();
    const Session session = send();
    EXPECT_EQ(session.finalReply().substr(0, 3), "250") << session.transcript;
    EXPECT_EQ(postfix->held(), held);
}

TEST_F(MilterTest, ChmfromChangesSenderAndPicksBeforeRemoteHandlersOfTheNewSender)
{
    // cat passes the message through unchanged, and the CHMFROM line is emitted after it.
    addHandler({"chmfrom", kBeforeQueue, "cat; echo 'DATA CHMFROM: bounce@example.com ' >&2"});
    // Positional fields: name, queue, command, type, address. This one applies only to the
    // original sender.
    addHandler({"old", kBeforeRemote, "cat", kSender, "sender@example.net"});
    addHandler({"new", kBeforeRemote, "cat", kSender, "bounce@example.com"});
    const Session session = send();
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    EXPECT_NE(postfix->postcat(session.queueId()).find("sender: bounce@example.com"), std::string::npos)
        << postfix->postcat(session.queueId());
    // Before-remote handlers are chosen by the sender as changed by CHMFROM, so the handler for
    // the original sender never runs.
    EXPECT_TRUE(handlerRuns("old").empty());
    ASSERT_EQ(handlerRuns("new").size(), 1u);
    EXPECT_EQ(handlerRuns("new")[0][2], "bounce@example.com");
}

TEST_F(MilterTest, ChmfromOfBeforeRemoteHandlerIsIgnored)
{
    addHandler({"remote", kBeforeRemote, "cat; echo 'DATA CHMFROM: bounce@example.com' >&2"});
    const Session session = send();
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    ASSERT_EQ(handlerRuns("remote").size(), 1u);
    const std::string queued = postfix->postcat(session.queueId());
    // The envelope sender stays the one given in MAIL FROM.
    EXPECT_NE(queued.find("\nsender: sender@example.net\n"), std::string::npos) << queued;
    EXPECT_EQ(queued.find("bounce@example.com"), std::string::npos) << queued;
}

TEST_F(MilterTest, ReplyWithSuccessCodeOnPassingHandlerIsATemporaryFailure)
{
    // A 250 reply requested by a handler that passes the message yields a temporary failure.
    addHandler({"odd", kBeforeQueue, "cat; echo 'DATA REPLY:250 fine' >&2"});
    const Session session = send();
    EXPECT_EQ(session.finalReply().substr(0, 1), "4") << session.transcript;
}

TEST_F(MilterTest, HandlerEnvironmentAndIdentity)
{
    addHandler({"env", kBeforeQueue});
    const Session plainRun = send();
    ASSERT_FALSE(plainRun.queueId().empty()) << plainRun.transcript;
    auto env = handlerEnv("env");
    EXPECT_EQ(env["TCPREMOTEIP"], "127.0.0.1");
    EXPECT_EQ(env["SMTPHELOHOST"], "client.example.net");
    // The trace id equals the Postfix queue id of the message.
    EXPECT_EQ(env["VANTOR_LOG_TRACE_ID"], plainRun.queueId());
    EXPECT_EQ(env.count("SHORTNAMES"), 0u);
    // PATH is not passed down, so handlers cannot rely on an inherited search path.
    EXPECT_EQ(env.count("PATH"), 0u);
    // popuser's uid and primary group only: root's groups were dropped.
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    const std::string uid = std::to_string(pop->pw_uid), gid = std::to_string(pop->pw_gid);
    // Five numbers: the uid twice, then the gid three times.
    EXPECT_EQ(handlerIds("env"), uid + " " + uid + " " + gid + " " + gid + " " + gid + "\n");

    // The listener of the daemon started with -s -b -v. Its options reach handlers as SHORTNAMES
    // and VANTOR_LOG_LEVEL.
    const Session optionRun = send(kMessage, "sender@example.net", {"rcpt@example.org"}, optionsSmtp);
    ASSERT_FALSE(optionRun.queueId().empty()) << optionRun.transcript;
    // Re-read, since the second run replaced the recorded environment.
    env = handlerEnv("env");
    EXPECT_EQ(env["SHORTNAMES"], "1");
    EXPECT_EQ(env["VANTOR_LOG_LEVEL"], "7");
}

TEST_F(MilterTest, SmtpAuthUserReachesHandlersAsSmtpAuthorized)
{
    addHandler({"env", kBeforeQueue});
    const Session authenticated =
        send(kMessage, "sender@example.net", {"rcpt@example.org"}, authSmtp,
             {"--auth", "PLAIN", "--auth-user", "box@example.org", "--auth-password", "secret"});
    ASSERT_FALSE(authenticated.queueId().empty()) << authenticated.transcript;
    EXPECT_EQ(handlerEnv("env")["SMTP_AUTHORIZED"], "box@example.org");
    // Same listener without --auth options, so no authenticated user.
    const Session anonymous = send(kMessage, "sender@example.net", {"rcpt@example.org"}, authSmtp);
    ASSERT_FALSE(anonymous.queueId().empty()) << anonymous.transcript;
    // The variable is left out entirely rather than set empty.
    EXPECT_EQ(handlerEnv("env").count("SMTP_AUTHORIZED"), 0u);
}

// An extension goes where Postfix's alias table holds the address only
// without it; an extended address of its own, or one no table holds
// whole or not, reaches the handlers as it stands, quoted where it needs it.
TEST_F(MilterTest, ExtensionSplitOffWhereTheTablesHoldOnlyTheMailbox)
{
    addHandler({"rcpt", kBeforeQueue});
    const Session session = send(kMessage, "sender@example.net",
                                 {"user+tag@example.org", "keep+box@example.org", "../../outside+box@example.org",
                                  "plain@example.org"});
    ASSERT_FALSE(session.queueId().empty()) << session.transcript;
    std::vector<std::string> seen;
    for (const auto& run : handlerRuns("rcpt"))
        seen.push_back(run[3]);
    EXPECT_EQ(seen, (std::vector<std::string>{"user@example.org", "keep+box@example.org",
                                              "\"../../outside+box\"@example.org", "plain@example.org"}));
}

} // namespace
} // namespace miltere2e
