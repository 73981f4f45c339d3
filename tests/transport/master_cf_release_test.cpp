// MasterCf::release: once a program has written its files and dropped its
// locks, another program changes master.cf at once instead of waiting for
// the first to end, and the first, loading again, reads that change under
// fresh locks instead of writing its old model over it.
#include "transport/master_cf.h"

#include "postfix-server/postfix-control/postconf_test_util.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "transport/sender_transport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace postfix = vantor::mail::postfix;
using postconftest::inChild;
using postconftest::postconfOut;
using postfix::MasterCf;
using postfix::ModuleType;

// The IP transport of an IPv4 address, as the sender transports make it.
postfix::IpSenderTransport ipTransport(const std::string& address)
{
    return postfix::IpSenderTransport(address, "");
}

void addService(MasterCf& config, const std::string& address)
{
    config.load(false);
    config.add(ipTransport(address), true);
    config.save(false);
}

class MasterCfRelease : public postconftest::PostfixConfigTest {
protected:
    void TearDown() override
    {
        PostfixConfigTest::TearDown();
        if (testsupport::inSandbox())
            std::filesystem::remove(postfix::masterCfDisabledPath);
    }
};

TEST_F(MasterCfRelease, AnotherProgramChangesTheFileMeanwhileAndALaterLoadReadsItAgain)
{
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(ready[0]);
        close(done[1]);
        int status = 1;
        try {
            MasterCf& config = MasterCf::instance();
            addService(config, "192.0.2.1");
            config.release();
            (void)!write(ready[1], "r", 1);
            // As long as a slow reload would take: the other program's
            // change is made in the meantime.
            char mark;
            if (read(done[0], &mark, 1) == 1) {
                addService(config, "192.0.2.3");
                status = 0;
            }
        } catch (...) {
        }
        _exit(status);
    }
    close(ready[1]);
    close(done[0]);
    char mark;
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);

    // Without the release this would wait for the first program's end,
    // which waits for this one: seen waiting, it fails the test, and the
    // first program is let go so that the wait ends.
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        close(done[1]);
        int status = 1;
        try {
            addService(MasterCf::instance(), "192.0.2.2");
            status = 0;
        } catch (...) {
        }
        _exit(status);
    }
    int secondStatus = -1;
    bool blocked = false;
    EXPECT_TRUE(testsupport::eventually([&] {
        if (waitpid(second, &secondStatus, WNOHANG) == second)
            return true;
        blocked = testsupport::lockWaitedOn(postconftest::lockFileOf(postconftest::masterCf)) ||
                  testsupport::lockWaitedOn(postconftest::lockFileOf(postfix::masterCfDisabledPath));
        return blocked;
    }));
    EXPECT_FALSE(blocked) << "the second program waited for the released lock";
    (void)!write(done[1], "d", 1);
    close(done[1]);
    if (blocked)
        waitpid(second, &secondStatus, 0);
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (const char* service : {"vantor-192.0.2.1-/unix", "vantor-192.0.2.2-/unix", "vantor-192.0.2.3-/unix"})
        EXPECT_NE(postconfOut({"-M", service}), "") << service;
}

// A released configuration is not loaded: a change needs a load first, and
// nothing changed before the release is written by a later save.
TEST_F(MasterCfRelease, ReleasedChangesAreDroppedAndNeedALoadAgain)
{
    inChild([] {
        MasterCf& config = MasterCf::instance();
        config.load(false);
        config.add(ipTransport("192.0.2.9"), true);
        config.release();
        EXPECT_THROW(config.add(ipTransport("192.0.2.8"), true), std::logic_error);
        EXPECT_THROW(config.save(false), std::logic_error);
        config.load(false);
        config.save(false);
        EXPECT_FALSE(config.exists("vantor-192.0.2.9-", ModuleType::Unix, postfix::MasterCfSection::Any));
    });
    EXPECT_EQ(testsupport::readFile(postconftest::masterCf), savedMaster_);
}

} // namespace
