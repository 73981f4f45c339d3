// vantor-sendmail killed while it spools a message, runs a handler that
// rewrites it, or hands it to Postfix's own sendmail: the maildrop queue then
// holds no message ready for pickup or one whole rewritten message, never a
// cut one, and a new submission of the same message goes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/files/crash_files.h"
#include "e2e/vantor-sendmail/wrapper_fixture.h"

namespace sendmailtest {
namespace {

constexpr int kBodyLines = 1000;

std::string bigMessage()
{
    std::string message = "From: Shop <shop@site.example>\nTo: one@example.net\nSubject: hello\n\n";
    for (int i = 0; i < kBodyLines; ++i)
        message += "body line " + std::to_string(i) + " of a message long enough to take many writes\n";
    return message;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The maildrop files that pickup would take: postdrop gives a file the
// owner's execute bit only once the whole message and its end record are in
// it, and pickup leaves a file without it alone.
std::vector<fs::path> readyMessages()
{
    std::vector<fs::path> ready;
    for (const auto& entry : fs::directory_iterator(RealPostfix::kMaildrop)) {
        struct stat info;
        if (lstat(entry.path().c_str(), &info) == 0 && (info.st_mode & S_IRWXU) == S_IRWXU)
            ready.push_back(entry.path());
    }
    return ready;
}

void clearMaildrop()
{
    for (const auto& entry : fs::directory_iterator(RealPostfix::kMaildrop))
        fs::remove(entry.path());
}

// Every line of the body rewritten by the handler, the last one included.
void expectWholeRewritten(const fs::path& queued, long at)
{
    const testsupport::RunResult shown = testsupport::run({"/usr/sbin/postcat", queued.string()});
    ASSERT_EQ(shown.exitCode, 0) << "kill at " << at << ": " << shown.err;
    EXPECT_EQ(occurrences(shown.out, "BODY line "), static_cast<size_t>(kBodyLines)) << "kill at " << at;
    EXPECT_EQ(occurrences(shown.out, "body line "), 0u) << "kill at " << at;
    EXPECT_NE(shown.out.find("BODY line " + std::to_string(kBodyLines - 1) + " of a message"), std::string::npos)
        << "kill at " << at;
    EXPECT_NE(shown.out.find("*** MESSAGE FILE END"), std::string::npos) << "kill at " << at;
}

TEST_F(SendmailTest, AKilledSubmissionQueuesNothingOrTheWholeRewrittenMessage)
{
    RealPostfix postfix;
    clearMaildrop();
    addHandler({.name = "rewrite", .body = "sed 's/^body line /BODY line /'"});
    const crash::Command submit{{"/usr/bin/setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups", kWrapper,
                                 "-i", "one@example.net"},
                                bigMessage(),
                                {}};

    const crash::Outcome whole = crash::run(submit);
    ASSERT_EQ(whole.status, 0) << whole.output;
    ASSERT_EQ(readyMessages().size(), 1u);
    expectWholeRewritten(readyMessages()[0], 0);

    for (long at : crash::killPoints(whole.syscalls, 8)) {
        clearMaildrop();
        crash::runKilledAt(submit, at);
        const std::vector<fs::path> ready = readyMessages();
        EXPECT_LE(ready.size(), 1u) << "kill at " << at;
        for (const fs::path& queued : ready)
            expectWholeRewritten(queued, at);

        // A spool file a killed run left behind is nobody's to send; the
        // caller's next try goes through as a whole.
        clearMaildrop();
        const crash::Outcome again = crash::run(submit);
        EXPECT_EQ(again.status, 0) << "kill at " << at << ": " << again.output;
        ASSERT_EQ(readyMessages().size(), 1u) << "kill at " << at;
        expectWholeRewritten(readyMessages()[0], at);
    }
    clearMaildrop();
    for (const auto& entry : fs::directory_iterator(kSpool))
        fs::remove(entry.path());
}

} // namespace
} // namespace sendmailtest
