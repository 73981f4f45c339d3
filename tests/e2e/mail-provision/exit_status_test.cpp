// mail-provision as installed, run as a real process in the sandbox: exit
// statuses and reports for good and bad documents, and a refused document
// leaves the host untouched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include <string>

#include "support/run.h"

namespace {

const char *const kProgram = "/opt/vnt/admin/sbin/mail-provision";

std::string example(const std::string &name)
{
    return testsupport::readFile(std::string(std::getenv("VNT_SOURCE_DIR")) + "/examples/" + name);
}

// Names and sizes of a folder's entries, to compare before and after a run.
std::set<std::string> snapshot(const char *path)
{
    std::set<std::string> entries;
    if (DIR *dir = opendir(path)) {
        while (dirent *entry = readdir(dir)) {
            struct stat info {};
            std::string name = std::string(path) + "/" + entry->d_name;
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
    for (const Case &c : cases) {
        testsupport::RunResult result = testsupport::run({kProgram}, c.input);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_EQ(result.err, c.report) << c.name;
        EXPECT_EQ(result.out, c.report) << c.name;
    }
}

// A refused document is refused before anything is touched: this one would
// otherwise have reached the maps (a catch-all address with a newline).
TEST(MailProvision, RefusedDocumentChangesNothing)
{
    std::string document = example("domain_info.json");
    document.replace(document.find("No such mailbox here."), 21, "x");
    document.replace(document.find("\"bounce\""), 8, "\"catchall\"");
    document.replace(document.find("\"x\""), 3, "\"x@example.com\\nevil.example victim@example.org\"");
    testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
    const std::set<std::string> maps = snapshot("/var/spool/postfix/vantor");
    const std::set<std::string> mailboxes = snapshot("/var/qmail/mailnames");
    testsupport::RunResult result = testsupport::run({kProgram}, document);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Custom JSON value constraint failed: Catch-all address is not valid."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(snapshot("/var/spool/postfix/vantor"), maps);
    EXPECT_EQ(snapshot("/var/qmail/mailnames"), mailboxes);
    EXPECT_TRUE(testsupport::standinCalls().empty());
}

} // namespace
