// The child-side toolkit: the stack message (numbers, errno texts, cutting),
// the redirect that must not let one dup2 overwrite a stream still to be
// moved, and the wait that retries interruptions without leaving them in
// errno. The redirect runs where it runs for real: in a vfork'd child.
#include "process/child_side.h"

#include "process/vfork_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

using vantor::process::ChildMessage;

namespace {

TEST(ChildMessage, FormatsNumbersAndErrnoTextsWithoutTheLocale)
{
    struct Case {
        long long number;
        const char* text;
    };
    for (const Case& c : {Case{0, "0"}, Case{-7, "-7"}, Case{LLONG_MIN, "-9223372036854775808"},
                          Case{LLONG_MAX, "9223372036854775807"}}) {
        ChildMessage message;
        message << "n=" << c.number;
        EXPECT_EQ(message.text(), std::string("n=") + c.text);
    }
    ChildMessage known;
    known.describe(ENOENT);
    EXPECT_EQ(known.text(), "No such file or directory");
    ChildMessage unknown;
    unknown.describe(-3);
    EXPECT_EQ(unknown.text(), "Unknown error -3");
}

TEST(ChildMessage, KeepsNulBytesAndIsCutWhenFull)
{
    ChildMessage field;
    field << std::string_view("type\0x\0", 7);
    EXPECT_EQ(field.text(), std::string_view("type\0x\0", 7));

    ChildMessage full;
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 20; ++i)
        full << chunk.c_str();
    full << "\n";
    EXPECT_EQ(full.text().size(), 8192u);
    EXPECT_FALSE(full.endsWithNewline());
}

struct SwapPlan {
    int sources[3];
    int failed;
};

// Swaps standard output and error, then writes one word to each.
[[noreturn]] void swapChild(void* context)
{
    auto& plan = *static_cast<SwapPlan*>(context);
    plan.failed = vantor::process::redirectStandardStreams(plan.sources);
    if (plan.failed >= 0)
        _exit(2);
    // Both the stream left in place and the moved ones must survive an exec;
    // probe that by their flags, since this child does not exec.
    if ((fcntl(1, F_GETFD) & FD_CLOEXEC) != 0 || (fcntl(2, F_GETFD) & FD_CLOEXEC) != 0)
        _exit(3);
    vantor::process::writeAllTo(1, "to-one");
    vantor::process::writeAllTo(2, "to-two");
    _exit(0);
}

std::string drain(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(RedirectStandardStreams, SwapsStreamsGivenAmongZeroToTwoWithoutLosingEither)
{
    int first[2], second[2];
    ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(second, O_CLOEXEC), 0);
    // Put the write ends on 1 and 2 of a child, then ask for them swapped:
    // a plain dup2(2, 1) first would leave both streams on one pipe.
    const int savedOut = dup(1), savedErr = dup(2);
    ASSERT_GE(dup2(first[1], 1), 0);
    ASSERT_GE(dup2(second[1], 2), 0);
    SwapPlan plan{{-1, 2, 1}, -1};
    sigset_t callerMask;
    const pid_t pid = vantor::process::vforkChild(callerMask, swapChild, &plan);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(first[1]);
    close(second[1]);
    ASSERT_GT(pid, 0);

    int status = 0;
    ASSERT_EQ(vantor::process::waitRetrying(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed stream " << plan.failed;
    EXPECT_EQ(drain(first[0]), "to-two");
    EXPECT_EQ(drain(second[0]), "to-one");
    close(first[0]);
    close(second[0]);
}

TEST(WaitRetrying, LeavesErrnoAloneOnSuccessAndSetsItOnFailure)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(7);
    errno = EAGAIN;
    int status = 0;
    EXPECT_EQ(vantor::process::waitRetrying(pid, &status, 0), pid);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(WEXITSTATUS(status), 7);

    EXPECT_EQ(vantor::process::waitRetrying(pid, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
