// Capturing log hooks for tests: messages are formatted as the real hooks
// would and kept in a process-wide list while a LogCapture lives.
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/log.h"

namespace testsupport {

namespace {

std::vector<LoggedMessage> captured;
log_hooks_t saved_hooks;

void capture_v(int level, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    captured.push_back({level, text});
}

void capture(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    capture_v(level, format, args);
    va_end(args);
}

} // namespace

LogCapture::LogCapture()
{
    captured.clear();
    saved_hooks = log_hooks;
    log_hooks.vlog = capture_v;
    log_hooks.log = capture;
}

LogCapture::~LogCapture()
{
    log_hooks = saved_hooks;
}

const std::vector<LoggedMessage>& LogCapture::messages() const
{
    return captured;
}

} // namespace testsupport
