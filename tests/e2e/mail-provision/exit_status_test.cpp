// mail-provision as installed, run as a real process in the sandbox: exit
// statuses and reports for good and bad documents, and a refused document
// leaves the host untouched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <set>
#include <string>

#include "e2e/mail-provision/provision_paths.h"
#include "support/run.h"

namespace {

using provisiontest::kProgram;

std::string example(const std::string& name)
{
    return testsupport::readFile(std::string(std::getenv("VNT_SOURCE_DIR")) + "/examples/" + name);
}

// Names and sizes of a folder's entries, to compare before and after a run.
std::set<std::string> snapshot(const std::string& path)
{
    std::set<std::string> entries;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            struct stat info {};
            std::string name = path + "/" + entry->d_name;
            lstat(name.c_str(), &info);
            entries.insert(name + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_nsec));
        }
        closedir(dir);
    }
    return entries;
}

TEST(MailProvision, AcceptsTheExampleDomain)
{
    testsupport::RunResult result = testsupport::run({kProgram}, example("domain_info.json"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

TEST(MailProvision, ReportsBadDocumentsOnBothStreams)
{
    struct Case {
        std::string name;
        std::string input;
        std::string report;
    };
    const Case cases[] = {
        {"empty input", "",
         "Fatal error: std::runtime_error(can not parse data from stdin : JSON object is expected. "
         "Error occured at offset 0, character '\\x00'. )\n"},
        {"bad transport type", example("domain_info-bad.json"),
         "Fatal error: std::runtime_error(can not parse data from stdin : Custom JSON value constraint failed: "
         "None. Error occured at offset 404, character ','. )\n"},
        {"not JSON", "hello",
         "Fatal error: std::runtime_error(can not parse data from stdin : JSON object is expected. "
         "Error occured at offset 0, character 'h'. )\n"},
    };
    for (const Case& c : cases) {
        testsupport::RunResult result = testsupport::run({kProgram}, c.input);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_EQ(result.err, c.report) << c.name;
        EXPECT_EQ(result.out, c.report) << c.name;
    }
}

// Replaces the first occurrence of from in text.
std::string with(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A domain name of 98 characters: valid, but too long for a service name.
const std::string kLongName = std::string(63, 'a') + "." + std::string(30, 'B') + ".org";

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A refused document is refused before anything is touched. Each of these
// would otherwise have reached the maps, the mailbox tree or a root tool:
// some after the first records were already written.
TEST(MailProvision, RefusedDocumentsChangeNothing)
{
    struct Case {
        std::string name;
        std::string document;
        std::string constraint;
    };
    // A domain of its own, so that a run that went ahead would show a new
    // mailbox directory as well as changed maps.
    const std::string good = with(example("domain_info.json"), "Example.COM", "refused.example");
    const auto bounce = [&](const std::string& message) {
        return with(good, "\"No such mailbox here.\"", "\"" + message + "\"");
    };
    const Case cases[] = {
        {"catch-all with a newline",
         with(with(good, "\"bounce\"", "\"catchall\""), "\"No such mailbox here.\"",
              "\"x@example.com\\nevil.example victim@example.org\""),
         "Catch-all address is not valid"},
        {"domain localhost.localdomain", with(good, "refused.example", "localhost.localdomain"),
         "Domain name is reserved"},
        {"alias localhost", with(good, "Example.org", "LocalHost"), "Domain name is reserved"},
        {"subscription localhost.localdomain",
         with(good, "\"name\": \"example.com\"", "\"name\": \"LOCALHOST.localdomain\""), "Domain name is reserved"},
        {"bounce with CR", bounce("No such\\rmailbox"), "Bounce message is not valid"},
        {"bounce like an option", bounce("--help"), "Bounce message is not valid"},
        {"bounce of 5 MB", bounce(std::string(5 << 20, 'x')), "Bounce message is not valid"},
        {"certificate name like an option", with(good, "\"example-cert\"", "\"--certfile\""),
         "Certificate name is not valid"},
        {"certificate name -", with(good, "\"example-cert\"", "\"-\""), "Certificate name is not valid"},
        {"empty certificate name", with(good, "\"example-cert\"", "\"\""), "Certificate name is not valid"},
        {"certificate name of 1 MB", with(good, "\"example-cert\"", "\"" + std::string(1 << 20, 'c') + "\""),
         "Certificate name is not valid"},
        // Transports the real ortix-transport refuses, which would stop the
        // run only after the maps and the other tools, at every retry again.
        {"domain-ip transport without address",
         with(good, R"("ipv4": "192.0.2.10", "ipv6": "2001:db8::10")", R"("ipv4": "", "ipv6": "")"),
         "You should specify at least one non-empty ip adress"},
        {"alias whose domain-name service Postfix could not listen on",
         with(with(good, "domain-ip", "domain-name"), "Example.org", kLongName),
         "sender transport service name 'vantor-" + lower(kLongName) +
             "-192.0.2.10-2001-db8--10' is longer than Postfix can listen on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        const std::set<std::string> maps = snapshot(provisiontest::kMaps);
        const std::set<std::string> mailboxes = snapshot("/var/qmail/mailnames");
        testsupport::RunResult result = testsupport::run({kProgram}, c.document);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("Custom JSON value constraint failed: " + c.constraint + "."), std::string::npos)
            << result.err.substr(0, 2000);
        EXPECT_EQ(snapshot(provisiontest::kMaps), maps);
        EXPECT_EQ(snapshot("/var/qmail/mailnames"), mailboxes);
        EXPECT_TRUE(testsupport::standinCalls().empty());
    }
}

} // namespace
