// What mail-provision writes is what Postfix delivers by: the example
// domain, applied into the mailbox root as packaging makes it, with one
// mailbox's records added as the mailbox library writes them, takes mail for
// the mailbox into its Maildir as popuser and hands mail for any other name
// to the domain's bounce entry. The run is the README's delivery example, so
// the example is kept working too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/fs_fixture.h"
#include "support/run.h"

namespace {

TEST(Delivery, TheMailboxGetsItsMailAndUnknownNamesBounce)
{
    if (!testsupport::inSandbox())
        GTEST_SKIP() << "starts a Postfix and writes the fixed paths";
    testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
    testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
    const testsupport::RunResult shown =
        testsupport::run({std::string(std::getenv("VNT_SOURCE_DIR")) + "/scripts/examples/delivery.sh"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err << shown.out;
    EXPECT_NE(shown.out.find("popuser:popuser 600 /var/qmail/mailnames/example.com/info/Maildir/new/<message>\n"
                             "To: info@example.com\n"),
              std::string::npos)
        << shown.out;
    // One call only: the mailbox's own mail never reaches the bounce.
    EXPECT_NE(shown.out.find("== calls of kestrow\nkestrow\tNo such mailbox here.\n"), std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find("kestrow\tNo such mailbox here.\nkestrow"), std::string::npos) << shown.out;
}

} // namespace
