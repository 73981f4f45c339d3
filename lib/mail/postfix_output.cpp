// Reading a Postfix tool's standard error and exit status.
#include "mail/postfix_output.h"

#include <sys/wait.h>

#include <string_view>

namespace vantor::mail::postfix {

// Each line is judged on its own, and the first error line decides. For example, "postmap:
// warning: x" has its first colon at 7 and its severity word at 9, so the severity reads "warning:
// x" and the line passes even with strict; "postmap: fatal: y" returns false.
bool isHarmlessPostfixOutput(const std::string& text, bool strict)
{
    std::size_t start = 0;
    // The loop runs once past the last newline, so a last line without one is still read. The
    // empty piece after a final newline has no colon and is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;

        // "program: severity: text"; anything else is not a report.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 == line.size())
            continue;
        const std::size_t word = line.find_first_not_of(' ', colon + 1);
        // A severity word needs another colon after it, so "postmap: fatal" on its own is skipped,
        // not reported.
        if (word == std::string_view::npos || word + 1 == line.size() ||
            line.find(':', word + 1) == std::string_view::npos)
            continue;
        const std::string_view severity = line.substr(word);
        for (std::string_view error : {"panic:", "fatal:", "error:"})
            if (severity.starts_with(error))
                return false;
        if (strict && !severity.starts_with("warning:"))
            return false;
    }
    return true;
}

PostmapQuery judgePostmapQuery(int status, const std::string& errors)
{
    if (status == 0)
        return PostmapQuery::found;
    // The check is not strict here, so a warning beside exit 1 still means absent. Only a wait
    // status of exactly 0 means found.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && isHarmlessPostfixOutput(errors, false))
        return PostmapQuery::absent;
    return PostmapQuery::failed;
}

} // namespace vantor::mail::postfix
