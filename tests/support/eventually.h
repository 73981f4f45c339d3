// Waiting in a test for what another process or thread does after the call
// that caused it has returned (a daemon's clean-up, a line reaching the
// syslog stand-in), and timing a call.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls every step until check() holds; false when it never did within
// limit. The default limit only guards against a hung test: it is wide
// enough that a slow, loaded machine never reaches it when the awaited
// event comes.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    for (const auto end = std::chrono::steady_clock::now() + limit;;) {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// Seconds since start, for a bound on how long a call took.
inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace testsupport
