// The host's Postfix behind the address readers: its settings as postconf
// -hx gives them, its tables as postmap -q finds them, in the sandbox.
#include "mailflow/postfix_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/postfix_files.h"
#include "support/run.h"
#include "support/tool_standin.h"

namespace {

using vantor::mailflow::PostfixSettings;

// The host's Postfix: its settings as postconf -x gives them (myorigin from
// the file Debian names), its tables as postmap -q finds them.
TEST(HostPostfixLookups, ReadsPostconfAndPostmap)
{
    if (!testsupport::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    const std::string saved = testsupport::readFile(testsupport::kMainCf);
    testsupport::writeFile("/etc/mailname", "  named.example  \nsecond line\n");
    testsupport::writeFile("/etc/postfix/local-test", "Local.Example OK\n");
    ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", "/etc/postfix/local-test"}).exitCode, 0);
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "myorigin = /etc/mailname", "myhostname = host.test",
                                "mydestination = $myhostname, hash:/etc/postfix/local-test", "swap_bangpath = no",
                                "delimiters_test = +-", "recipient_delimiter = $delimiters_test",
                                "double_bounce_sender = bounce-twice", "owner_request_special = no"})
                  .exitCode,
              0);
    testsupport::ageFile();
    const auto postfix = vantor::mailflow::hostPostfixLookups();
    const PostfixSettings* settings = postfix->settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->myorigin, "named.example");
    EXPECT_EQ(settings->myhostname, "host.test");
    EXPECT_EQ(settings->mydestination, "host.test, hash:/etc/postfix/local-test");
    EXPECT_FALSE(settings->swapBangpath);
    EXPECT_TRUE(settings->percentHack);
    // Expanded as Postfix expands it; smtputf8_enable's default is an
    // expression of compatibility_level.
    EXPECT_EQ(settings->recipientDelimiter, "+-");
    EXPECT_EQ(settings->doubleBounceSender, "bounce-twice");
    EXPECT_FALSE(settings->ownerRequestSpecial);
    const std::string utf8 = testsupport::run({"/usr/sbin/postconf", "-hx", "smtputf8_enable"}).out;
    EXPECT_EQ(settings->smtputf8, utf8 == "yes\n") << utf8;
    EXPECT_EQ(postfix->lookup("hash:/etc/postfix/local-test", "local.example"), 1);
    EXPECT_EQ(postfix->lookup("hash:/etc/postfix/local-test", "other.example"), 0);
    EXPECT_EQ(postfix->lookup("hash:/etc/postfix/missing-test", "local.example"), -1);
    // Many keys in one look-up, each found one with its value; a key that
    // holds a line break could not be a table's key.
    using Found = std::map<std::string, std::string>;
    EXPECT_EQ(postfix->find("hash:/etc/postfix/local-test", {"other.example", "local.example", "local.example\nx"}),
              (Found{{"local.example", "OK"}}));
    EXPECT_EQ(postfix->find("hash:/etc/postfix/local-test", {"other.example"}), Found{});
    EXPECT_EQ(postfix->find("hash:/etc/postfix/missing-test", {"local.example"}), std::nullopt);
    EXPECT_EQ(vantor::mailflow::postfixListWords(" hash:/a,hash:/b inline:{ a=b, c=d }, # comment"),
              (std::vector<std::string>{"hash:/a", "hash:/b", "inline:{ a=b, c=d }"}));
    testsupport::restoreFile(testsupport::kMainCf, saved);
}

// A reading of the settings that failed is tried again some seconds later,
// not at every address (postconf may be hung) and not never: a daemon would
// go without the host's settings for good.
TEST(HostPostfixLookups, AFailedReadingIsTriedAgainLater)
{
    if (!testsupport::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    testsupport::ScratchDir dir;
    const std::string failing = dir.file("failing");
    const std::string runs = dir.file("runs");
    testsupport::writeFile(failing, "");
    // postconf's answer, one line per setting asked for.
    const std::map<std::string, std::string> given = {{"myorigin", "origin.example"},
                                                      {"milter_content_timeout", "42s"}};
    std::string answer;
    for (const vantor::mailflow::PostfixParameter& parameter : vantor::mailflow::postfixParameters()) {
        const auto value = given.find(parameter.name);
        answer += (value == given.end() ? "no" : value->second) + "\n";
    }
    const std::string script = "echo run >> " + runs + "; [ -e " + failing + " ] && exit 1; printf '" + answer + "'";
    const auto run = testsupport::run_with_standin("/usr/sbin/postconf", script, [&] {
        testsupport::LogCapture log;
        const auto postfix = vantor::mailflow::hostPostfixLookups();
        const bool failed = postfix->settings() == nullptr;
        const bool failedAgain = postfix->settings() == nullptr;
        const size_t runsThen = testsupport::readFile(runs).size() / 4;
        std::remove(failing.c_str());
        const bool read =
            testsupport::eventually([&] { return postfix->settings() != nullptr; }, std::chrono::seconds(60));
        std::printf("%d %d %zu %d %s %zu\n", failed, failedAgain, runsThen, read,
                    read ? postfix->settings()->milterContentTimeout.c_str() : "-", log.messages().size());
    });
    EXPECT_EQ(run.out, "1 1 1 1 42s 1\n") << run.err;
}

} // namespace
