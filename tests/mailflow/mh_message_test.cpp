// The editable spooled message: header lines kept raw (however long), edits
// written in front of the untouched body, and a spool file that is read only
// through its own descriptor. Runs only in the sandbox, where the spool
// folder's parent is a scratch copy.
#include "mailflow/mh_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mailflow/message_spool.h"
#include "mailflow/mh_message_messages.h"
#include "mailflow/spool_fixture.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

std::vector<std::string> lines_of(const mh_message_t* message)
{
    std::vector<std::string> lines;
    const mh_line_t* line;
    TAILQ_FOREACH(line, &message->lines, link)
    lines.push_back(line->text);
    return lines;
}

class MhMessage : public spooltest::SpoolFolderTest {
protected:
    // The message object read from text on standard input.
    mh_message_t* spool(const std::string& text)
    {
        writeFile(scratch_.file("in"), text);
        const spooltest::StdinFrom input(scratch_.file("in"));
        return mh_message_from_stdin();
    }
};

TEST_F(MhMessage, KeepsRawHeaderLinesAndSpoolsTheWholeMessage)
{
    // A header line far longer than any read buffer stays one line.
    const std::string longValue(100000, 'x');
    const std::string headers = "Received: from a\r\n\tby b\r\nX-Long: " + longValue + "\r\nSubject: hi\r\n";
    const std::string body = "body line\r\n\r\nReceived: not a header\r\n";
    mh_message_t* message = spool(headers + "\r\n" + body);
    ASSERT_NE(message, nullptr);

    EXPECT_EQ(lines_of(message), (std::vector<std::string>{"Received: from a\r\n", "\tby b\r\n",
                                                           "X-Long: " + longValue + "\r\n", "Subject: hi\r\n"}));
    EXPECT_STREQ(message->eol, "\r\n");
    EXPECT_STREQ(message->foldIndent, "\t");
    EXPECT_EQ(readFile(message->path), headers + "\r\n" + body);
    struct stat info;
    ASSERT_EQ(lstat(message->path, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string path = message->path;
    mh_message_free(message);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MhMessage, DefaultsWhenTheHeadersEndTheInput)
{
    const struct {
        std::string input;
        std::vector<std::string> lines;
        std::string eol;
        std::string indent;
        std::string file;
    } cases[] = {
        // The last line gets a line end, or an added header would join it.
        {"Subject: a\nTo: b", {"Subject: a\n", "To: b\n"}, "\n", "        ", "Subject: a\nTo: b\n\n"},
        {"Subject: a\n  folded\n", {"Subject: a\n", "  folded\n"}, "\n", "        ", "Subject: a\n  folded\n\n"},
        {"", {}, "\n", "        ", "\n"},
        // No header holds a NUL byte; dropping it keeps the line whole.
        {std::string("X-Nul: a\0b\nSubject: s\n\nbody", 27),
         {"X-Nul: ab\n", "Subject: s\n"},
         "\n",
         "        ",
         "X-Nul: ab\nSubject: s\n\nbody"},
    };
    for (const auto& c : cases) {
        mh_message_t* message = spool(c.input);
        ASSERT_NE(message, nullptr) << c.input;
        EXPECT_EQ(lines_of(message), c.lines) << c.input;
        EXPECT_EQ(message->eol, c.eol) << c.input;
        EXPECT_EQ(message->foldIndent, c.indent) << c.input;
        EXPECT_EQ(readFile(message->path), c.file) << c.input;
        mh_message_free(message);
    }
}

TEST_F(MhMessage, CommitWritesTheEditedHeadersBeforeTheSameBody)
{
    const std::string body = std::string("Body\n\0\xff tail\n", 13);
    mh_message_t* message = spool("Received: one\n  cont\nSubject: s\nreceived: two\nX-A: 1\n\n" + body);
    ASSERT_NE(message, nullptr);
    const std::string oldPath = message->path;

    // Other letter case, continuation lines included.
    EXPECT_EQ(mh_lines_remove_by_prefix(&message->lines, "RECEIVED:"), 2);
    mh_line_t* subject = TAILQ_FIRST(&message->lines);
    ASSERT_NE(mh_lines_insert(&message->lines, 1, subject, "X-Before: b\n"), nullptr);
    ASSERT_NE(mh_lines_insert(&message->lines, 0, subject, "X-After: a\n"), nullptr);
    ASSERT_NE(mh_lines_insert(&message->lines, 1, nullptr, "X-Head: h\n"), nullptr);
    ASSERT_NE(mh_lines_insert(&message->lines, 0, nullptr, "X-Tail: t\n"), nullptr);

    ASSERT_EQ(mh_message_commit(message), 0);
    EXPECT_NE(message->path, oldPath);
    EXPECT_FALSE(std::filesystem::exists(oldPath));
    EXPECT_EQ(spoolEntries(), std::vector<std::string>{message->path});
    const std::string expected = "X-Head: h\nX-Before: b\nSubject: s\nX-After: a\nX-A: 1\nX-Tail: t\n\n" + body;
    EXPECT_EQ(readFile(message->path), expected);

    // A second commit starts from the new file's body.
    mh_lines_remove(&message->lines, TAILQ_FIRST(&message->lines));
    ASSERT_EQ(mh_message_commit(message), 0);
    EXPECT_EQ(readFile(message->path), expected.substr(std::string("X-Head: h\n").size()));

    const testsupport::ForkedRun printed = testsupport::run_forked([&] { std::exit(mh_message_print(message)); });
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(printed.out, readFile(message->path));
    mh_message_free(message);
    EXPECT_TRUE(spoolEntries().empty());
}

TEST_F(MhMessage, ASwappedSpoolFileNameIsNeverRead)
{
    // popuser can replace any name in the spool folder, here by a link to a
    // file that only root may read.
    writeFile(scratch_.file("secret"), "root only\n");
    mh_message_t* message = spool("Subject: s\n\nreal body\n");
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(unlink(message->path), 0);
    ASSERT_EQ(symlink(scratch_.file("secret").c_str(), message->path), 0);

    ASSERT_EQ(mh_message_commit(message), 0);
    EXPECT_EQ(readFile(message->path), "Subject: s\n\nreal body\n");
    EXPECT_EQ(readFile(scratch_.file("secret")), "root only\n");
    mh_message_free(message);
}

TEST_F(MhMessage, UnreadableInputLeavesNoFile)
{
    testsupport::LogCapture log;
    {
        const spooltest::StdinFrom input(scratch_.path());
        EXPECT_EQ(mh_message_from_stdin(), nullptr);
    }
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text, vantor::mailflow::mh_message_msg::parseFailed);
    EXPECT_TRUE(spoolEntries().empty());
}

TEST_F(MhMessage, HeaderLookUps)
{
    mh_message_t* message = spool(
        "Received: from a\n\tby b\n  with c\nSubject: hello\n world\n"
        "RECEIVED:  second \nX-Empty:\n\nbody\n");
    ASSERT_NE(message, nullptr);
    mh_lines_t* lines = &message->lines;

    const struct {
        const char* prefix;
        int has;
    } prefixes[] = {{"received:", 1}, {"Subject", 1}, {"\tby", 0}, {"X-Other", 0}, {"x-empty:", 1}};
    for (const auto& p : prefixes)
        EXPECT_EQ(mh_lines_has_prefix(lines, p.prefix), p.has) << p.prefix;
    EXPECT_EQ(mh_lines_contains(lines, "Subject: hello"), 1);
    EXPECT_EQ(mh_lines_contains(lines, "Subject: hello\r\n"), 1);
    EXPECT_EQ(mh_lines_contains(lines, "Subject: hell"), 0);

    // Each Received header in turn; a folded value keeps one blank per fold.
    std::vector<std::string> values;
    mh_line_t* next = nullptr;
    do {
        char* value = nullptr;
        size_t free_bytes = 0;
        next = mh_lines_get_value(lines, next, "Received:", &value, &free_bytes);
        if (value)
            values.push_back(value);
        std::free(value);
    } while (next);
    EXPECT_EQ(values, (std::vector<std::string>{"from a by b with c", "second"}));

    char* value = nullptr;
    size_t free_bytes = 0;
    mh_line_t* after = mh_lines_get_value(lines, nullptr, "subject:", &value, &free_bytes);
    EXPECT_STREQ(value, "hello world");
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after->text, "RECEIVED:  second \n");
    std::free(value);

    // Removing a header takes its continuation lines and gives what follows.
    mh_line_t* rest = mh_lines_remove_header(lines, TAILQ_FIRST(lines));
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest->text, "Subject: hello\n");
    EXPECT_EQ(lines_of(message).size(), 4u);
    mh_message_free(message);
}

} // namespace
