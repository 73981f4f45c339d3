// The SRS secret file: made on first use (complete, popuser's, 0640) and read
// back; refused when it is a link, a directory, a fifo, empty or short, or
// its line too long; and made once when many instances start together.
#include "srs_secret.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "srs_table_messages.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace msg = vantor::srs_table::msg;
using testsupport::formatText;
using testsupport::LoggedMessage;

namespace {

// Holds the result of srs_secret_obtain and the secret it gave; the secret stays empty unless the
// result is 0, and every failure here is -1.
struct Obtained {
    int result;
    std::string secret;
};

// The 50-byte buffer bounds the secret: 49 characters plus the terminator fit, so a 49-character
// line is read and a 50-character one is refused.
Obtained obtain(const std::string& path, const char* owner = "popuser")
{
    char secret[50];
    // The 'x' fill means the string taken after success is whatever the call wrote up to its own
    // terminator, not leftover stack bytes.
    memset(secret, 'x', sizeof secret);
    const int result = srs_secret_obtain(secret, sizeof secret, path.c_str(), owner);
    return {result, result == 0 ? std::string(secret) : std::string()};
}

TEST(SrsSecret, FirstUseMakesAPrivateFileThatLaterStartsRead)
{
    // Only in the sandbox can the new file be given to popuser, as checked below.
    ASSERT_TRUE(testsupport::inSandbox());
    testsupport::ScratchDir dir;
    const std::string path = dir.file("secret");
    const Obtained first = obtain(path);
    ASSERT_EQ(first.result, 0);
    // A fresh secret is 24 characters, all from the base64 alphabet with no '=' padding.
    EXPECT_EQ(first.secret.size(), 24u);
    EXPECT_EQ(first.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    // The file holds exactly the secret and one newline.
    EXPECT_EQ(testsupport::readFile(path), first.secret + "\n");
    const passwd* pop = getpwnam("popuser");
    ASSERT_NE(pop, nullptr);
    EXPECT_EQ(testsupport::attributes(path), (testsupport::Attributes{pop->pw_uid, pop->pw_gid, 0640}));
    // Only "secret" remains in the directory, so no temporary file is left after creation.
    EXPECT_EQ(testsupport::entryNames(dir.path()), std::vector<std::string>{"secret"});
    // A second call reads the existing file back rather than making a new secret.
    EXPECT_EQ(obtain(path).secret, first.secret);
    // Surrounding white space is not part of the secret.
    testsupport::writeFile(path, "  0123456789abcdef \nsecond line\n");
    // Only the first line counts, trimmed at both ends.
    EXPECT_EQ(obtain(path).secret, "0123456789abcdef");
}

TEST(SrsSecret, UnsafeOrUnusableFilesAreRefused)
{
    testsupport::ScratchDir dir;
    const std::string path = dir.file("secret");
    testsupport::writeFile(dir.file("real"), "0123456789abcdefghijklmn\n");
    // 49 'k's is the longest secret the 50-byte buffer holds; "too long" adds a 50th and is
    // refused.
    const std::string longest(49, 'k');
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string message;
    };
    // Only the first line is measured: "blank" is too short although its second line has 20
    // characters, and an embedded NUL fails the read.
    const Case cases[] = {
        {"link", [&] { symlink(dir.file("real").c_str(), path.c_str()); }, formatText(msg::notRegular, path.c_str())},
        {"directory", [&] { mkdir(path.c_str(), 0700); }, formatText(msg::notRegular, path.c_str())},
        {"fifo", [&] { mkfifo(path.c_str(), 0600); }, formatText(msg::notRegular, path.c_str())},
        {"empty", [&] { testsupport::writeFile(path, ""); }, formatText(msg::tooShort, path.c_str(), 16)},
        {"blank", [&] { testsupport::writeFile(path, "   \n0123456789abcdefghij\n"); },
         formatText(msg::tooShort, path.c_str(), 16)},
        {"short", [&] { testsupport::writeFile(path, "0123456789abcde\n"); },
         formatText(msg::tooShort, path.c_str(), 16)},
        {"too long", [&] { testsupport::writeFile(path, longest + "k\n"); }, formatText(msg::readFailed, path.c_str())},
        {"very long", [&] { testsupport::writeFile(path, std::string(100000, 'k')); },
         formatText(msg::readFailed, path.c_str())},
        {"nul", [&] { testsupport::writeFile(path, std::string("0123456789abcdef\0gh\n", 20)); },
         formatText(msg::readFailed, path.c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path must be absent before each case, since symlink, mkdir and mkfifo fail on an
        // existing entry.
        std::filesystem::remove_all(path);
        c.make();
        // The capture starts after the file is made, so exactly one error message from obtain is
        // expected.
        testsupport::LogCapture log;
        EXPECT_EQ(obtain(path).result, -1);
        EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{{3, c.message}}));
    }
    std::filesystem::remove_all(path);
    testsupport::writeFile(path, longest + "\n");
    EXPECT_EQ(obtain(path).secret, longest);
    // A last line without a newline is still accepted.
    testsupport::writeFile(path, "0123456789abcdef");
    EXPECT_EQ(obtain(path).secret, "0123456789abcdef");
}

TEST(SrsSecret, FailedCreationLeavesNothingBehind)
{
    testsupport::ScratchDir dir;
    const std::string path = dir.file("secret");
    testsupport::LogCapture log;
    // An unknown owner makes creation fail; saveFailed is the last message, and the directory
    // stays empty.
    EXPECT_EQ(obtain(path, "no-such-user-srs").result, -1);
    EXPECT_EQ(log.messages().back(), (LoggedMessage{3, formatText(msg::saveFailed, path.c_str())}));
    EXPECT_TRUE(testsupport::entryNames(dir.path()).empty());
    // A missing parent directory also fails.
    EXPECT_EQ(obtain(dir.file("missing/secret")).result, -1);
}

TEST(SrsSecret, InstancesStartingTogetherShareOneSecret)
{
    ASSERT_TRUE(testsupport::inSandbox());
    // Five rounds give the race between the twelve children several chances to show.
    for (int round = 0; round < 5; ++round) {
        testsupport::ScratchDir dir;
        const std::string path = dir.file("secret");
        // The children wait on one pipe, which the parent closes once the
        // last of them is forked: they go on together.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 12; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Each child closes its own copy of the write end, so its read ends only when the
                // parent closes the last one.
                close(gate[1]);
                char mark;
                (void)!read(gate[0], &mark, 1);
                const Obtained got = obtain(path);
                testsupport::writeFile(dir.file("got." + std::to_string(i)), got.result == 0 ? got.secret : "failed");
                // _exit leaves the forked test process without running the parent's exit handlers.
                _exit(0);
            }
            children.push_back(pid);
        }
        // Closing both ends releases all children at once.
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        const std::string secret = testsupport::readFile(path);
        // 25 is the 24-character secret plus its newline; each child's "failed" or other secret
        // would not match it, and the 13 entries are the secret plus twelve result files.
        ASSERT_EQ(secret.size(), 25u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(testsupport::readFile(dir.file("got." + std::to_string(i))) + "\n", secret) << i;
        // No temporary file is left over by the losers.
        EXPECT_EQ(testsupport::entryNames(dir.path()).size(), 13u);
    }
}

} // namespace
