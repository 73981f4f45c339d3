// srs-table killed while it makes the SRS secret on first use: the secret is
// then absent or whole with its owner and mode, never empty or cut short,
// and the next start makes or reads it and every later one keeps it. A
// secret that is there already is never touched by a killed start.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/files/crash_files.h"
#include "e2e/srs-table/srs_table_fixture.h"
#include "support/fs_fixture.h"

namespace {

namespace fs = std::filesystem;
using crashfiles::contentOf;
using crashfiles::shown;
using srstabletest::kProgram;
using srstabletest::kSecret;
using srstabletest::kSecretDir;

const crash::Command kLookup{{kProgram}, "get alice%40example.com\n", {}};

// A secret as srs-table makes it: 18 random bytes in base64 and a newline,
// popuser's, mode 0640.
void expectWholeSecret(const std::string& text, long at)
{
    const bool base64 =
        text.size() == 25 && text.back() == '\n' &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 24;
    EXPECT_TRUE(base64) << "kill at " << at << ": " << text;
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(testsupport::attributes(kSecret), (testsupport::Attributes{pop->pw_uid, pop->pw_gid, 0640}))
        << "kill at " << at;
}

void clearSecretDir()
{
    for (const auto& entry : fs::directory_iterator(kSecretDir))
        fs::remove_all(entry.path());
}

class SrsSecretCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        clearSecretDir();
    }
    void TearDown() override { clearSecretDir(); }
};

TEST_F(SrsSecretCrash, AKilledFirstStartLeavesNoSecretOrAWholeOneThatTheNextStartsKeep)
{
    const crash::Outcome whole = crash::run(kLookup);
    ASSERT_EQ(whole.status, 0) << whole.output;
    ASSERT_TRUE(contentOf(kSecret));
    expectWholeSecret(*contentOf(kSecret), 0);

    // The secret takes a few calls among the start's many: each of them is a
    // kill point, and some spread over the rest.
    const std::vector<long> points =
        crashfiles::merged(crash::killPoints(whole.syscalls, 8),
                           crashfiles::aroundFirstChange(kLookup, 1, whole.syscalls, clearSecretDir,
                                                         [] { return contentOf(kSecret).has_value(); }));
    for (long at : points) {
        clearSecretDir();
        crash::runKilledAt(kLookup, at);
        const auto left = contentOf(kSecret);
        if (left)
            expectWholeSecret(*left, at);

        // Whatever the killed start left in the folder, the next start
        // answers and ends up with a whole secret, the one left if any.
        const crash::Outcome next = crash::run(kLookup);
        EXPECT_EQ(next.status, 0) << "kill at " << at << ": " << next.output;
        const auto made = contentOf(kSecret);
        ASSERT_TRUE(made) << "kill at " << at;
        expectWholeSecret(*made, at);
        if (left) {
            EXPECT_EQ(*made, *left) << "kill at " << at;
        }
        EXPECT_EQ(crash::run(kLookup).status, 0) << "kill at " << at;
        EXPECT_EQ(contentOf(kSecret), made) << "kill at " << at;
    }
}

TEST_F(SrsSecretCrash, AKilledStartNeverChangesTheSecretThere)
{
    const std::string secret = "kept secret of this host\n";
    testsupport::writeFile(kSecret, secret);
    const crash::Outcome whole = crash::run(kLookup);
    ASSERT_EQ(whole.status, 0) << whole.output;
    for (long at : crash::killPoints(whole.syscalls, 8)) {
        crash::runKilledAt(kLookup, at);
        EXPECT_EQ(contentOf(kSecret), secret) << "kill at " << at << ": " << shown(contentOf(kSecret));
    }
}

} // namespace
