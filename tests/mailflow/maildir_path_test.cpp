// Maildir and IMAP folder paths: their shape under the mailbox root, the
// folder names that are refused, names that would lead out of the mailbox,
// and buffers that are too small.
#include "mailflow/maildir_path.h"

#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "mailflow/message_messages.h"
#include "runtime/vnt_conf.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

using testsupport::formatText;
using testsupport::LoggedMessage;

namespace msg = vantor::mailflow::msg;

namespace {

// Read once when the program starts, so every expected path follows whatever mailbox root the
// configuration gives.
const std::string root = vnt_conf_get(VANTOR_MAILNAMES_D);

// The messages at mail priorities: a missing vnt.conf adds its own notes at
// facility user on every look-up, which are not these functions' reports.
std::vector<LoggedMessage> reports(const testsupport::LogCapture& log)
{
    // Keeps only entries whose level is at most LOG_DEBUG (7). The expected reports use 3
    // (LOG_ERR) and 6 (LOG_INFO), so they always pass this filter.
    std::vector<LoggedMessage> mail;
    for (const LoggedMessage& m : log.messages()) {
        if (m.level <= LOG_DEBUG)
            mail.push_back(m);
    }
    return mail;
}

TEST(MaildirPath, FoldersMapToTheMaildirOrItsSubfolders)
{
    struct Case {
        const char* folder;
        std::string expected;
    };
    // A null folder, an empty one and "INBOX" all name the Maildir itself. A name with a leading
    // dot is appended as its subfolder.
    const Case cases[] = {
        {nullptr, root + "/example.com/info/Maildir"},
        {"", root + "/example.com/info/Maildir"},
        {"INBOX", root + "/example.com/info/Maildir"},
        {".Sent", root + "/example.com/info/Maildir/.Sent"},
        {".Archive.2024", root + "/example.com/info/Maildir/.Archive.2024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder ? c.folder : "(null)");
        char buffer[4097];
        // ASSERT ends the case on failure, so the buffer is never compared when it may not have
        // been filled.
        ASSERT_EQ(get_maildir_folder_path(buffer, sizeof buffer, "info", "example.com", c.folder), 0);
        EXPECT_EQ(buffer, c.expected);
    }
    char buffer[4097];
    ASSERT_EQ(get_maildir_path(buffer, sizeof buffer, "info", "example.com"), 0);
    EXPECT_EQ(buffer, root + "/example.com/info/Maildir");
}

TEST(MaildirPath, RefusesFoldersAndNamesThatAreNoPlainComponent)
{
    struct Case {
        const char* mailname;
        const char* domain;
        const char* folder;
        LoggedMessage message;
    };
    // Folders without a leading dot are refused, and so are any that contain "..". Mailnames or
    // domains holding "/" or equal to ".." are refused too. The unsafe-name report takes the
    // domain first and the mailname second.
    const Case cases[] = {
        {"info", "example.com", "Sent", {3, formatText(msg::folderInvalid, "Sent")}},
        {"info", "example.com", "inbox", {3, formatText(msg::folderInvalid, "inbox")}},
        {"info", "example.com", "../../other/Maildir", {3, formatText(msg::folderInvalid, "../../other/Maildir")}},
        {"info", "example.com", ".Sent/../..", {3, formatText(msg::folderInvalid, ".Sent/../..")}},
        {"info", "example.com", "..", {3, formatText(msg::folderInvalid, "..")}},
        {"../../etc", "example.com", nullptr, {3, formatText(msg::maildirUnsafeName, "example.com", "../../etc")}},
        {"info", "..", ".Sent", {3, formatText(msg::maildirUnsafeName, "..", "info")}},
        {"a/b", "example.com", "INBOX", {3, formatText(msg::maildirUnsafeName, "example.com", "a/b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.text);
        // A fresh capture for each case means each case is checked against exactly one report.
        testsupport::LogCapture log;
        char buffer[4097];
        EXPECT_EQ(get_maildir_folder_path(buffer, sizeof buffer, c.mailname, c.domain, c.folder), -1);
        EXPECT_EQ(reports(log), std::vector<LoggedMessage>{c.message});
    }
}

TEST(MaildirPath, TooSmallBufferIsReportedAtInfoLevel)
{
    // "/example.com/info/Maildir" is 25 characters, so inbox_length is the root length plus 25,
    // not counting the terminator.
    const size_t inbox_length = root.size() + std::string("/example.com/info/Maildir").size();
    char buffer[4097];
    {
        testsupport::LogCapture log;
        // inbox_length + 1 leaves exactly enough room for the terminating NUL. A size of
        // inbox_length is one byte short.
        EXPECT_EQ(get_maildir_path(buffer, inbox_length + 1, "info", "example.com"), 0);
        EXPECT_EQ(get_maildir_path(buffer, inbox_length, "info", "example.com"), -1);
        // Only one report is expected here, because the call that fits logs nothing.
        EXPECT_EQ(reports(log),
                  (std::vector<LoggedMessage>{{6, formatText(msg::maildirTooLong, "example.com", "info")}}));
    }
    {
        testsupport::LogCapture log;
        // "/.Sent" adds 6 characters, so the folder path needs inbox_length + 7. A size of
        // inbox_length + 6 leaves no room for the NUL.
        EXPECT_EQ(get_maildir_folder_path(buffer, inbox_length + 6, "info", "example.com", ".Sent"), -1);
        EXPECT_EQ(reports(log),
                  (std::vector<LoggedMessage>{{6, formatText(msg::folderTooLong, "example.com", "info", ".Sent")}}));
    }
}

} // namespace
