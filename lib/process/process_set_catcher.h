// The process-wide SIGCHLD catcher of the pipeline runner: while installed it
// reaps every child of the process, records the wait status of the children
// registered with it and announces each final exit with one byte on a
// self-pipe, so that a poll loop wakes for exits and output alike.
// Misuse throws std::logic_error; failed system calls throw SystemError.
#pragma once

#include "process/fd_holder.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>

class ProcessSetCatcher {
public:
    struct Exit {
        bool done;
        int status; // raw wait status, -1 until done
    };

    // A normal exit or a killing signal, as opposed to a stop or continue.
    static bool isFinal(int status) noexcept;

    ProcessSetCatcher() = default;
    ProcessSetCatcher(const ProcessSetCatcher&) = delete;
    ProcessSetCatcher& operator=(const ProcessSetCatcher&) = delete;
    // Uninstalls with force when still installed; never throws, so that no
    // handler is ever left pointing at a destroyed catcher.
    ~ProcessSetCatcher();

    void install();
    // Without force, unfinished registered children make it throw and stay
    // installed (with its control pipe closed).
    void uninstall(bool force);

    // Reads every pending announcement byte; returns how many there were.
    std::size_t drain() noexcept;

    // Registers a child; SIGCHLD must be blocked until it is in the table.
    void add(int pid);
    // std::out_of_range "no such pid" for a child never added.
    Exit find(int pid) const;
    std::size_t finished() const noexcept { return finished_; }
    std::size_t size() const noexcept { return table_.size(); }
    int controlFd() const noexcept { return controlRead_.get(); }

    // Waits up to grace for every registered child to end, then kills the
    // rest with SIGKILL and reaps them, so that none is left running unseen.
    void reapAll(std::chrono::milliseconds grace) noexcept;

private:
    struct Slot {
        std::atomic<bool> done{false};
        std::atomic<int> status{-1};
    };

    static void onSigchld(int, siginfo_t*, void*);
    void note(Slot& slot, int status) noexcept;

    static std::atomic<ProcessSetCatcher*> installed_;

    // Entries are only inserted while SIGCHLD is blocked; the handler
    // changes the slots' values, never the map itself.
    std::map<int, Slot> table_;
    std::atomic<std::size_t> finished_{0};
    struct sigaction previous_ {};
    vantor::process::FdHolder controlRead_;
    vantor::process::FdHolder controlWrite_;
};
