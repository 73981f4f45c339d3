// Small pieces the fuzz targets share: the input as text, as a file for the
// readers that only take a path, log hooks that keep reports quiet, and the
// report of a broken property.
#pragma once

#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fuzz {

inline std::string asText(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A private file holding the input, removed when the object goes away. The
// readers under test are the ones the programs use on fixed paths, so the
// input is put where they can be pointed at it.
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size)
    {
        char name[] = "/tmp/vnt-fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            abort();
        path_ = name;
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0)
                abort();
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    ~InputFile() { unlink(path_.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

namespace detail {

// Formats each report, so a bad format or argument still shows under the
// sanitizers, and drops it: a million inputs would fill the terminal.
inline void quietVlog(int, const char* format, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
}

inline void quietLog(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    quietVlog(level, format, args);
    va_end(args);
}

} // namespace detail

inline void quietLogHooks()
{
    log_hooks.vlog = detail::quietVlog;
    log_hooks.log = detail::quietLog;
}

// The input in a readable form, printed with a broken property: libFuzzer
// keeps the raw bytes, but the report should show at once what was tried.
inline std::string& shownInput()
{
    static std::string shown;
    return shown;
}

// A broken property: says which, and aborts so libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {})
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    if (!shownInput().empty())
        std::fprintf(stderr, "  input: %s\n", shownInput().c_str());
    std::abort();
}

} // namespace fuzz
