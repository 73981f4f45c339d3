// srs-table end to end: the secret made on first start and kept, starts
// refused for unusable secret files, replies that Postfix's own tcp: table
// client accepts, standard output that carries replies only, and instances
// started together that agree on one secret.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mailflow/srs_vectors.h"
#include "srs_table_fixture.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/run.h"

namespace srstabletest {
namespace {

using testsupport::run;

TEST_F(SrsTableTest, FirstStartMakesTheSecretAndLaterStartsUseIt)
{
    // SetUp removed the secret, so this run has to create it; a plain address that is not SRS
    // still gets a 500 reply with exit status 0 and nothing on standard error.
    const auto first = run({kProgram}, "get alice%40example.com\n");
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "500 Not%20SRS%20address\n");
    EXPECT_EQ(first.err, "");
    const std::string secret = secretText();
    EXPECT_EQ(testsupport::readFile(kSecret).size(), 25u);
    // Owner and group come from the sandbox's popuser account; ASSERT_NE stops the test here if
    // that account is absent, before the mode check dereferences it.
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(testsupport::attributes(kSecret), (testsupport::Attributes{pop->pw_uid, pop->pw_gid, 0640}));

    const std::string address = srstest::srs0(secret, 21, "example.com", "alice");
    // Signed with a different secret, this address must fail the hash check while the one built
    // from the file's secret decodes.
    std::string wrong = srstest::srs0("another secret, not ours", 0, "example.com", "alice");
    const auto second = run({kProgram}, "get " + tcpTableEncoded(address) + "\nget " + tcpTableEncoded(wrong) + "\n");
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "200 alice%40example.com\n500 Hash%20invalid%20in%20SRS%20address.\n");
    // The second start must reuse the file and not replace it, or the address signed with the
    // first secret would stop matching.
    EXPECT_EQ(secretText(), secret);

    // An over-long line costs one 500; the request after it is answered as
    // itself, and so is a last one without its newline.
    const auto third = run({kProgram}, "get " + std::string(20000, 'x') + "\nget " + tcpTableEncoded(address) +
                                           "\r\nget " + tcpTableEncoded(address));
    // Unlike the over-long line, the request ending in "\r\n" is answered the same as the last
    // one, so the carriage return does not end up in the looked-up key.
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_EQ(third.out, "500 Invalid%20request\n200 alice%40example.com\n200 alice%40example.com\n");
}

TEST_F(SrsTableTest, RepliesOnStandardOutputAndReportsInSyslogOnly)
{
    // A secret written before the start is used as it is; the address is signed with the same text
    // minus its newline.
    testsupport::writeFile(kSecret, "a secret of twenty-four\n");
    const std::string address = srstest::srs0("a secret of twenty-four", 0, "example.org", "bob");
    // Taking the syslog size first lets syslogSince read only the entries this run adds.
    const size_t mark = testsupport::syslogSize();
    const auto result =
        run({kProgram}, "get " + tcpTableEncoded(address) + "\nget SRS0%3Dxxxx%3DAA%3Dh%3Du%40x\nget\n");
    // Unlike the first test, this run ends with status 1, yet all three replies are still written
    // and standard error stays empty.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "200 bob%40example.org\n500 Time%20stamp%20out%20of%20date.\n500 Invalid%20request\n");
    EXPECT_EQ(result.err, "");
    const std::string logged = testsupport::syslogSince(mark, {"Unable to decode query"});
    EXPECT_NE(logged.find("srs-table["), std::string::npos) << logged;
    // The log carries the original address and its rewrite, while standard output holds only the
    // encoded reply lines.
    EXPECT_NE(logged.find("<" + address + "> rewritten as <bob@example.org>"), std::string::npos) << logged;
    EXPECT_NE(logged.find("<SRS0=xxxx=AA=h=u@x> not rewritten: Time stamp out of date."), std::string::npos) << logged;
    EXPECT_NE(logged.find("Unable to decode query: Invalid argument"), std::string::npos) << logged;
}

TEST_F(SrsTableTest, UnusableSecretFilesStopTheStart)
{
    // The scratch file gives the link case a real regular file to point at, so only the link
    // itself can cause the refusal.
    testsupport::ScratchDir scratch;
    testsupport::writeFile(scratch.file("real"), "a secret of twenty-four\n");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string message;
    };
    const Case cases[] = {
        {"directory", [] { std::filesystem::create_directory(kSecret); },
         "The path " + kSecret + " is not a regular file"},
        {"link", [&] { std::filesystem::create_symlink(scratch.file("real"), kSecret); },
         "The path " + kSecret + " is not a regular file"},
        {"empty", [] { testsupport::writeFile(kSecret, ""); },
         "The SRS password in " + kSecret + " is shorter than 16 characters"},
        {"short", [] { testsupport::writeFile(kSecret, "fifteen chars..\n"); },
         "The SRS password in " + kSecret + " is shorter than 16 characters"},
    };
    // Each case starts from a removed path, so a directory or link left by the previous case
    // cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kSecret);
        c.make();
        const auto result = run({kProgram}, "get alice%40example.com\n");
        EXPECT_EQ(result.exitCode, 1);
        // The specific cause is printed first, then the general failure line.
        EXPECT_EQ(result.err, c.message + "\nUnable to get SRS password\n");
        // Set-up failures go through the console hooks, on both streams.
        EXPECT_EQ(result.out, result.err);
    }
    std::filesystem::remove_all(kSecret);
}

TEST_F(SrsTableTest, InstancesStartedTogetherAgreeOnOneSecret)
{
    // The race is repeated three times, since one round could pass by a lucky ordering.
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(kSecret);
        std::vector<std::unique_ptr<Waiting>> instances;
        // Each Waiting forks at once and then blocks on its open input pipe, so all ten start
        // before any of them gets a request.
        for (int i = 0; i < 10; ++i)
            instances.push_back(std::make_unique<Waiting>());
        // eventually waits until some instance has written the file; secretText is read only after
        // that.
        EXPECT_TRUE(testsupport::eventually([] { return std::filesystem::exists(kSecret); }));
        const std::string address = srstest::srs0(secretText(), 0, "example.com", "carol");
        // finish closes each input and reaps the child, so every instance must decode an address
        // signed with the file's secret, which needs all ten to have used that same secret.
        for (auto& instance : instances)
            EXPECT_EQ(instance->finish("get " + tcpTableEncoded(address) + "\n"),
                      (std::pair<std::string, int>{"200 carol%40example.com\n", 0}));
        // The losers removed their temporary files.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kSecretDir), {}), 1);
    }
}

TEST_F(SrsTableTest, PostfixTcpTableClientAcceptsTheReplies)
{
    testsupport::writeFile(kSecret, "a secret of twenty-four\n");
    // The listener thread starts in the constructor, so table() is usable at once and each postmap
    // connection gets its own srs-table.
    TcpWrapper wrapper;
    // The domain's mixed case and the plus tag in the local part must come back unchanged.
    const std::string address = srstest::srs0("a secret of twenty-four", 1, "Example.NET", "Dave+tag");
    const auto found = run({"/usr/sbin/postmap", "-q", address, wrapper.table()});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_EQ(found.out, "Dave+tag@Example.NET\n");
    // Not found for Postfix: no output, status 1, no complaint.
    for (const std::string& key :
         {std::string("dave@example.net"), srstest::srs0("other secret 123456", 0, "a.b", "c")}) {
        // Both a non-SRS key and one signed with another secret get a 500 reply, which postmap
        // treats as not found.
        const auto missing = run({"/usr/sbin/postmap", "-q", key, wrapper.table()});
        EXPECT_EQ(missing.exitCode, 1) << key << missing.err;
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err.find("fatal"), std::string::npos) << missing.err;
    }
    // Several keys over one connection, as Postfix's clients keep it open.
    const auto many =
        run({"/usr/sbin/postmap", "-q", "-", wrapper.table()}, address + "\nnobody@example.net\n" + address + "\n");
    EXPECT_EQ(many.exitCode, 0) << many.err;
    EXPECT_EQ(many.out, address + "\tDave+tag@Example.NET\n" + address + "\tDave+tag@Example.NET\n");
}

} // namespace
} // namespace srstabletest
