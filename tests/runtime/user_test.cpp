// User and group look-ups and the switch to another user. Switches and
// reports run in forked children: they change the process or write to the
// console through print_error.
#include "runtime/user.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/forked_run.h"
#include "support/fs_fixture.h"

using testsupport::ForkedRun;
using testsupport::NOBODY;
using testsupport::run_forked;

namespace {

// Ids and directory a switch is expected to leave behind; an empty home tells expect_identity to
// skip the working-directory check.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::string home;
};

// The switch must leave the process with exactly these ids and this
// directory; the child exits 20 + n for the n-th mismatch.
void expect_identity(const Identity& want)
{
    // Real and effective ids are both compared, so a switch that changed only the effective user
    // still ends the child with 21.
    if (getuid() != want.uid || geteuid() != want.uid)
        _exit(21);
    if (getgid() != want.gid || getegid() != want.gid)
        _exit(22);
    // NGROUPS_MAX slots hold any list getgroups can return, so it cannot fail for lack of room;
    // only the first n entries are read.
    std::vector<gid_t> groups(NGROUPS_MAX);
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i) {
        // For a non-root target every listed group must equal the primary gid, so the marker group
        // 4242 set before the switch ends the child with 23; for uid 0 the list is not checked.
        if (groups[i] != want.gid && want.uid != 0)
            _exit(23); // a supplementary group of the caller survived
    }
    char cwd[PATH_MAX];
    if (!want.home.empty() && (!getcwd(cwd, sizeof cwd) || want.home != cwd))
        _exit(24);
}

// Each refused switch must end the process with status 1 and print the same text on standard
// output and standard error.
TEST(SwitchToUser, FailuresEndTheProcessWithTheirMessage)
{
    struct Case {
        const char* user;
        int flags;
        std::string message;
    };
    // Root is refused with or without the chdir flag while the allow flag is absent; nobody's home
    // /nonexistent makes both chdir and chroot fail with errno 2.
    const Case cases[] = {
        {"root", 0, "Cannot run as forbidden uid: 0\n"},
        {"root", SWITCH_USER_CHDIR_HOME, "Cannot run as forbidden uid: 0\n"},
        {"no-such-user", 0, "Unable to getpwnam for user no-such-user\nUser 'no-such-user' not found\n"},
        {"nobody", SWITCH_USER_CHDIR_HOME,
         "Cannot chdir to 'nobody' homedir '/nonexistent'\nSystem error 2: No such file or directory\n"},
        {"nobody", SWITCH_USER_CHROOT_HOME,
         "Cannot chroot to 'nobody' homedir '/nonexistent'\nSystem error 2: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " flags " + std::to_string(c.flags));
        const ForkedRun run = run_forked([&] { switch_to_user(c.user, c.flags); });
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, c.message);
    }
}

TEST(SwitchToUser, SetsGroupsGroupAndUser)
{
    // setgroups and switching away from root both need root; the ASSERT stops the test before any
    // child is forked.
    ASSERT_EQ(geteuid(), 0u) << "switching users needs root";
    struct Case {
        const char* user;
        int flags;
        Identity want;
    };
    // nobody is switched without the chdir flag, so its empty home skips the directory check; root
    // passes only with the allow flag.
    std::vector<Case> cases = {
        {"nobody", 0, {NOBODY, NOBODY, ""}},
        {"root", SWITCH_USER_ALLOW_ROOT | SWITCH_USER_CHDIR_HOME, {0, 0, "/root"}},
    };
    // popuser is checked only where it exists, with ids and home taken from its own password
    // entry.
    if (const passwd* pop = getpwnam("popuser"))
        cases.push_back({"popuser", SWITCH_USER_CHDIR_HOME, {pop->pw_uid, pop->pw_gid, pop->pw_dir}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const ForkedRun run = run_forked([&] {
            // The caller's own supplementary group must not survive the switch.
            const gid_t marker = 4242;
            // Status 30 keeps a failed setup apart from the mismatch statuses 21 to 24.
            if (setgroups(1, &marker) != 0)
                _exit(30);
            switch_to_user(c.user, c.flags);
            expect_identity(c.want);
        });
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
}

TEST(SwitchToUser, WrappersPassTheirFlags)
{
    EXPECT_EQ(run_forked([] { run_as_user_home("nobody"); }).exit_code, 1); // home is missing
    // The child exits with p_setuid's return value: with its last argument 1 the switch to root
    // returns 0, with 0 it is refused and the process ends with 1.
    EXPECT_EQ(run_forked([] { _exit(p_setuid("root", 0, 1)); }).exit_code, 0);
    EXPECT_EQ(run_forked([] { p_setuid("root", 0, 0); }).exit_code, 1);
    // A return of 0 is not enough: the child also checks that its real uid became nobody's.
    EXPECT_EQ(run_forked([] { _exit(run_as_user("nobody", 0) == 0 && getuid() == NOBODY ? 0 : 2); }).exit_code, 0);
}

TEST(UserLookup, KnownAndUnknownUsers)
{
    uid_t uid = 1;
    gid_t gid = 1;
    char* home = nullptr;
    ASSERT_EQ(get_user_info("root", &uid, &gid, &home), 0);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    EXPECT_STREQ(home, "/root");
    EXPECT_EQ(get_user_info("nobody", nullptr, nullptr, nullptr), 0);

    EXPECT_EQ(get_user_id("nobody", 0), NOBODY);
    EXPECT_EQ(get_user_id("nobody", 1), static_cast<uid_t>(getpwnam("nobody")->pw_gid));
    EXPECT_EQ(get_uid_by_name("nobody"), NOBODY);

    const ForkedRun run = run_forked([] {
        if (get_user_info("no-such-user", nullptr, nullptr, nullptr) != -1)
            _exit(2);
        if (get_user_id("no-such-user", 0) != 0 || get_uid_by_name("no-such-user") != 0)
            _exit(3);
    });
    EXPECT_EQ(run.exit_code, 0);
    // The three failed look-ups together print these three lines, on both descriptors.
    const std::string expected =
        "Unable to getpwnam for user no-such-user\n"
        "Unable to getpwnam for user no-such-user\n"
        "User not found\n";
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out, expected);
}

TEST(UserLookup, NameOfUidOrItsNumber)
{
    EXPECT_STREQ(get_user_name(0), "root");
    // Counting up from 3000000 to the first uid without a password entry yields a uid that surely
    // has no name.
    uid_t unused = 3000000;
    while (getpwuid(unused))
        ++unused;
    // For a nameless uid the name is its decimal digits, e.g. "3000000" when that uid is free.
    EXPECT_EQ(std::string(get_user_name(unused)), std::to_string(unused));
}

TEST(GroupLookup, DigitsAreIdsOtherTextIsAName)
{
    struct Case {
        const char* name;
        bool found;
        gid_t gid;
        const char* message;
    };
    const Case cases[] = {
        {"0", true, 0, ""},
        {"root", true, 0, ""},
        {"65534", true, 65534, ""},
        // Not read as the number 0: there is no group of that name.
        {"0a", false, 0, "Group not found\n"},
        // Beyond the gid range: must not wrap round to group 0.
        {"4294967296", false, 0, "Group not found\n"},
        {"no-such-group", false, 0, "Group not found\n"},
        {"", false, 0, ""},
        {nullptr, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        const ForkedRun run = run_forked([&] {
            const group* gr = get_group(c.name);
            if ((gr != nullptr) != c.found || (gr && gr->gr_gid != c.gid))
                _exit(2);
            // 7 is neither 0 nor 1, so a call that never writes found fails the check.
            char found = 7;
            if (get_group_id_checked(c.name, &found) != c.gid || found != c.found)
                _exit(3);
            if (get_group_id(c.name) != c.gid)
                _exit(4);
        });
        EXPECT_EQ(run.exit_code, 0);
        // Each of the three calls prints the message once for a non-empty unknown name; empty and
        // null names print nothing.
        const std::string thrice = std::string(c.message) + c.message + c.message;
        EXPECT_EQ(run.err, thrice);
        EXPECT_EQ(run.out, thrice);
    }
}

} // namespace
