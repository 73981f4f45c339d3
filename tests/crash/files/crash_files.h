// Shared pieces of the crash tests for the files the mail programs replace:
// a file's content or its absence, kill points spread over the part of a run
// that does the work, and library drivers. A driver is this test program
// itself, started again with VNT_CRASH_DRIVER naming one function of a test
// file, which runs before main and ends the process with its status: so the
// library code that no installed program reaches can be killed between any
// two of its system calls like a program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crash/syscall_stepper.h"

namespace crashfiles {

// The bytes of a regular file; nothing when there is none at path.
inline std::optional<std::string> contentOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string shown(const std::optional<std::string>& content)
{
    return content ? "\"" + *content + "\"" : "<absent>";
}

inline const char kDriverVariable[] = "VNT_CRASH_DRIVER";

// Runs body and ends the process with its status when this process was
// started as the driver called name; does nothing otherwise. Meant for the
// initialiser of a namespace-scope variable.
inline int drive(const char* name, const std::function<int()>& body)
{
    const char* wanted = getenv(kDriverVariable);
    if (wanted == nullptr || strcmp(wanted, name) != 0)
        return 0;
    _exit(body());
}

// Does nothing: its run is the start-up that every driver goes through.
inline const int idleDriver = drive("idle", [] { return 0; });

inline std::string selfPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find this program");
    return std::string(path, static_cast<size_t>(length));
}

// This test binary started again as the driver of one writer.
inline crash::Command driverCommand(const std::string& name)
{
    return crash::Command{{selfPath()}, "", {std::string(kDriverVariable) + "=" + name}};
}

// About count kill points from system call first to last, both included.
inline std::vector<long> pointsBetween(long first, long last, long count)
{
    std::vector<long> points;
    for (long point : crash::killPoints(last - first + 1, count))
        points.push_back(point + first - 1);
    return points;
}

// The kill points of a driver: past the start-up of this program (the
// loader, the sanitizer's set-up), which an idle driver measures.
inline std::vector<long> driverPoints(const crash::Outcome& whole, long count)
{
    const crash::Outcome idle = crash::run(driverCommand("idle"));
    const long first = idle.syscalls > 8 && idle.syscalls < whole.syscalls ? idle.syscalls - 8 : 1;
    return pointsBetween(first, whole.syscalls, count);
}

// Kill points at each call around the one after which a file first differs
// from its old state (once changed it never goes back, so halving finds
// it), for writers whose few calls that replace the file hide among many
// others: reset() puts the old state back before each run, changed() tells
// whether the file is no longer the old one.
inline std::vector<long> aroundFirstChange(const crash::Command& command, long first, long last,
                                           const std::function<void()>& reset, const std::function<bool()>& changed)
{
    long before = first;
    long after = last;
    while (after - before > 1) {
        const long middle = (before + after) / 2;
        reset();
        crash::runKilledAt(command, middle);
        (changed() ? after : before) = middle;
    }
    std::vector<long> points;
    for (long at = std::max(first, after - 2); at <= std::min(last, after + 5); ++at)
        points.push_back(at);
    return points;
}

// Both sets of points, in order, each once.
inline std::vector<long> merged(std::vector<long> points, const std::vector<long>& more)
{
    points.insert(points.end(), more.begin(), more.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

} // namespace crashfiles
