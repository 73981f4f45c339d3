// FSError: errno to error code (0 never reads as success), the texts of the
// domain and mailbox forms and the paths of the operation forms.
#include "mail/fs_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

using vantor::mail::FSError;
namespace fs = std::filesystem;

std::error_code systemCode(int err)
{
    return std::error_code(err, std::system_category());
}

TEST(FSError, DomainFormNamesTheDomainWithThePlatformRendering)
{
    const FSError error("Unable to store domain quota", "/var/qmail/mailnames/example.com", std::string("example.com"),
                        EACCES);
    const std::string text = "Unable to store domain quota for example.com (/var/qmail/mailnames/example.com)";
    EXPECT_EQ(error.code(), systemCode(EACCES));
    EXPECT_STREQ(error.what(), fs::filesystem_error(text, systemCode(EACCES)).what());
    EXPECT_NE(std::string(error.what()).find(text), std::string::npos);
    EXPECT_TRUE(error.path1().empty());
    EXPECT_TRUE(error.path2().empty());
}

TEST(FSError, MailboxFormNamesTheAddress)
{
    const FSError error("Unable to store mailbox quota", "/var/qmail/mailnames/example.com/john",
                        std::string("example.com"), std::string("john"), ENOSPC);
    const std::string text =
        "Unable to store mailbox quota for john@example.com (/var/qmail/mailnames/example.com/john)";
    EXPECT_EQ(error.code(), systemCode(ENOSPC));
    EXPECT_STREQ(error.what(), fs::filesystem_error(text, systemCode(ENOSPC)).what());
    EXPECT_TRUE(error.path1().empty());
}

TEST(FSError, OperationFormsCarryTheirPaths)
{
    const FSError one("chown", "/var/qmail/mailnames/example.com", EPERM);
    EXPECT_EQ(one.path1(), fs::path("/var/qmail/mailnames/example.com"));
    EXPECT_TRUE(one.path2().empty());
    EXPECT_STREQ(one.what(),
                 fs::filesystem_error("chown", "/var/qmail/mailnames/example.com", systemCode(EPERM)).what());

    const FSError two("rename", fs::path("/a/john"), fs::path("/a/john.old"), EEXIST);
    EXPECT_EQ(two.path1(), fs::path("/a/john"));
    EXPECT_EQ(two.path2(), fs::path("/a/john.old"));
    EXPECT_EQ(two.code(), systemCode(EEXIST));
}

TEST(FSError, ErrnoZeroBecomesCanceledInEveryForm)
{
    const FSError errors[] = {
        FSError("chmod", "/x", 0),
        FSError("rename", "/x", fs::path("/y"), 0),
        FSError("Unable to remove domain quota", "/x", std::string("example.com"), 0),
        FSError("Unable to remove mailbox quota", "/x", std::string("example.com"), std::string("john"), 0),
    };
    for (const FSError& error : errors) {
        EXPECT_EQ(error.code().value(), 125) << error.what();
        EXPECT_EQ(error.code().category(), std::system_category());
    }
}

TEST(FSError, CaughtThroughItsBases)
{
    try {
        throw FSError("chmod", "/x", EACCES);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), systemCode(EACCES));
    }
    EXPECT_THROW(throw FSError("chmod", "/x", EACCES), std::runtime_error);
}

} // namespace
