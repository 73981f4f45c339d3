// Delivery files, the default delivery line and the delivery agent detection
// on real files of the sandbox's mailbox tree, whose folders belong to
// popuser as on a real host; owners and modes are read back with lstat.
#include "mail/delivery_file.h"
#include "mail/delivery_messages.h"
#include "runtime/exceptions.h"
#include "runtime/file_messages.h"
#include "runtime/vnt_conf.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/private_mounts.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace delivery_msg = vantor::mail::delivery_msg;
using testsupport::attributes;
using testsupport::Attributes;
using testsupport::formatText;
using testsupport::LogCapture;
using testsupport::LoggedMessage;
using testsupport::readFile;
using testsupport::writeFile;

const std::string ROOT = "/var/qmail/mailnames";
const std::string DOMAIN_DIR = ROOT + "/delivery.test";
const std::string MAILBOX = DOMAIN_DIR + "/info";
const std::string QMAIL = MAILBOX + "/.qmail";
const std::string DEFAULT_FILE = DEFAULT_DELIVERY_PATH;
const std::string DOVECOT_LINE =
    "| /usr/lib/dovecot/dovecot-lda -d \"$DELIVERED_TO\" -a \"${ORIGINAL_RECIPIENT:-$DELIVERED_TO}\"";

// Uses lstat, so a symlink counts as not regular even when it points at a regular file. This is
// how the link tests tell that a planted link was replaced by a real file.
bool isRegular(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Everything below dir, sorted.
std::vector<fs::path> listing(const std::string& dir)
{
    // The recursive iterator's order is unspecified, so sorting is needed before two listings can
    // be compared.
    std::vector<fs::path> paths{fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator()};
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A root-owned file with the given mode.
void put(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    writeFile(path, text);
    // With the default mode 0644 and root's ownership, this gives the Attributes{0, 0, 0644} that
    // later checks expect of a file the library left alone.
    chmod(path.c_str(), mode);
}

// What print_error writes: the text, the errno part when err is not 0, and
// a newline.
std::string printed(const std::string& text, int err = 0)
{
    // When err is ENOENT, the middle part reads "\nSystem error " followed by ENOENT's number and
    // its strerror text. When err is 0, only the text and the final newline remain.
    return text + (err != 0 ? formatText("\nSystem error %d: %s", err, strerror(err)) : "") + "\n";
}

// print_error's output while body runs; it goes to both streams alike.
std::string capturePrinted(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Comparing the two captures checks that every print_error output reached both streams.
    EXPECT_EQ(out, err);
    return out;
}

std::string logged(const std::vector<LoggedMessage>& messages)
{
    // Each message becomes "level text|", so a whole log compares as one string. An empty log
    // gives "".
    std::string text;
    for (const LoggedMessage& m : messages)
        text += std::to_string(m.level) + " " + m.text + "|";
    return text;
}

std::string logLine(int level, const std::string& text)
{
    // Builds one entry in the same format as logged(), so an expected log is a concatenation of
    // logLine calls.
    return std::to_string(level) + " " + text + "|";
}

class DeliveryFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Outside the sandbox the mailbox tree and popuser may not exist, so the test is skipped
        // rather than failed.
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's mailbox tree";
        const passwd* pw = getpwnam("popuser");
        ASSERT_NE(pw, nullptr);
        // popuser's ids are needed both to chown the folders in resetMailbox and to build the
        // popOwned() expectation.
        popUid = pw->pw_uid;
        popGid = pw->pw_gid;
        resetMailbox();
    }

    void TearDown() override
    {
        // Removing the domain and the default file means each test starts without them, including
        // tests that expect the default file to be missing.
        fs::remove_all(DOMAIN_DIR);
        fs::remove(DEFAULT_FILE);
    }

    // As the mailbox manager leaves them: popuser owns the domain and
    // mailbox folders, so popuser could plant anything in them.
    void resetMailbox()
    {
        fs::remove_all(DOMAIN_DIR);
        // The domain folder comes before the mailbox because create_directory makes no parents.
        for (const std::string& dir : {DOMAIN_DIR, MAILBOX}) {
            fs::create_directory(dir);
            ASSERT_EQ(chown(dir.c_str(), popUid, popGid), 0);
            chmod(dir.c_str(), 0700);
        }
    }

    // These are the attributes the library's writes are expected to leave: popuser as owner and
    // group, and mode 0600.
    Attributes popOwned() const { return {popUid, popGid, 0600}; }

    uid_t popUid = 0;
    gid_t popGid = 0;
};

// ---- paths ----

TEST_F(DeliveryFileTest, PathsFoldTheNamesAndRefuseWhatIsNoMailbox)
{
    // A 64-character label is one longer than the 63 a DNS label may hold, so the IDN conversion
    // rejects it with "Invalid length".
    const std::string longDomain = std::string(64, 'a') + ".test";
    const struct {
        const char* mailname;
        const char* domain;
        std::string home; // the path, or what is printed
    } cases[] = {
        {"Info", "Delivery.TEST", ROOT + "/delivery.test/info"},
        {"info",
         "b\xc3\xbc"
         "cher.example",
         ROOT + "/xn--bcher-kva.example/info"},
        {"", "delivery.test", printed(delivery_msg::badNames)},
        {"../info", "delivery.test", printed(delivery_msg::badNames)},
        {"in/fo", "delivery.test", printed(delivery_msg::badNames)},
        {"info", "", printed(delivery_msg::badNames)},
        {"info", "a/b", printed(delivery_msg::badNames)},
        {"info", "..", printed(formatText(delivery_msg::idnFailed, "..", "Invalid length"))},
        {"info", longDomain.c_str(),
         printed(formatText(delivery_msg::idnFailed, longDomain.c_str(), "Invalid length"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mailname) + "@" + c.domain);
        char home[4096];
        char qmail[4096];
        int homeResult = 0;
        int qmailResult = 0;
        const std::string homeOut =
            capturePrinted([&] { homeResult = mailname_home_path(home, sizeof home, c.mailname, c.domain); });
        const std::string qmailOut =
            capturePrinted([&] { qmailResult = qmail_file_path(qmail, sizeof qmail, c.mailname, c.domain); });
        // A leading slash marks a case that yields a path. Any other value is the expected printed
        // error text.
        const bool valid = c.home.starts_with('/');
        EXPECT_EQ(homeResult, valid ? 0 : -1);
        EXPECT_EQ(qmailResult, valid ? 0 : -1);
        // Valid cases compare the buffer. Invalid ones compare what was printed. Both functions
        // print the same text for a bad name, and the .qmail path is the home path plus "/.qmail".
        // For example, "Info" at "Delivery.TEST" folds to ROOT + "/delivery.test/info/.qmail".
        EXPECT_EQ(valid ? std::string(home) : homeOut, c.home);
        EXPECT_EQ(valid ? std::string(qmail) : qmailOut, valid ? c.home + "/.qmail" : c.home);
    }
}

TEST_F(DeliveryFileTest, PathMustFitTheBufferWithItsTerminator)
{
    const std::string path = ROOT + "/delivery.test/info/.qmail";
    // The size is exactly the path length plus one, so the path and its terminator fit.
    std::vector<char> buffer(path.size() + 1);
    EXPECT_EQ(qmail_file_path(buffer.data(), buffer.size(), "info", "delivery.test"), 0);
    EXPECT_EQ(std::string(buffer.data()), path);

    int result = 0;
    const std::string qmailOut =
        capturePrinted([&] { result = qmail_file_path(buffer.data(), path.size(), "info", "delivery.test"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(qmailOut, printed(formatText(delivery_msg::qmailTooLong, "delivery.test", "info")));
    const std::string homeOut =
        capturePrinted([&] { result = mailname_home_path(buffer.data(), 10, "info", "delivery.test"); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(homeOut, printed(formatText(delivery_msg::homeTooLong, "delivery.test", "info")));
}

TEST_F(DeliveryFileTest, TheConfiguredRootKeepsItsCase)
{
    // The configuration is read once per process and this one has never
    // found the file, so a child reads what is written here.
    writeFile(VNT_CONF_PATH, "VANTOR_MAILNAMES_D /var/qmail/MailNames\n");
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        char path[4096];
        if (qmail_file_path(path, sizeof path, "Info", "Delivery.TEST") == 0)
            fputs(path, stdout);
    });
    // The configuration file is removed before the check, so a failing expectation cannot leave it
    // behind for later tests.
    fs::remove(VNT_CONF_PATH);
    // The configured root keeps "MailNames" as written, while the mailname and domain below it are
    // still folded to lower case.
    EXPECT_EQ(run.out, "/var/qmail/MailNames/delivery.test/info/.qmail") << run.err;
}

// ---- delivery agent detection ----

struct Agent {
    // none plants nothing. file writes a shell script with the given mode. directory makes a
    // folder at the agent's path.
    enum Kind { none, file, directory } kind;
    mode_t mode;
};

void plant(const char* path, Agent agent)
{
    if (agent.kind == Agent::file) {
        writeFile(path, "#!/bin/sh\n");
        chmod(path, agent.mode);
    } else if (agent.kind == Agent::directory) {
        fs::create_directory(path);
    }
}

bool emptyAgentFolders()
{
    // The mounts hide whatever agents the sandbox has. The && skips the second mount and reports
    // failure if the first fails.
    return testsupport::mount_empty_dir("/usr/bin") && testsupport::mount_empty_dir("/usr/lib/dovecot");
}

// Runs body in a child that sees only the given delivery agents.
testsupport::ForkedRun withAgents(Agent deliverquota, Agent dovecot, const std::function<void()>& body)
{
    return testsupport::run_with_private_mounts(emptyAgentFolders, [&] {
        // Planting happens after the empty folders are mounted, so the planted agents are the only
        // ones present.
        plant(DELIVERQUOTA_PATH, deliverquota);
        plant(DOVECOT_LDA_PATH, dovecot);
        body();
    });
}

TEST_F(DeliveryFileTest, TheFirstAgentPresentDecides)
{
    const Agent none{Agent::none, 0};
    const Agent runnable{Agent::file, 0755};
    // Only the group execute bit is set, yet dovecot is still detected as type 1. Any execute bit
    // is enough here.
    const Agent groupRunnable{Agent::file, 0010};
    // With no execute bit at all, the file exists but is logged as unusable.
    const Agent plain{Agent::file, 0644};
    const Agent folder{Agent::directory, 0};
    // Each expected string is the returned type, a "|", then the flattened log. For example, no
    // agent at all gives "-1|" followed by the level 3 noLda entry.
    const std::string noLda = "-1|" + logLine(3, delivery_msg::noLda);
    const std::string badDeliverquota = "-1|" + logLine(3, formatText(delivery_msg::ldaUnusable, DELIVERQUOTA_PATH));
    const std::string badDovecot = "-1|" + logLine(3, formatText(delivery_msg::ldaUnusable, DOVECOT_LDA_PATH));
    const struct {
        Agent deliverquota;
        Agent dovecot;
        std::string expected; // the type, then the log
    } cases[] = {
        {none, none, noLda},
        {runnable, none, "0|"},
        {runnable, runnable, "0|"},
        {none, groupRunnable, "1|"},
        // A broken deliverquota is no reason to deliver through dovecot.
        {plain, runnable, badDeliverquota},
        {folder, runnable, badDeliverquota},
        {none, plain, badDovecot},
    };
    for (const auto& c : cases) {
        const testsupport::ForkedRun run = withAgents(c.deliverquota, c.dovecot, [] {
            LogCapture log;
            const int type = get_imap_server_type();
            // The child prints the type and the log together, so the parent can check both in one
            // comparison of its output.
            printf("%d|%s", type, logged(log.messages()).c_str());
        });
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The kinds stream as their enum numbers, which name the failing case.
        EXPECT_EQ(run.out, c.expected) << c.deliverquota.kind << "/" << c.dovecot.kind;
    }
}

TEST_F(DeliveryFileTest, OnlyASuccessfulDetectionIsKept)
{
    const testsupport::ForkedRun run = withAgents({Agent::none, 0}, {Agent::none, 0}, [] {
        LogCapture log;
        // The first call finds no agent and returns -1. Planting dovecot then makes the second
        // call return 1. After unlinking, the third call still returns 1, because the successful
        // result is kept while the failed one was not.
        printf("%d ", get_imap_server_type());
        plant(DOVECOT_LDA_PATH, {Agent::file, 0755});
        printf("%d ", get_imap_server_type());
        unlink(DOVECOT_LDA_PATH);
        printf("%d", get_imap_server_type());
    });
    EXPECT_EQ(run.out, "-1 1 1") << run.err;
}

// ---- default delivery ----

TEST_F(DeliveryFileTest, DefaultDeliveryReplacesOldDeliveryLinesAndKeepsForwards)
{
    // The .qmail starts with an old deliverquota line ahead of a forward. The default file has a
    // second line that must not be copied.
    put(QMAIL, "| /usr/bin/deliverquota ./Maildir\n&boss@delivery.test\n");
    writeFile(DEFAULT_FILE, DOVECOT_LINE + "\nsecond line\n");
    const testsupport::ForkedRun run = withAgents({Agent::none, 0}, {Agent::file, 0755}, [] {
        // The default line is an old delivery line itself: a second run
        // replaces it rather than adding another.
        if (qmail_set_default_delivery(QMAIL.c_str()) != 0 ||
            qmail_set_default_delivery_for("Info", "Delivery.TEST") != 0)
            _exit(1);
    });
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The old line is gone, the forward stays first, and only the first line of the default file
    // is appended, once.
    EXPECT_EQ(readFile(QMAIL), "&boss@delivery.test\n" + DOVECOT_LINE + "\n");
    EXPECT_EQ(attributes(QMAIL), popOwned());
}

TEST_F(DeliveryFileTest, DefaultDeliveryFailsBeforeTouchingTheFile)
{
    const std::string original = "| /usr/bin/deliverquota ./Maildir\n";
    // A missing or empty default file logs two errors: first that the default file is unusable,
    // then that adding the delivery to .qmail failed.
    const std::string noDefault = logLine(3, formatText(delivery_msg::defaultUnusable, DEFAULT_DELIVERY_PATH)) +
                                  logLine(3, formatText(delivery_msg::addDeliveryFailed, QMAIL.c_str()));
    const struct {
        const char* name;
        bool agent;
        std::optional<std::string> defaultFile;
        std::string log;
    } cases[] = {
        {"no agent", false, DOVECOT_LINE + "\n", logLine(3, delivery_msg::noLda)},
        {"no default file", true, std::nullopt, noDefault},
        {"empty default file", true, "", noDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a root-owned 0644 .qmail and a freshly made or absent default
        // file.
        put(QMAIL, original);
        fs::remove(DEFAULT_FILE);
        if (c.defaultFile)
            writeFile(DEFAULT_FILE, *c.defaultFile);
        const Agent dovecot{c.agent ? Agent::file : Agent::none, 0755};
        const testsupport::ForkedRun run = withAgents({Agent::none, 0}, dovecot, [] {
            LogCapture log;
            const int result = qmail_set_default_delivery(QMAIL.c_str());
            printf("%d|%s", result, logged(log.messages()).c_str());
        });
        EXPECT_EQ(run.out, "-1|" + c.log) << run.err;
        // Unchanged content together with root ownership and mode 0644 shows that the failure came
        // before any write or chown.
        EXPECT_EQ(readFile(QMAIL), original);
        EXPECT_EQ(attributes(QMAIL), (Attributes{0, 0, 0644}));
    }
}

TEST_F(DeliveryFileTest, DefaultDeliveryFileHoldsTheOneLineForPopuser)
{
    // The old two-line content is replaced whole. The line without a newline is stored with one.
    put(DEFAULT_FILE, "old line\nanother\n");
    EXPECT_EQ(write_default_delivery("| /usr/bin/deliverquota ./Maildir"), 0);
    EXPECT_EQ(readFile(DEFAULT_FILE), "| /usr/bin/deliverquota ./Maildir\n");
    EXPECT_EQ(attributes(DEFAULT_FILE), popOwned());

    // A line read back keeps its newline and is written back unchanged.
    char* line = nullptr;
    // read_default_delivery allocates the line, which is why it is released with free below. The
    // line includes its newline, and writing it back does not add a second one.
    ASSERT_EQ(read_default_delivery(&line), 0);
    EXPECT_STREQ(line, "| /usr/bin/deliverquota ./Maildir\n");
    EXPECT_EQ(write_default_delivery(line), 0);
    free(line);
    EXPECT_EQ(readFile(DEFAULT_FILE), "| /usr/bin/deliverquota ./Maildir\n");
}

TEST_F(DeliveryFileTest, DefaultDeliveryIsReadOnlyFromAFilledRegularFile)
{
    // The link case points the default file at this root-owned file outside the tree. Its content
    // must never come back as a delivery line.
    testsupport::ScratchDir outside;
    put(outside.file("secret"), "root's secret\n");
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"missing", [] {}},
        {"empty", [] { writeFile(DEFAULT_FILE, ""); }},
        {"folder", [] { fs::create_directory(DEFAULT_FILE); }},
        {"link", [&] { fs::create_symlink(outside.file("secret"), DEFAULT_FILE); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(DEFAULT_FILE);
        c.make();
        LogCapture log;
        // The pointer starts non-null, so the check below shows that each failure sets it to
        // nullptr.
        char unset = 'x';
        char* line = &unset;
        EXPECT_EQ(read_default_delivery(&line), -1);
        EXPECT_EQ(line, nullptr);
        // Each failure, whether missing, empty, a folder or a link, logs the same single
        // defaultUnusable error.
        EXPECT_EQ(logged(log.messages()), logLine(3, formatText(delivery_msg::defaultUnusable, DEFAULT_DELIVERY_PATH)));
    }
}

// ---- forwards ----

TEST_F(DeliveryFileTest, ForwardIsAddedOnceAtTheEnd)
{
    // The forward is already present at the start, and the last line has no newline.
    put(QMAIL, "&boss@delivery.test\n./Maildir/\n| unterminated");
    EXPECT_EQ(qmail_add_forward(QMAIL.c_str(), "boss@delivery.test"), 0);
    EXPECT_EQ(qmail_add_forward(QMAIL.c_str(), "boss@delivery.test"), 0);
    // Adding an existing forward moves it to the end instead of duplicating it. Adding it twice
    // gives the same file. The unterminated line gains a newline before the forward is appended,
    // and the root-owned file passes to popuser.
    EXPECT_EQ(readFile(QMAIL), "./Maildir/\n| unterminated\n&boss@delivery.test\n");
    EXPECT_EQ(attributes(QMAIL), popOwned());

    // The domain part goes in its ASCII form, the local part unchanged.
    EXPECT_EQ(qmail_add_forward_for("info", "delivery.test",
                                    "Chef@B\xc3\xbc"
                                    "cher.example"),
              0);
    EXPECT_EQ(readFile(QMAIL), "./Maildir/\n| unterminated\n&boss@delivery.test\n&Chef@xn--bcher-kva.example\n");
    // The mailbox names are folded and the address's domain is converted to the same ASCII form,
    // so this removes the line added above.
    EXPECT_EQ(qmail_remove_forward_for("Info", "Delivery.test",
                                       "Chef@b\xc3\xbc"
                                       "cher.example"),
              0);
    EXPECT_EQ(readFile(QMAIL), "./Maildir/\n| unterminated\n&boss@delivery.test\n");
}

TEST_F(DeliveryFileTest, ForwardIsRemovedEverywhere)
{
    put(QMAIL, "&a@x.test\n./Maildir/\n&a@x.test\n&a@x.test.other\n", 0640);
    EXPECT_EQ(qmail_remove_forward(QMAIL.c_str(), "a@x.test"), 0);
    EXPECT_EQ(readFile(QMAIL), "./Maildir/\n&a@x.test.other\n");
    EXPECT_EQ(attributes(QMAIL), popOwned());
}

TEST_F(DeliveryFileTest, ForwardFailuresAreReported)
{
    // The domain's first label has 64 characters, so the IDN conversion fails with "Invalid
    // length".
    const std::string badIdn = "a@" + std::string(64, 'a') + ".test";
    // This points into a folder that resetMailbox never creates, so opening there fails with
    // ENOENT.
    const std::string missingBox = DOMAIN_DIR + "/nobody/.qmail";
    const struct {
        const char* name;
        std::function<int()> call;
        std::string printed;
    } cases[] = {
        {"remove from a missing file", [] { return qmail_remove_forward(QMAIL.c_str(), "a@x.test"); },
         printed(formatText(delivery_msg::removeForwardFailed, QMAIL.c_str()), ENOENT)},
        {"add into a missing folder", [&] { return qmail_add_forward(missingBox.c_str(), "a@x.test"); },
         printed(formatText(delivery_msg::addForwardFailed, missingBox.c_str()), ENOENT)},
        // A line break would give the address a delivery line of its own.
        {"line break", [] { return qmail_add_forward(QMAIL.c_str(), "a@x.test\n| /bin/sh -c evil"); },
         printed(formatText(delivery_msg::badForward, "a@x.test\n| /bin/sh -c evil"))},
        {"bad domain", [&] { return qmail_add_forward(QMAIL.c_str(), badIdn.c_str()); },
         printed(formatText(delivery_msg::idnEmailFailed, badIdn.c_str(), "Invalid length"))},
        {"bad mailbox", [] { return qmail_add_forward_for("../info", "delivery.test", "a@x.test"); },
         printed(delivery_msg::badNames)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result = 0;
        EXPECT_EQ(capturePrinted([&] { result = c.call(); }), c.printed);
        EXPECT_EQ(result, -1);
        // No failure creates the .qmail, not even the add into the mailbox that does exist.
        EXPECT_FALSE(fs::exists(QMAIL));
    }
}

TEST_F(DeliveryFileTest, WrappersThrowWithThePathAndTheCause)
{
    // capturePrinted swallows the print_error output that the wrapper's failing call produces.
    capturePrinted([] {
        try {
            vantor::mail::removeQmailForward(QMAIL, "a@x.test");
            ADD_FAILURE() << "no exception";
        } catch (const vantor::SystemError& e) {
            // The message holds the path and the strerror text. errnoValue carries the same
            // ENOENT.
            EXPECT_EQ(std::string(e.what()), "unable to modify " + QMAIL + ": " + strerror(ENOENT));
            EXPECT_EQ(e.errnoValue(), ENOENT);
        }
    });
    vantor::mail::addQmailForward(QMAIL, "a@x.test");
    vantor::mail::removeQmailForward(QMAIL, "a@x.test");
    // Adding creates the missing file, and removing the only forward leaves it empty rather than
    // deleting it.
    EXPECT_EQ(readFile(QMAIL), "");
}

// ---- old delivery lines and the discard file ----

TEST_F(DeliveryFileTest, OldDeliveryLinesGoAndTheRestStays)
{
    // The bare "./Maildir/" line, every deliverquota pipe and the dovecot line count as old
    // delivery lines. Other pipes and other Maildir paths do not.
    const std::string content =
        "./Maildir/\n&boss@delivery.test\n| /usr/bin/deliverquota ./Maildir\n"
        "| /usr/bin/deliverquota -w 94 -x /usr/lib/vantor-9.0/wendrack ./Maildir\n"
        "| /usr/local/bin/filter\n"
        "| /usr/bin/deliverquota -w 95 -x /usr/lib/vantor-9.0/wendrack ./Maildir\n" +
        DOVECOT_LINE + "\n./Maildir/extra\n";
    const struct {
        const char* name;
        std::function<int()> call;
        Attributes after;
    } cases[] = {
        {"qmail_remove_old_delivery", [] { return qmail_remove_old_delivery(QMAIL.c_str()); }, {0, 0, 0640}},
        {"qmail_remove_delivery", [] { return qmail_remove_delivery(QMAIL.c_str()); }, popOwned()},
        {"qmail_remove_delivery_for", [] { return qmail_remove_delivery_for("info", "delivery.test"); }, popOwned()},
        {"removeQmailDeliveryStrings",
         [] {
             vantor::mail::removeQmailDeliveryStrings(QMAIL);
             return 0;
         },
         popOwned()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(QMAIL, content, 0640);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(readFile(QMAIL), "&boss@delivery.test\n| /usr/local/bin/filter\n./Maildir/extra\n");
        EXPECT_EQ(attributes(QMAIL), c.after);
    }
}

TEST_F(DeliveryFileTest, OldDeliveryLinesOfAMissingFileAreAWarning)
{
    // For a missing file, both calls return -1, log removeOldFailed at level 4 rather than the
    // level 3 used elsewhere, and create nothing.
    for (auto call : {qmail_remove_old_delivery, qmail_remove_delivery}) {
        LogCapture log;
        EXPECT_EQ(call(QMAIL.c_str()), -1);
        EXPECT_EQ(logged(log.messages()), logLine(4, formatText(delivery_msg::removeOldFailed, QMAIL.c_str())));
        EXPECT_FALSE(fs::exists(QMAIL));
    }
}

TEST_F(DeliveryFileTest, DiscardFileReplacesAnyContent)
{
    // Writing the discard line into a missing .qmail creates it as a popuser file.
    EXPECT_EQ(qmail_write_true(QMAIL.c_str()), 0);
    EXPECT_EQ(readFile(QMAIL), "| true\n");
    EXPECT_EQ(attributes(QMAIL), popOwned());

    put(QMAIL, "./Maildir/\n&boss@delivery.test\n");
    vantor::mail::writeQmailTrue(QMAIL);
    EXPECT_EQ(readFile(QMAIL), "| true\n");
    EXPECT_EQ(attributes(QMAIL), popOwned());
    // Only .qmail remains in the mailbox, so the replacement leaves no other file behind.
    EXPECT_EQ(listing(MAILBOX), std::vector<fs::path>{QMAIL}) << "no temporary file left";
}

TEST_F(DeliveryFileTest, DiscardFileInAMissingFolderFails)
{
    const std::string path = DOMAIN_DIR + "/nobody/.qmail";
    LogCapture log;
    EXPECT_EQ(qmail_write_true(path.c_str()), -1);
    // The open failure is logged at level 3 with ENOENT's text.
    EXPECT_EQ(logged(log.messages()), logLine(3, formatText(delivery_msg::trueOpen, path.c_str(), strerror(ENOENT))));
    // The wrapper turns the same failure into an exception whose type carries ENOENT.
    EXPECT_THROW(vantor::mail::writeQmailTrue(path), vantor::ExSystemError<ENOENT>);
}

// ---- links and a missing popuser ----

TEST_F(DeliveryFileTest, LinksPopuserPlantsLeadNowhereOutsideTheTree)
{
    testsupport::ScratchDir outside;
    const std::string victim = outside.file("victim");
    const auto linkTo = [](const std::string& target, const std::string& link) {
        // remove_all clears whatever is at the link path, including a mailbox folder, before the
        // symlink is made.
        fs::remove_all(link);
        fs::create_symlink(target, link);
    };
    const struct {
        const char* name;
        std::function<void()> plant;
        std::function<int()> call;
        int result;
        // Left empty, this means no path is checked for having become a regular file.
        std::string replaced = ""; // a planted link that is now a regular file
    } cases[] = {
        {".qmail, forward", [&] { linkTo(victim, QMAIL); }, [] { return qmail_add_forward(QMAIL.c_str(), "a@x.test"); },
         -1},
        {".qmail, old delivery", [&] { linkTo(victim, QMAIL); },
         [] { return qmail_remove_old_delivery(QMAIL.c_str()); }, -1},
        {".qmail, owner change", [&] { linkTo(victim, QMAIL); }, [] { return qmail_remove_delivery(QMAIL.c_str()); },
         -1},
        // The link itself is replaced by the new file.
        {".qmail, discard", [&] { linkTo(victim, QMAIL); }, [] { return qmail_write_true(QMAIL.c_str()); }, 0, QMAIL},
        {"temporary name",
         [&] {
             put(QMAIL, "./Maildir/\n");
             linkTo(victim, QMAIL + ".tmp");
         },
         [] { return qmail_add_forward(QMAIL.c_str(), "a@x.test"); }, 0},
        {"mailbox folder", [&] { linkTo(outside.path(), MAILBOX); }, [] { return qmail_write_true(QMAIL.c_str()); },
         -1},
        // Popuser can plant a domain folder only in a root it may write to
        // (one made popuser's by hand; packaging makes it root's).
        {"domain folder",
         [&] {
             // The domain-folder case needs ROOT owned by popuser. Ownership is handed back after
             // the loop.
             ASSERT_EQ(lchown(ROOT.c_str(), popUid, popGid), 0);
             fs::create_directory(outside.file("info"));
             linkTo(outside.path(), DOMAIN_DIR);
         },
         [] { return qmail_write_true(QMAIL.c_str()); }, -1},
        {"default delivery file", [&] { linkTo(victim, DEFAULT_FILE); }, [] { return write_default_delivery("| x"); },
         0, DEFAULT_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with fresh popuser folders, no default file and a root-owned victim
        // holding "secret".
        resetMailbox();
        fs::remove(DEFAULT_FILE);
        put(victim, "secret\n");
        c.plant();
        // This listing, taken after planting, lets the check below show that the call created or
        // removed nothing outside.
        const std::vector<fs::path> before = listing(outside.path());

        LogCapture log;
        int result = 0;
        // Printed errors are captured only to keep them out of the test output; their text is not
        // checked here.
        capturePrinted([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        // The victim's content, owner and mode all stay as put() left them, whatever the call
        // returned.
        EXPECT_EQ(readFile(victim), "secret\n");
        EXPECT_EQ(attributes(victim), (Attributes{0, 0, 0644}));
        EXPECT_EQ(listing(outside.path()), before);
        // Nor is anything of it copied into the tree.
        if (isRegular(QMAIL)) {
            EXPECT_EQ(readFile(QMAIL).find("secret"), std::string::npos);
        }
        if (!c.replaced.empty()) {
            EXPECT_TRUE(isRegular(c.replaced));
        }
    }
    // Gives ROOT back to root, with group popGid.
    EXPECT_EQ(lchown(ROOT.c_str(), 0, popGid), 0);
}

TEST_F(DeliveryFileTest, OnlyLinksInFoldersOfRootAloneAreFollowed)
{
    testsupport::ScratchDir scratch;
    fs::create_directory(scratch.file("real"));
    // The link is relative, so box resolves to real inside the scratch folder, and the .qmail path
    // runs through it.
    fs::create_symlink("real", scratch.file("box"));
    const std::string path = scratch.file("box/.qmail");
    const struct {
        uid_t owner;
        mode_t mode;
        bool followed;
    } cases[] = {
        {0, 0755, true},
        {popUid, 0755, false},
        {0, 0775, false},
        {0, 0757, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.owner << " " << std::oct << c.mode);
        // Removing the previous case's file lets the exists check show whether this case's write
        // went through the link.
        fs::remove(scratch.file("real/.qmail"));
        ASSERT_EQ(chown(scratch.path().c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(scratch.path().c_str(), c.mode), 0);
        LogCapture log;
        EXPECT_EQ(qmail_write_true(path.c_str()), c.followed ? 0 : -1);
        EXPECT_EQ(fs::exists(scratch.file("real/.qmail")), c.followed);
        if (!c.followed) {
            EXPECT_EQ(logged(log.messages()),
                      logLine(3, formatText(delivery_msg::trueOpen, path.c_str(), strerror(ELOOP))));
        }
    }
}

TEST_F(DeliveryFileTest, WithoutPopuserNothingIsWritten)
{
    testsupport::ScratchDir scratch;
    put(QMAIL, "./Maildir/\n");
    const testsupport::ForkedRun run = testsupport::run_with_private_mounts(
        [&] { return testsupport::hide_user("popuser", scratch.file("passwd")); },
        [] {
            printf("%d %d %d %d %d", qmail_write_true(QMAIL.c_str()), qmail_add_forward(QMAIL.c_str(), "a@x.test"),
                   qmail_remove_forward(QMAIL.c_str(), "a@x.test"), qmail_remove_delivery(QMAIL.c_str()),
                   write_default_delivery("| x"));
        });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // find() is used because the stream may hold more than this one message.
    EXPECT_NE(run.err.find("Unable to getpwnam for user popuser"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("-1 -1 -1 -1 -1"), std::string::npos) << run.out;
    // All five calls return -1, the .qmail keeps its content and root ownership, and no default
    // file is created.
    EXPECT_EQ(readFile(QMAIL), "./Maildir/\n");
    EXPECT_EQ(attributes(QMAIL), (Attributes{0, 0, 0644}));
    EXPECT_FALSE(fs::exists(DEFAULT_FILE));
}

} // namespace
