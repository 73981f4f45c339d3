// What a child may do between its fork (or vfork) and its exec, shared by
// every spawner: ExecCmd, the pipeline runner's ChildProcess, runProgram and
// the process-execution functions of the Postfix tools. The child of a vfork
// runs in its parent's memory, and the child of a fork in a multi-threaded
// parent inherits locks another thread may hold; so everything here is
// async-signal-safe: no allocation, no locks, no stdio, no locale lookups.
// Whatever the child needs is prepared before the fork. Nothing here throws;
// failures come back as return values for the caller to report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vantor::process {

// Writes all of bytes, retrying EINTR; any other failure gives the rest up
// silently, since the child has nowhere left to report it.
void writeAllTo(int fd, std::string_view bytes) noexcept;

// A message assembled on the stack and written with as few writes as the
// pipe allows, so that the reader gets it whole. Cut when it does not fit.
class ChildMessage {
public:
    ChildMessage& operator<<(const char* text) noexcept;
    // Bytes as given, NULs included (the control pipe separates fields by NUL).
    ChildMessage& operator<<(std::string_view text) noexcept;
    ChildMessage& operator<<(long long number) noexcept;
    // strerror's text for err in the C locale, which the programs never
    // change; strerror itself may format into a buffer and consult the locale.
    ChildMessage& describe(int err) noexcept;

    bool endsWithNewline() const noexcept { return length_ > 0 && text_[length_ - 1] == '\n'; }
    std::string_view text() const noexcept { return {text_, length_}; }
    void writeTo(int fd) const noexcept { writeAllTo(fd, text()); }

private:
    char text_[8192];
    std::size_t length_ = 0;
};

// Puts sources[i] on descriptor i, for each i whose source is not -1 (that
// stream is left as inherited). A source among 0 to 2 that is not its own
// target would be overwritten by an earlier dup2 (a caller's stream passed as
// another target, or the caller's descriptors 0 to 2 closed so that a pipe
// took their place), so such sources move above 2 first, close-on-exec. A
// source already on its target loses close-on-exec, which dup2 would have
// cleared. Returns -1, or the index of the stream that failed with errno set;
// sources[] then holds the moved copies, for the caller to close.
int redirectStandardStreams(int (&sources)[3]) noexcept;

// redirectStandardStreams for the spawners whose -1 means /dev/null rather
// than "as inherited": each -1 becomes its own descriptor on /dev/null, open
// for reading and writing. Returns -1, or the index of the stream that failed
// (its open or its move) with errno set.
int redirectStandardStreamsOrNull(int (&sources)[3]) noexcept;

// Closes every descriptor from 3 up but a control pipe's write end (above
// 2), and returns where that end is now: moved down to 3 when it can be, so
// that one sweep from 4 up closes the rest. errno is left as it was.
int closeAllButControl(int control) noexcept;

// waitpid, retried while a signal interrupts it. On success errno is left
// as it was before the call, so that an interruption that was retried does
// not become the caller's last error.
pid_t waitRetrying(pid_t pid, int* status, int options) noexcept;

} // namespace vantor::process
