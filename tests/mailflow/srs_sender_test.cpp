// Sender recovery from SRS addresses without the secret: any hash is taken,
// the day stamp is still checked, and anything that is not an SRS address
// comes back as it was cleaned.
#include "mailflow/srs_sender.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "mailflow/srs_codec.h"
#include "support/log_capture.h"

namespace {

// An SRS0 address for user@orig.test forwarded by fwd.test, stamped days
// ago, with a hash made from a secret the decoder never sees.
std::string srs0(int daysAgo)
{
    char stamp[3];
    srs_stamp_make(stamp, std::time(nullptr) - static_cast<time_t>(daysAgo) * 86400);
    return std::string("SRS0=Zz9+=") + stamp + "=orig.test=user@fwd.test";
}

TEST(SrsSender, DecodesWithoutTheSecretAndKeepsOtherAddresses)
{
    const std::string fresh = srs0(0);
    const std::string srs1 = "SRS1=abcd=first.test==" + fresh.substr(5, fresh.find('@') - 5) + "@second.test";
    const struct {
        std::string text;
        std::string sender;
    } cases[] = {
        {fresh, "user@orig.test"},
        {"  <" + fresh + ">\r\n", "user@orig.test"},
        {"\"" + fresh + "\"", "user@orig.test"},
        {srs1, "SRS0" + fresh.substr(4, fresh.find('@') - 4) + "@first.test"},
        {"Some One <some.one@example.test>", "some.one@example.test"},
        {"  plain@example.test \n", "plain@example.test"},
        {"<>", ""},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        char buffer[256];
        EXPECT_EQ(srs_original_sender(c.text.c_str(), buffer, sizeof buffer), buffer);
        EXPECT_EQ(std::string(buffer), c.sender) << c.text;
        EXPECT_TRUE(log.messages().empty()) << c.text;
    }
}

TEST(SrsSender, AnAddressThatCannotBeDecodedGivesNoSender)
{
    const struct {
        std::string text;
        int code;
    } cases[] = {
        {srs0(30), SRS_ETIMESTAMPOUTOFDATE},
        {"SRS0=Zz9+@fwd.test", SRS_ENOSRS0STAMP},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        char buffer[256] = "left over";
        EXPECT_EQ(srs_original_sender(c.text.c_str(), buffer, sizeof buffer), buffer);
        EXPECT_STREQ(buffer, "") << c.text;
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], (testsupport::LoggedMessage{3, srs_codec_strerror(c.code)}));
    }

    // Too long for the buffer: cut, never overrun.
    char small[8];
    EXPECT_STREQ(srs_original_sender("longer@example.test", small, sizeof small), "longer@");
}

TEST(SrsSender, CutBetweenWorksInPlace)
{
    const struct {
        const char* text;
        char open;
        char close;
        const char* result;
    } cases[] = {
        {"a <b> c", '<', '>', "b"},  {"no brackets", '<', '>', "no brackets"},
        {"<open", '<', '>', "open"}, {"x> y", '<', '>', "x"},
        {"\"q\" r", '"', '"', "q"},  {"", '<', '>', ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_STREQ(cut_between(text.data(), c.open, c.close), c.result) << c.text;
    }
    char* cleaned = address_from_text(" \"Name\" <  user@example.test > ");
    EXPECT_STREQ(cleaned, "user@example.test");
    std::free(cleaned);
}

} // namespace
