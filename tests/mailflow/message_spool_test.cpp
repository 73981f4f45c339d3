// Spooling standard input: the whole input lands in a new private file in the
// handlers' spool folder, and a failure leaves no file behind. Runs only in
// the sandbox, where the spool folder's parent is a scratch copy.
#include "mailflow/message_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mailflow/message_messages.h"
#include "mailflow/spool_fixture.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using testsupport::formatText;

namespace msg = vantor::mailflow::msg;

namespace {

using spooltest::StdinFrom;

class SpoolStdin : public spooltest::SpoolFolderTest {};

TEST_F(SpoolStdin, CopiesAllOfStandardInputIntoANewPrivateFile)
{
    std::string message = "From: a@example.com\r\n\r\n";
    for (int i = 0; i < 20000; ++i)
        message += "line " + std::to_string(i) + "\r\n";
    message += std::string("\0binary\xff", 8);
    testsupport::writeFile(scratch_.file("in"), message);

    char* first;
    char* second;
    {
        StdinFrom input(scratch_.file("in"));
        first = spool_stdin();
    }
    {
        StdinFrom input(scratch_.file("in"));
        second = spool_stdin();
    }
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::string prefix = std::string(HANDLERS_SPOOL_DIR) + "/message";
    EXPECT_EQ(std::string(first).substr(0, prefix.size()), prefix);
    EXPECT_EQ(std::strlen(first), prefix.size() + 6);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(testsupport::readFile(first), message);

    struct stat st;
    ASSERT_EQ(lstat(first, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::free(first);
    std::free(second);
}

TEST_F(SpoolStdin, MissingSpoolFolderIsReported)
{
    std::filesystem::remove_all(HANDLERS_SPOOL_DIR);
    testsupport::LogCapture log;
    EXPECT_EQ(spool_stdin(), nullptr);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              (testsupport::LoggedMessage{3, formatText(msg::spoolCreate, ENOENT, std::strerror(ENOENT))}));
}

TEST_F(SpoolStdin, UnreadableInputLeavesNoFileBehind)
{
    // Reading a folder fails with EISDIR after the spool file was made.
    StdinFrom input(scratch_.path());
    testsupport::LogCapture log;
    EXPECT_EQ(spool_stdin(), nullptr);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], (testsupport::LoggedMessage{3, msg::spoolSave}));
    EXPECT_TRUE(spoolEntries().empty());
}

} // namespace
