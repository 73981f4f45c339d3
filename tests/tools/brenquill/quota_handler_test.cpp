// The handler's own steps: counting the message on a pipe larger than one
// read, and a read that fails counting as an empty message.
#include "quota_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "brenquill_messages.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace msg = vantor::brenquill::msg;

namespace {

TEST(StdinSize, CountsEveryByteToTheEnd)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string message(300000, 'm');
    std::thread writer([&] {
        (void)!write(ends[1], message.data(), message.size());
        close(ends[1]);
    });
    EXPECT_EQ(stdin_size(ends[0]), 300000);
    writer.join();
    close(ends[0]);
}

TEST(StdinSize, AReadErrorCountsAsNothing)
{
    const int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    testsupport::LogCapture log;
    EXPECT_EQ(stdin_size(dir), 0);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(
        log.messages()[0],
        (testsupport::LoggedMessage{LOG_WARNING, testsupport::formatText(msg::readFailed, dir, "Is a directory", 21)}));
    close(dir);
}

} // namespace
