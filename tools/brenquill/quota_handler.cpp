// The quota handler's steps. Its standard error is the handler protocol: the
// runtime takes the first status word at the start of a line, so nothing but
// the answer and the fixed set-up texts is ever written there.
#include "quota_handler.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brenquill_messages.h"
#include "mail/maildir_quota.h"
#include "maildir_resolve.h"
#include "runtime/log.h"
#include "runtime/user.h"

namespace bq = vantor::brenquill;
namespace msg = vantor::brenquill::msg;

namespace {

int ignore_signal(int signal_number)
{
    // Value-initialised so that sa_flags is zero.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    // The failure is logged twice, first with the signal number and then as a generic system
    // error.
    if (sigaction(signal_number, &action, nullptr) != 0) {
        log_hooks.log(LOG_ERR, msg::signalFailed, signal_number, strerror(errno));
        log_hooks.log(LOG_ERR, msg::systemError, strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

int quota_handler_init(quota_handler_t* handler, int argc, char* const argv[])
{
    // Logging is set up before the arguments are checked, so a usage error can be logged.
    log_init(nullptr, LOG_INFO | LOG_LEVEL_FROM_ENV, LOG_MAIL, LOG_TRACE_ID, bq::logIdent);
    *handler = quota_handler_t{};
    // Context, sender and at least one recipient are needed: "brenquill permanent a@b c@d" gives
    // argc 4 and one recipient.
    if (argc < 4) {
        // argv[0] may be absent when argc is 0.
        const char* self = argc > 0 ? argv[0] : bq::logIdent;
        log_hooks.log(LOG_ERR, msg::usage, self);
        fprintf(stderr, msg::usage, self);
        return -1;
    }
    handler->context = argv[1];
    handler->sender = argv[2];
    const char* at = strchr(handler->sender, '@');
    handler->sender_domain = at ? at + 1 : "";
    // The recipients point into argv and are not copied.
    handler->recipients = argv + 3;
    handler->recipient_count = argc - 3;
    if (gethostname(handler->hostname, sizeof handler->hostname) != 0) {
        log_hooks.log(LOG_ERR, "%s", msg::noHostname);
        return -1;
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to '\0'.
    handler->hostname[sizeof handler->hostname - 1] = '\0';
    // A runtime that stops reading our answer must not end us mid-check.
    if (ignore_signal(SIGPIPE) != 0 || ignore_signal(SIGINT) != 0)
        return -1;
    return 0;
}

bool caller_is(const char* user, const char* group)
{
    uid_t uid;
    const struct group* entry = nullptr;
    // If the user or the group cannot be found, this is logged and counts as no match.
    if (get_user_info(user, &uid, nullptr, nullptr) != 0 || (entry = get_group(group)) == nullptr) {
        log_hooks.log(LOG_ERR, msg::noSuchUser, user, group);
        return false;
    }
    // The real uid and gid are compared, not the effective ones.
    return getuid() == uid && getgid() == entry->gr_gid;
}

bool caller_allowed()
{
    if (caller_is(bq::postfixUser, bq::popUser) || caller_is(bq::postfixUser, bq::postfixUser) ||
        caller_is(bq::popUser, bq::popUser))
        return true;
    fputs(msg::goAway, stderr);
    log_hooks.log(LOG_ERR, msg::invalidCaller, static_cast<int>(getuid()), static_cast<int>(getgid()), bq::popUser,
                  bq::popUser, bq::postfixUser, bq::popUser, bq::postfixUser);
    return false;
}

long stdin_size(int fd)
{
    char buffer[4096];
    long size = 0;
    for (;;) {
        // Reads in 4096-byte chunks and retries on EINTR; 10000 bytes take reads of 4096, 4096 and
        // 1808, and then 0. Any other read error makes the size 0.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            return size;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            log_hooks.log(LOG_WARNING, msg::readFailed, fd, strerror(errno), errno);
            return 0;
        }
        size += n;
    }
}

int all_recipients_over_quota(const quota_handler_t* handler)
{
    for (int i = 0; i < handler->recipient_count; ++i) {
        const char* recipient = handler->recipients[i];
        char maildir[bq::maildirPathSize];
        // One recipient with room is enough: the message is taken for all.
        if (strchr(recipient, '@') == nullptr || !resolve_maildir(recipient, maildir, sizeof maildir) ||
            !maildir_quota_exceeded(maildir, handler->message_size, 1))
            return 0;
    }
    return 1;
}

int answer_skip()
{
    // Only the word is written, with no newline.
    fputs(msg::wordSkip, stderr);
    fflush(stderr);
    return bq::exitSkip;
}

int answer_full(const char* context)
{
    const bool permanent = strcmp(context, bq::permanentContext) == 0;
    const int digit = permanent ? 5 : 4;
    // "permanent" gives "DATA REPLY:552:5.2.2 Mailbox full", REJECT and 3; any other context gives
    // 452:4.2.2, DEFER and 2.
    fprintf(stderr, msg::replyLine, digit, digit);
    fputs(permanent ? msg::wordReject : msg::wordDefer, stderr);
    fflush(stderr);
    return permanent ? bq::exitReject : bq::exitDefer;
}
