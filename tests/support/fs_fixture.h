// Test support for file-system code: message formatting, owners and modes, a
// scratch folder removed with everything in it, a lock held by flock(1) in
// another process, and the check that a test runs inside the sandbox (where
// /run/lock/files is a scratch copy).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace testsupport {

// printf into a std::string, for expected texts built from the shared
// message formats.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Owner, group and mode bits (permissions, set-id and sticky) of a path, the
// link itself for a link; all zero when there is nothing there.
struct Attributes {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Attributes&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Attributes& attributes);
Attributes attributes(const std::string& path);

// The names in a folder, sorted: what a writer left behind beside its target.
std::vector<std::string> entryNames(const std::string& dir);

// True inside vnt-sandbox; tests that touch fixed paths skip otherwise.
bool inSandbox();

// Whether fd is an open descriptor of this process: what a close must leave
// behind.
bool isOpenDescriptor(int fd);

// nobody and nogroup: an owner that is neither root nor the test's own.
constexpr uid_t NOBODY = 65534;

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Whether a process (or a thread of this one) is blocked taking a lock on
// lockFile now, as the kernel's list of locks shows: the event a test waits
// for in place of guessing how long a program takes to reach the lock.
bool lockWaitedOn(const std::string& lockFile);

// flock(1) holding an exclusive lock on lockFile in a child process from
// construction until release() (or destruction), or until maxMillis passed.
// The default is only a guard against a hung test; a test that lets the
// lock go by itself gives its own.
class HeldLock {
public:
    explicit HeldLock(const std::string& lockFile, int maxMillis = 120000);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release();
    // lockWaitedOn for this lock.
    bool waitedOn() const { return lockWaitedOn(lockFile_); }

private:
    std::string lockFile_;
    ScratchDir control_;
    pid_t pid_ = -1;
};

// SIGCHLD kept from the calling thread for the scope. The pipeline runner
// reaps through a process-wide SIGCHLD handler and keeps the signal blocked
// only in its own thread while it registers a child it has just started: a
// handler run on another thread meanwhile reaps that child before its pid
// is known, and the runner waits for it for ever.
class SigchldKeptFromThisThread {
public:
    SigchldKeptFromThisThread();
    ~SigchldKeptFromThisThread();
    SigchldKeptFromThisThread(const SigchldKeptFromThisThread&) = delete;
    SigchldKeptFromThisThread& operator=(const SigchldKeptFromThisThread&) = delete;

private:
    sigset_t previous_;
};

// Unblocks SIGCHLD in the calling thread: in a thread started where
// SigchldKeptFromThisThread holds, before code that runs children.
void takeSigchldOnThisThread();

// call() on a thread of its own that alone takes SIGCHLD while it runs, so
// that in-process children started there are reaped there.
template <typename Call>
struct ChildrenOnOwnThread {
    SigchldKeptFromThisThread kept;
    decltype(std::async(std::launch::async, std::declval<Call>())) pending;

    explicit ChildrenOnOwnThread(Call call)
        : pending(std::async(std::launch::async, [call = std::move(call)]() mutable {
              takeSigchldOnThisThread();
              return call();
          }))
    {
    }
};

// Runs call() on a thread of its own while lock is held; once the call is
// seen blocked on the lock, runs whileBlocked() (checks that nothing was
// done yet), lets the lock go and returns what the call returns. A call
// that returns while the lock is still held fails the test.
template <typename Call, typename Check>
auto callBlockedOn(HeldLock& lock, Call call, Check whileBlocked)
{
    ChildrenOnOwnThread<Call> onItsOwn(std::move(call));
    auto& pending = onItsOwn.pending;
    const auto returned = [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    EXPECT_TRUE(eventually([&] { return lock.waitedOn() || returned(); })) << "never blocked on the lock";
    EXPECT_FALSE(returned()) << "returned while the lock was held";
    whileBlocked();
    lock.release();
    return pending.get();
}

template <typename Call>
auto callBlockedOn(HeldLock& lock, Call call)
{
    return callBlockedOn(lock, std::move(call), [] {});
}

// Runs call() on a thread of its own while lock is held and returns what it
// returns; a call seen blocked on the lock fails the test (and is then let
// through).
template <typename Call>
auto callNotBlockedBy(HeldLock& lock, Call call)
{
    ChildrenOnOwnThread<Call> onItsOwn(std::move(call));
    auto& pending = onItsOwn.pending;
    bool blocked = false;
    eventually([&] {
        if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return true;
        blocked = lock.waitedOn();
        return blocked;
    });
    EXPECT_FALSE(blocked) << "waited for the lock";
    if (blocked)
        lock.release();
    return pending.get();
}

} // namespace testsupport
