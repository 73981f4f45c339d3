// When Postfix stops waiting for an answer of the milter; see
// answer_deadline.h. Pure computation: nothing is logged here.
#include "answer_deadline.h"

#include <algorithm>

namespace {

// Longer waits count as this one (some 30 years): the steady clock's
// nanoseconds must not overflow.
constexpr long long kSecondsLimit = 1'000'000'000;

// Postfix's own defaults, for a host whose settings cannot be read.
constexpr long long kDefaultContentSeconds = 300;
constexpr long long kDefaultCommandSeconds = 30;

// The start of Postfix's wait lies a little before the callback's, and a
// handler started in the last moment could not answer in time anyway.
constexpr std::chrono::milliseconds kMargin{1000};

} // namespace

const char* milter_wait_setting(milter_wait wait)
{
    return wait == milter_wait::content ? "milter_content_timeout" : "milter_command_timeout";
}

long long postfix_time_seconds(std::string_view text)
{
    // Postfix reads the number as scanf's %d does: white space and a '+'
    // may come first. A value it takes must not read as none here, or the
    // default, perhaps far longer, would count.
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string_view::npos)
        return -1;
    if (text[at] == '+')
        ++at;
    const size_t digits = at;
    long long seconds = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        seconds = seconds * 10 + (text[at] - '0');
        seconds = std::min(seconds, kSecondsLimit);
    }
    if (at == digits || text.size() - at > 1)
        return -1;
    long long unit = 1;
    if (at < text.size()) {
        switch (text[at]) {
        case 's':
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 60 * 60;
            break;
        case 'd':
            unit = 24 * 60 * 60;
            break;
        case 'w':
            unit = 7 * 24 * 60 * 60;
            break;
        default:
            return -1;
        }
    }
    return seconds >= 1 ? std::min(seconds * unit, kSecondsLimit) : -1;
}

std::chrono::steady_clock::time_point answer_due(const vantor::mailflow::PostfixSettings* settings,
                                                 milter_wait wait, std::chrono::steady_clock::time_point started)
{
    const bool content = wait == milter_wait::content;
    long long seconds = -1;
    if (settings)
        seconds = postfix_time_seconds(content ? settings->milterContentTimeout : settings->milterCommandTimeout);
    if (seconds < 0)
        seconds = content ? kDefaultContentSeconds : kDefaultCommandSeconds;
    const std::chrono::milliseconds timeout = std::chrono::seconds(seconds);
    return started + timeout - std::min(kMargin, timeout / 2);
}
