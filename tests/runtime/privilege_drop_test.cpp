// The one privilege drop: groups, gid, uid in that order, each checked, the
// step that failed named; and the refused setgroups of a process that has
// nothing to drop. Each case runs in a forked child, since it changes ids.
#include "runtime/privilege_drop.h"

#include "support/forked_run.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

using vantor::DropScope;
using vantor::DropStep;
using vantor::PrivilegeDrop;

namespace {

std::string idsNow()
{
    gid_t groups[64];
    const int count = getgroups(64, groups);
    std::string text = std::to_string(getuid()) + "/" + std::to_string(geteuid()) + " " + std::to_string(getgid()) +
                       "/" + std::to_string(getegid()) + ":";
    for (int i = 0; i < count; ++i)
        text += " " + std::to_string(groups[i]);
    return text;
}

TEST(PrivilegeDrop, EachStepInOrderAndTheFailedOneNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    const std::string eperm = " " + std::to_string(EPERM);
    struct Case {
        const char* what;
        bool asNobody; // start as nobody with no groups, rather than as root
        PrivilegeDrop drop;
        std::string expected;
    };
    static const gid_t some[] = {0, 1, 2};
    const Case cases[] = {
        {"everything",
         false,
         {.groups = &gid, .groupCount = 1, .gid = gid, .uid = uid},
         "0 " + u + "/" + u + " " + g + "/" + g + ": " + g},
        {"groups only", false, {.groups = some + 1, .groupCount = 2}, "0 0/0 0/0: 1 2"},
        {"gid kept, groups kept", false, {.keepGroups = true, .uid = uid}, "0 " + u + "/" + u + " 0/0: 0 1 2"},
        // Nothing can be gained back once given up.
        {"groups refused", true, {.groups = some, .groupCount = 1, .gid = 0, .uid = 0}, "1" + eperm},
        {"refused groups allowed, gid refused",
         true,
         {.groups = some, .groupCount = 1, .groupsMayBeRefused = true, .gid = 0, .uid = 0},
         "2" + eperm},
        {"uid refused", true, {.keepGroups = true, .gid = gid, .uid = 0}, "3" + eperm},
    };
    for (const DropScope scope : {DropScope::process, DropScope::child}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (scope == DropScope::child ? " (child)" : " (process)"));
            const testsupport::ForkedRun run = testsupport::run_forked([&] {
                setgroups(3, some);
                if (c.asNobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                    std::_Exit(2);
                errno = 0;
                const DropStep step = vantor::dropPrivileges(c.drop, scope);
                if (step == DropStep::none)
                    std::printf("%d %s", static_cast<int>(step), idsNow().c_str());
                else
                    std::printf("%d %d", static_cast<int>(step), errno);
            });
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.out, c.expected);
        }
    }
}

} // namespace
