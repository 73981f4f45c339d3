// iterate_processes against real processes: this test, a shell it starts
// with an empty argument, children with chosen ids and with names that try
// to pass for another process in the stat line.
#include "postfix-server/proc-exec/proc_iterate.h"

#include "postfix-server/proc-exec/proc_exec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// A copy of what the callback was handed.
struct Seen {
    // Copies of the record's fields taken inside the callback, since the checks run after
    // iterate_processes returns.
    int pid, ppid, uid, gid, euid, egid, suid, sgid;
    const char* name; // only compared against null
    std::string nameText;
    bool hasArgv;
    std::vector<std::string> argv;
    bool hasExe;
    std::string exe;
    long ctime;
};

// Each record is copied into a map keyed by pid. A null name becomes "", and hasArgv and hasExe
// tell whether the pointers were set. The callback returns 1 to keep the scan going, and the
// call's own result is handed back through result when asked.
std::map<int, Seen> scan(int flags, int* result = nullptr)
{
    std::map<int, Seen> seen;
    const int got = iterate_processes(
        flags,
        [](process_info_t* r, void* data) {
            Seen s{r->pid,
                   r->ppid,
                   r->uid,
                   r->gid,
                   r->euid,
                   r->egid,
                   r->suid,
                   r->sgid,
                   r->name,
                   r->name ? r->name : "",
                   r->argv != nullptr,
                   {},
                   r->exe != nullptr,
                   r->exe ? r->exe : "",
                   r->ctime};
            for (char** arg = r->argv; arg && *arg; ++arg)
                s.argv.emplace_back(*arg);
            (*static_cast<std::map<int, Seen>*>(data))[r->pid] = s;
            return 1;
        },
        &seen);
    if (result)
        *result = got;
    return seen;
}

// A forked child that runs setup, tells the parent it is ready and then
// waits until the parent lets it go.
class HeldChild {
public:
    // The ready pipe tells the parent setup has run. The child then blocks reading hold_ until the
    // destructor closes the last write end.
    explicit HeldChild(const std::function<void()>& setup)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(hold_) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child drops its copy of the hold write end; otherwise its read would never see
            // end of file and the destructor's waitpid would hang.
            close(hold_[1]);
            setup();
            char byte = 'r';
            write(ready[1], &byte, 1);
            read(hold_[0], &byte, 1);
            _exit(0);
        }
        // The parent's copy of ready's write end goes, so a child that exits during setup gives
        // end of file here, not a hang.
        close(ready[1]);
        close(hold_[0]);
        char byte;
        read(ready[0], &byte, 1);
        close(ready[0]);
    }
    ~HeldChild()
    {
        // Closing the write end ends the child's read, and waitpid reaps it.
        close(hold_[1]);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_[2];
};

std::string ownComm()
{
    // The name the kernel holds for this process.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(IterateProcesses, VisitsEveryProcessWithNameAndParent)
{
    std::vector<int> before;
    // Numeric /proc entries are the pids alive before the scan.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            before.push_back(std::stoi(name));
    }
    int result = 0;
    const std::map<int, Seen> seen = scan(3, &result);
    // With every callback asking to go on, the test expects 1.
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(seen.count(getpid()));
    EXPECT_EQ(seen.at(getpid()).ppid, getppid());
    EXPECT_EQ(seen.at(getpid()).nameText, ownComm());

    // A process that lived from before the scan to after it was visited,
    // unless its name holds a blank.
    for (const int pid : before) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        // A process that ended meanwhile has no comm to read, so getline fails and it is skipped.
        if (std::getline(comm, name) && name.find_first_of(" \t\n\v\f\r") == std::string::npos) {
            EXPECT_TRUE(seen.count(pid)) << pid << " " << name;
        }
    }
}

TEST(IterateProcesses, FlagsZeroLeavesTheStartingValues)
{
    const std::map<int, Seen> seen = scan(0);
    ASSERT_TRUE(seen.count(getpid()));
    const Seen& s = seen.at(getpid());
    // Flags 0 leaves ppid and effective ids at -1, the others at 0, pointers null and ctime 0.
    EXPECT_EQ((std::vector<int>{s.ppid, s.uid, s.gid, s.euid, s.egid, s.suid, s.sgid}),
              (std::vector<int>{-1, 0, 0, -1, -1, 0, 0}));
    EXPECT_EQ(s.name, nullptr);
    EXPECT_FALSE(s.hasArgv);
    EXPECT_FALSE(s.hasExe);
    EXPECT_EQ(s.ctime, 0);
}

TEST(IterateProcesses, ReadsCommandLineExecutableAndFolderTime)
{
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t pid = fork_execl(toChild[0], fromChild[1], 2, "/bin/sh", "/bin/sh", "-c",
                                 "echo ready; read x || :", "sh", "", "last", nullptr);
    close(toChild[0]);
    close(fromChild[1]);
    char ready[6];
    // Waiting for the script's output ensures /proc shows the shell's command line, not the forked
    // test's.
    ASSERT_EQ(read(fromChild[0], ready, sizeof ready), 6) << "the shell has run its script";

    const std::map<int, Seen> seen = scan(0x7f);
    // Closing these ends the shell's read, so wait_child can return 0.
    close(toChild[1]);
    close(fromChild[0]);
    EXPECT_EQ(wait_child(pid, "sh"), 0);

    ASSERT_TRUE(seen.count(pid));
    const Seen& s = seen.at(pid);
    EXPECT_EQ(s.argv, (std::vector<std::string>{"/bin/sh", "-c", "echo ready; read x || :", "sh", "", "last"}));
    EXPECT_EQ(s.exe, std::filesystem::canonical("/bin/sh").string());
    EXPECT_EQ(s.nameText, "sh");
    EXPECT_EQ(s.ppid, getpid());
    // Saved ids are expected to equal the effective ones the shell had at exec.
    EXPECT_EQ((std::vector<int>{s.uid, s.euid, s.suid, s.gid, s.egid, s.sgid}),
              (std::vector<int>{static_cast<int>(getuid()), static_cast<int>(geteuid()), static_cast<int>(geteuid()),
                                static_cast<int>(getgid()), static_cast<int>(getegid()), static_cast<int>(getegid())}));
    EXPECT_GT(s.ctime, 0);
    EXPECT_LE(s.ctime, static_cast<long>(std::time(nullptr)));
}

TEST(IterateProcesses, ReadsRealEffectiveAndSavedIds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set the ids";
    HeldChild child([] {
        // The gids are set first; once the uid is no longer root, the gid change would be refused.
        if (setresgid(4, 5, 6) != 0 || setresuid(1, 2, 3) != 0)
            _exit(1);
    });
    const std::map<int, Seen> seen = scan(0x30);
    ASSERT_TRUE(seen.count(child.pid()));
    const Seen& s = seen.at(child.pid());
    EXPECT_EQ((std::vector<int>{s.uid, s.euid, s.suid, s.gid, s.egid, s.sgid}), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(IterateProcesses, NamesTheProcessesGaveThemselvesCannotForgeTheRecord)
{
    struct Case {
        const char* name;
        bool visited;
        const char* expected;
        int flags;
    };
    // "a)b" must keep its ')', so the name ends at the last one. A name with a blank is not
    // visited with flags 3, but is visited with flags 0, where no name is read.
    const Case cases[] = {
        {"plain", true, "plain", 3},
        {"a)b", true, "a)b", 3},
        // Would read as qmgr with parent 1 if the name ended at its first ')'.
        {"qmgr) S 1", false, nullptr, 3},
        {"two words", false, nullptr, 3},
        {"two words", true, "", 0},
    };
    for (const Case& c : cases) {
        HeldChild child([&] { prctl(PR_SET_NAME, c.name); });
        const std::map<int, Seen> seen = scan(c.flags);
        ASSERT_EQ(seen.count(child.pid()), c.visited ? 1U : 0U) << c.name;
        // Name and parent are compared only when the scan read them.
        if (c.visited && c.flags == 3) {
            EXPECT_EQ(seen.at(child.pid()).nameText, c.expected);
            EXPECT_EQ(seen.at(child.pid()).ppid, getpid());
        }
    }
}

TEST(IterateProcesses, IdsComeOnlyFromTheirOwnLines)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set the ids";
    // The name line comes first: read word by word, it would give gid 0.
    HeldChild child([] {
        if (setresgid(7, 7, 7) != 0)
            _exit(1);
        // The name appears in the status text before the real Gid line.
        prctl(PR_SET_NAME, "Gid: 0 0 0 0");
    });
    const std::map<int, Seen> seen = scan(0x10);
    ASSERT_TRUE(seen.count(child.pid()));
    EXPECT_EQ(seen.at(child.pid()).gid, 7);
    EXPECT_EQ(seen.at(child.pid()).uid, 0);
}

TEST(IterateProcesses, StopsAtTheFirstResultNotAboveZero)
{
    struct Case {
        int stopAt; // the call that returns the stop value
        int stopValue;
    };
    // Case {3, 0}: calls one and two return 1, and the third returns 0, so the scan stops with
    // result 0 after three calls. With {1, -5}, the first call stops it and -5 is returned.
    for (const Case c : {Case{3, 0}, Case{1, -5}}) {
        struct State {
            int calls;
            Case c;
        } state{0, c};
        const int result = iterate_processes(
            0,
            [](process_info_t*, void* data) {
                auto* st = static_cast<State*>(data);
                return ++st->calls == st->c.stopAt ? st->c.stopValue : 1;
            },
            &state);
        EXPECT_EQ(result, c.stopValue);
        EXPECT_EQ(state.calls, c.stopAt);
    }
}

} // namespace
