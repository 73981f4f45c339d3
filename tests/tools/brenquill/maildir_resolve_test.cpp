// Finding a recipient's Maildir with the real postalias and a mailbox tree
// in the sandbox: own Maildirs, virtual entries, alias chains that end after
// 16 look-ups, and outside names that must never become path components.
#include "maildir_resolve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brenquill_messages.h"
#include "support/fs_fixture.h"
#include "support/forked_run.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/tool_standin.h"

namespace bq = vantor::brenquill;
namespace msg = vantor::brenquill::msg;
namespace fs = std::filesystem;
using testsupport::formatText;

namespace {

const std::string kRoot = "/var/qmail/mailnames";
const std::string kMapDir = "/var/spool/postfix/vantor";

// Builds a map from its text source with tool (postalias or postmap) and
// removes the source, as the panel keeps its maps.
void makeMap(const std::string& name, const std::string& source, const std::string& tool)
{
    const std::string path = kMapDir + "/" + name;
    testsupport::writeFile(path, source);
    const auto result = testsupport::run({tool, path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    fs::remove(path);
}

std::string maildir(const std::string& mailname, const std::string& domain)
{
    return kRoot + "/" + domain + "/" + mailname + "/Maildir";
}

// resolve_maildir's answer: the path, or "" when not found.
std::string resolved(const std::string& recipient)
{
    char buffer[bq::maildirPathSize];
    return resolve_maildir(recipient.c_str(), buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string owned(char* text)
{
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

class MaildirResolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        testsupport::writeFile("/etc/vnt/vnt.conf", "VANTOR_MAILNAMES_D " + kRoot + "\n");
        fs::remove_all(kRoot);
        fs::remove_all("/var/qmail/Maildir");
        fs::remove_all("/var/qmail/escape");
        fs::create_directories(maildir("own", "example.com"));
        fs::create_directories(maildir("real", "example.com"));
        fs::create_directories(maildir("other", "example.org"));
        makeMap("aliases",
                "postmaster: own@example.com\n"
                "first: second\n"
                "second: real@example.com\n"
                "ring1: ring2\n"
                "ring2: ring1\n",
                "/usr/sbin/postalias");
        makeMap("virtual",
                "forward@example.com other@example.org\n"
                "dangling@example.com nobody@example.com\n"
                "local@example.com postmaster\n"
                "a/b@example.com real@example.com\n"
                "..@example.com real@example.com\n"
                "up@example.com ../real@example.com\n"
                "bare@example.com justaname\n",
                "/usr/sbin/postmap");
    }
};

TEST_F(MaildirResolve, OwnMaildirFirstThenTheVirtualEntry)
{
    struct Case {
        const char* recipient;
        std::string expected;
    };
    const Case cases[] = {
        {"own@example.com", maildir("own", "example.com")},
        // The own Maildir wins over a virtual entry.
        {"real@example.com", maildir("real", "example.com")},
        {"forward@example.com", maildir("other", "example.org")},
        {"dangling@example.com", ""},
        {"nobody@example.com", ""},
        {"bare@example.com", ""},
        // A virtual value that is a bare name is not looked up again.
        {"local@example.com", ""},
        {"nodomain", ""},
        // Outside names that are no folder names: the maps may still know
        // the address, and only the address they give becomes a path.
        {"a/b@example.com", maildir("real", "example.com")},
        {"..@example.com", maildir("real", "example.com")},
        {"up@example.com", ""},
        {"own@..", ""},
        {"own@.", ""},
        {"own@", ""},
        {"@example.com", ""},
        {"../../escape@example.com", ""},
        {"own@example.com/../example.com", ""},
    };
    // Directories the unsafe names would reach if they were used as given.
    fs::create_directories("/var/qmail/mailnames/Maildir");
    fs::create_directories(kRoot + "/example.com/Maildir");
    fs::create_directories("/var/qmail/Maildir");
    fs::create_directories("/var/qmail/escape/Maildir");
    for (const Case& c : cases)
        EXPECT_EQ(resolved(c.recipient), c.expected) << c.recipient;
}

TEST_F(MaildirResolve, AliasChainsAreFollowedToAnAddress)
{
    EXPECT_EQ(owned(resolve_local_alias("someone@example.net")), "someone@example.net");
    EXPECT_EQ(owned(resolve_local_alias("postmaster")), "own@example.com");
    EXPECT_EQ(owned(resolve_local_alias("first")), "real@example.com");
    EXPECT_EQ(owned(resolve_local_alias("missing")), "(null)");
    EXPECT_EQ(owned(resolve_local_alias("-q")), "(null)");
    EXPECT_EQ(owned(resolve_virtual_address("forward@example.com")), "other@example.org");
    EXPECT_EQ(owned(resolve_virtual_address("unlisted@example.com")), "unlisted@example.com");
}

TEST_F(MaildirResolve, AliasLookupsStopAfterSixteen)
{
    // n1 -> n2 -> ... -> nK -> end@example.com takes K look-ups.
    auto chain = [](int length) {
        std::string source;
        for (int i = 1; i < length; ++i)
            source += "n" + std::to_string(i) + ": n" + std::to_string(i + 1) + "\n";
        source += "n" + std::to_string(length) + ": end@example.com\n";
        return source;
    };
    struct Case {
        const char* name;
        std::string aliases;
        std::string expected;
        int lookups;
    };
    const Case cases[] = {
        {"ring", "ring1: ring2\nring2: ring1\n", "(null)", 16},
        {"16 look-ups", chain(16), "end@example.com", 16},
        {"17 look-ups", chain(17), "(null)", 16},
    };
    testsupport::ScratchDir scratch;
    const std::string calls = scratch.file("calls");
    for (const Case& c : cases) {
        makeMap("aliases", c.aliases, "/usr/sbin/postalias");
        fs::remove(calls);
        const std::string start = c.aliases.substr(0, c.aliases.find(':'));
        const auto run = testsupport::run_with_standin(
            "/usr/sbin/postalias", "echo \"$3\" >>" + calls + "; exec \"$REAL_TOOL\" \"$@\"", [&] {
                testsupport::LogCapture log;
                printf("%s\n", owned(resolve_local_alias(start.c_str())).c_str());
                for (const auto& m : log.messages())
                    printf("%d %s\n", m.level, m.text.c_str());
            });
        std::string expected = c.expected + "\n";
        if (c.expected == "(null)")
            expected += "4 " + formatText(msg::aliasLoop, start.c_str(), 16) + "\n";
        EXPECT_EQ(run.out, expected) << c.name << run.err;
        const std::string called = testsupport::readFile(calls);
        EXPECT_EQ(std::count(called.begin(), called.end(), '\n'), c.lookups) << c.name << called;
    }
}

TEST_F(MaildirResolve, MapFailuresAreLoggedNeverPassedOnAsOurAnswer)
{
    // A recipient's text inside postalias's error output could read as a
    // status word at the start of a line of the handler's standard error.
    fs::remove(kMapDir + "/virtual.db");
    const auto run = testsupport::run_forked([] {
        testsupport::LogCapture log;
        printf("[%s]\n", resolved("x@example.com").c_str());
        for (const auto& m : log.messages())
            printf("%d %s\n", m.level, m.text.c_str());
    });
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("[]\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n4 postalias -q 'x@example.com' hash:/var/spool/postfix/vantor/virtual failed: "
                           "postalias: fatal: open database /var/spool/postfix/vantor/virtual.db"),
              std::string::npos)
        << run.out;
}

TEST_F(MaildirResolve, PathsThatDoNotFitEndTheRun)
{
    // Too long for the path buffer, and too long for a file name only.
    const std::string longName(4090, 'l');
    const std::string longComponent(300, 'c');
    makeMap("virtual",
            "short@example.com " + longName + "@example.com\nmiddle@example.com " + longComponent + "@example.com\n",
            "/usr/sbin/postmap");
    struct Case {
        std::string recipient;
        const char* text;
    };
    const Case cases[] = {
        {longName + "@example.com", msg::assembleFailed},
        {"short@example.com", msg::assembleRealFailed},
        {"middle@example.com", msg::statRealFailed},
    };
    for (const Case& c : cases) {
        // The console hooks write the report as it is made: the run ends
        // inside the call.
        const auto run = testsupport::run_forked([&] { resolved(c.recipient); });
        EXPECT_EQ(run.exit_code, 255) << c.text;
        EXPECT_NE(run.out.find(formatText(msg::fatalFormat, c.text, "File name too long", 36)), std::string::npos)
            << run.out;
    }
}

} // namespace
