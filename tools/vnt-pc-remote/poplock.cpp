// POP-before-SMTP look-ups through "postmap -q" for the milter. postmap runs
// from libmilter's connection threads: it is started with vfork and only
// async-signal-safe calls before its exec, and a failure to start it ends
// the one message, never the daemon.
#include "poplock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/map_store.h"
#include "milter_messages.h"
#include "postfix-server/proc_exec.h"
#include "process/child_side.h"
#include "process/fd_holder.h"
#include "process/vfork_child.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"

namespace milter = vantor::milter;
namespace msg = vantor::milter::msg;
using vantor::mail::postfix::judgePostmapQuery;
using vantor::mail::postfix::PostmapQuery;
using vantor::process::FdHolder;

namespace {

// Whether the missing map has been reported since it was last seen.
std::atomic<bool> missing_reported{false};

struct child_plan {
    sigset_t caller_mask;
    int in, out, err;
    const char* path;
    char* const* argv;
};

[[noreturn]] void run_child(child_plan& plan)
{
    vantor::process::resetChildSignalActions();
    pthread_sigmask(SIG_SETMASK, &plan.caller_mask, nullptr);
    setup_child_fds(plan.in, plan.out, plan.err);
    execv(plan.path, plan.argv);
    vantor::process::ChildMessage message;
    (message << "execv(" << plan.path << ") failed: ").describe(errno) << "\n";
    message.writeTo(STDERR_FILENO);
    _exit(255);
}

bool make_pipe(FdHolder& read_end, FdHolder& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end = FdHolder(ends[0]);
    write_end = FdHolder(ends[1]);
    return true;
}

} // namespace

int postmap_query(const char* key, const char* map, char** out, char** err)
{
    *out = *err = nullptr;
    FdHolder out_read, out_write, err_read, err_write;
    FdHolder devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull.isOpen() || !make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
        log_hooks.log(LOG_ERR, msg::pipeFailed, milter::postmapPath, std::strerror(errno));
        return -2;
    }
    const char* argv[] = {milter::postmapPath, "-q", key, map, nullptr};
    child_plan plan{
        {}, devnull.get(), out_write.get(), err_write.get(), milter::postmapPath, const_cast<char* const*>(argv)};
    const pid_t pid = vantor::process::vforkChild(
        plan.caller_mask, [](void* context) { run_child(*static_cast<child_plan*>(context)); }, &plan);
    if (pid < 0) {
        log_hooks.log(LOG_ERR, msg::forkFailed, milter::postmapPath, std::strerror(errno));
        return -2;
    }
    out_write.closeQuietly();
    err_write.closeQuietly();
    devnull.closeQuietly();

    std::string texts[2];
    FdHolder* ends[2] = {&out_read, &err_read};
    while (out_read.isOpen() || err_read.isOpen()) {
        pollfd watched[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!ends[i]->isOpen() || !(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            const ssize_t got = read(ends[i]->get(), chunk, sizeof chunk);
            if (got > 0)
                texts[i].append(chunk, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                ends[i]->closeQuietly();
        }
    }
    out_read.closeQuietly();
    err_read.closeQuietly();
    int status = 0;
    const pid_t waited = vantor::process::waitRetrying(pid, &status, 0);
    *out = strdup(texts[0].c_str());
    *err = strdup(texts[1].c_str());
    return waited < 0 ? -1 : status;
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
    const PostmapQuery verdict = status < 0 ? PostmapQuery::failed : judgePostmapQuery(status, errors);
    if (verdict == PostmapQuery::absent)
        return 0; // no record for this client
    if (verdict == PostmapQuery::failed) {
        log_hooks.log(LOG_ERR, msg::poplockFailed, static_cast<void*>(conn), conn->client_address,
                      errors.empty() ? msg::postmapAbnormal : errors.c_str());
        return -1;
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
