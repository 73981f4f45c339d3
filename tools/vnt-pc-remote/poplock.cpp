// POP-before-SMTP look-ups through "postmap -q" for the milter. postmap runs
// from libmilter's connection threads, through the process library's runner
// for threaded callers: a failure to start it ends the one message, never
// the daemon.
#include "poplock.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/postfix_output.h"
#include "milter_messages.h"
#include "process/run_program.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"

namespace milter = vantor::milter;
namespace msg = vantor::milter::msg;
using vantor::mail::postfix::judgePostmapQuery;
using vantor::mail::postfix::PostmapQuery;
using vantor::process::RunStep;

namespace {

// Whether the missing map has been reported since it was last seen.
std::atomic<bool> missing_reported{false};

// The last line postmap wrote, which says why it gave up: before it, Berkeley
// DB may have written a hundred lines about a damaged file, for every message.
std::string last_line(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    const size_t newline = text.rfind('\n', end);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(begin, end + 1 - begin);
}

} // namespace

int postmap_query(const char* key, const char* map, char** out, char** err)
{
    *out = *err = nullptr;
    const char* argv[] = {milter::postmapPath, "-q", key, map, nullptr};
    vantor::process::ProgramRun run;
    run.path = milter::postmapPath;
    run.argv = const_cast<char* const*>(argv);
    run.stdinCode = vantor::process::FdDevNull;
    run.stdoutCode = vantor::process::FdCallback;
    run.stderrCode = vantor::process::FdCallback;
    run.deadline = vantor::process::lookupDeadline;
    run.endWithCaller = true;
    const vantor::process::RunResult result = vantor::process::runProgram(run);
    if (result.timedOut()) {
        // Killed at the deadline: what it wrote is no answer, and its
        // reason says why.
        *out = strdup("");
        if (asprintf(err, msg::postmapTimedOut, static_cast<long long>(vantor::process::lookupDeadline.count())) < 0)
            *err = nullptr;
        return -3;
    }
    if (result.failed == RunStep::exec) {
        // A postmap that cannot be executed fails as one that exited with
        // 255 and said why: the look-up reports that text.
        *out = strdup("");
        // Short of memory the text is left out, never the daemon ended.
        if (asprintf(err, msg::postmapExecFailed, milter::postmapPath, std::strerror(result.error)) < 0)
            *err = nullptr;
        return W_EXITCODE(255, 0);
    }
    if (!result.started()) {
        const bool noPipe = result.failed == RunStep::pipe || result.failed == RunStep::devNull;
        log_hooks.log(LOG_ERR, noPipe ? msg::pipeFailed : msg::forkFailed, milter::postmapPath,
                      std::strerror(result.error));
        return -2;
    }
    *out = strdup(result.output.c_str());
    *err = strdup(result.errors.c_str());
    return result.failed == RunStep::wait ? -1 : result.status;
}

int poplock_parse(const char* value, time_t now, char** mailname, const char** problem)
{
    *mailname = nullptr;
    const char* colon = std::strchr(value, ':');
    if (!colon) {
        *problem = "no ':' in the value";
        return -1;
    }
    // 64 bits whatever time_t is: a deadline past 2038 is not a negative one.
    long long deadline = 0;
    const char* digit = value;
    if (digit == colon) {
        *problem = "no deadline";
        return -1;
    }
    for (; digit < colon; ++digit) {
        if (*digit < '0' || *digit > '9' || deadline > (LLONG_MAX - (*digit - '0')) / 10) {
            *problem = "the deadline is not a decimal number";
            return -1;
        }
        deadline = deadline * 10 + (*digit - '0');
    }
    if (deadline < static_cast<long long>(now))
        return 0;
    const char* name = colon + 1;
    const size_t length = std::strcspn(name, "\r\n");
    if (!(*mailname = strndup(name, length))) {
        *problem = std::strerror(errno);
        return -1;
    }
    return 1;
}

int poplock_lookup(milter_conn_t* conn)
{
    // Until the first POP3 or IMAP login the map does not exist, and postmap
    // would fail on every message: no map means no client is authorised.
    struct stat info;
    if (stat(milter::poplockDb, &info) != 0 && errno == ENOENT) {
        if (!missing_reported.exchange(true))
            log_hooks.log(LOG_WARNING, msg::poplockMissing, milter::poplockMap);
        return 0;
    }
    missing_reported.store(false);

    char* out_text = nullptr;
    char* err_text = nullptr;
    const int status = postmap_query(conn->client_address, milter::poplockMap, &out_text, &err_text);
    vantor::HeapText out(out_text), err(err_text);
    if (status == -2)
        return -1;
    // postmap warns on every run about things such as a main.cf parameter
    // set twice; only its error lines make the look-up a failure, or every
    // client without a record would be turned away.
    const std::string errors = err ? err.get() : "";
    // A postmap past its deadline (a map someone holds locked) is one that
    // could not read the map.
    const PostmapQuery verdict = status < 0 ? PostmapQuery::failed : judgePostmapQuery(status, errors);
    if (verdict == PostmapQuery::absent)
        return 0; // no record for this client
    // A map that cannot be read (damaged, or closed to this daemon's user)
    // vouches for nobody; failing the message instead would turn away every
    // client without SMTP authentication, all inbound mail, until the next
    // POP3 or IMAP login rewrites the map.
    if (verdict == PostmapQuery::failed) {
        const std::string reason = last_line(errors);
        log_hooks.log(LOG_ERR, msg::poplockFailed, static_cast<void*>(conn), conn->client_address,
                      reason.empty() ? msg::postmapAbnormal : reason.c_str());
        return 0;
    }
    const char* problem = nullptr;
    char* mailname = nullptr;
    const int found = poplock_parse(out ? out.get() : "", time(nullptr), &mailname, &problem);
    if (found < 0) {
        log_hooks.log(LOG_ERR, msg::poplockMalformed, static_cast<void*>(conn), conn->client_address, problem);
        return -1;
    }
    if (found > 0) {
        std::free(conn->authorized_user);
        conn->authorized_user = mailname;
    }
    return 0;
}
