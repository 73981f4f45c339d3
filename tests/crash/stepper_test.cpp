// The crash stepper itself: it must stop a writer at every step, never
// change what an unkilled run does, and leave no process behind.
#include "crash/syscall_stepper.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<absent>";
}

TEST(SyscallStepper, KillsBetweenEveryStepOfAWriter)
{
    std::string file = testing::TempDir() + "stepper-out";
    crash::Command command{
        {"/bin/sh", "-c", "printf a > \"$OUT\"; printf b >> \"$OUT\"; cat"}, "from stdin", {"OUT=" + file}};
    std::filesystem::remove(file);
    crash::Outcome whole = crash::run(command);
    ASSERT_FALSE(whole.killed);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.output, "from stdin");
    EXPECT_EQ(slurp(file), "ab");
    ASSERT_GT(whole.syscalls, 10);

    std::set<std::string> seen;
    for (long at = 1; at <= whole.syscalls; ++at) {
        std::filesystem::remove(file);
        crash::Outcome cut = crash::runKilledAt(command, at);
        ASSERT_TRUE(cut.killed) << at;
        seen.insert(slurp(file));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"<absent>", "", "a", "ab"}));
}

// The writes happen in a subshell: the program itself only waits for it, so
// only the tree's count reaches the point between them; the changes it
// records are exactly the points that matter.
TEST(SyscallStepper, TreeScopeStopsTheProgramsChildrenBetweenTheirSteps)
{
    std::string file = testing::TempDir() + "stepper-tree";
    crash::Command command{
        {"/bin/sh", "-c", "(printf a > \"$OUT\"; printf b >> \"$OUT\"); exit 3"}, "", {"OUT=" + file}};
    std::filesystem::remove(file);
    crash::Outcome own = crash::run(command);
    std::filesystem::remove(file);
    crash::Outcome whole = crash::run(command, crash::Scope::Tree);
    ASSERT_FALSE(whole.killed);
    EXPECT_EQ(whole.status, 3);
    EXPECT_EQ(slurp(file), "ab");
    EXPECT_GT(whole.syscalls, own.syscalls);

    std::set<std::string> seen;
    // Killed on entry of each change, the run leaves each state in turn.
    ASSERT_EQ(whole.changes.size(), 4u); // open, write, open, write
    for (long at = 1; at <= 4; ++at) {
        std::filesystem::remove(file);
        crash::Outcome cut = crash::runKilledAtChange(command, at);
        ASSERT_TRUE(cut.killed) << at;
        seen.insert(slurp(file));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"<absent>", "", "a"}));
}

TEST(SyscallStepper, KillsTheProgramsChildrenToo)
{
    std::string file = testing::TempDir() + "stepper-child";
    std::filesystem::remove(file);
    crash::Command command{{"/bin/sh", "-c", "(sleep 0.3; touch \"$OUT\") & wait"}, "", {"OUT=" + file}};
    crash::Outcome whole = crash::run(command);
    ASSERT_TRUE(std::filesystem::exists(file));
    for (long at : crash::killPoints(whole.syscalls, 4)) {
        std::filesystem::remove(file);
        crash::runKilledAt(command, at);
        // Once runKilledAt returns nothing of the program runs any more:
        // a file not there yet never comes.
        bool there = std::filesystem::exists(file);
        usleep(500 * 1000);
        EXPECT_EQ(std::filesystem::exists(file), there) << at;
    }
    EXPECT_EQ(crash::killPoints(100, 3), (std::vector<long>{1, 50, 100}));
    EXPECT_EQ(crash::killPoints(2, 10), (std::vector<long>{1, 2}));
}

} // namespace
