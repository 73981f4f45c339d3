// Local delivery through the delivery agent that the host has installed
// (deliverquota or dovecot-lda, as the mailbox delivery files detect it).
//
// The mailbox tree belongs to popuser, who can plant links in it. dovecot-lda
// drops its privileges to the mailbox user by itself; deliverquota does not,
// so when we run as root its child becomes popuser before the exec: the mail
// lands with the owner the POP3/IMAP server reads it as, and a planted link
// can lead deliverquota nowhere popuser could not write anyway.
#include "mailflow/local_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mail/delivery_file.h"
#include "mailflow/mail_address.h"
#include "mailflow/maildir_path.h"
#include "mailflow/mh_message_messages.h"
#include "postfix-server/proc-exec/proc_exec.h"
#include "postfix-server/proc-exec/proc_messages.h"
#include "process/child_side.h"
#include "process/fd_holder.h"
#include "process/run_program.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/mail_user.h"
#include "runtime/printf_alloc.h"
#include "runtime/privilege_drop.h"
#include "runtime/user.h"

namespace msg = vantor::mailflow::mh_message_msg;
using vantor::process::FdHolder;
using vantor::process::RunStep;

namespace {

constexpr size_t kFolderPathSize = 4097;
// What an agent that could not be started counts as having exited with.
constexpr int kAgentStartFailedStatus = 255;

const char* folder_for_log(const char* folder)
{
    return is_inbox_folder(folder) ? "" : folder;
}

// An address delivery can use: '@' with text on both sides. "@domain" or
// "name@" would name the domain's own folder or another one altogether.
bool is_full_address(const char* address)
{
    const char* at = std::strrchr(address, '@');
    return at && at != address && at[1];
}

// Runs an agent with the message on fd as its standard input, standard
// output on /dev/null and standard error inherited, and waits for it: its
// exit code, or -1 (logged). An agent that cannot be started says so on
// standard error as startFailure (with the reason when it ends in ": ") and
// counts as having exited with 255, as a child of fork_execv that cannot
// exec does; a failed fork is logged as forkFailed.
int run_agent(int fd, const char* path, const char* const* argv, const vantor::PrivilegeDrop* drop,
              const char* forkFailed, const char* startFailure)
{
    vantor::process::ProgramRun run;
    run.path = path;
    run.argv = const_cast<char* const*>(argv);
    run.stdinCode = fd;
    run.stdoutCode = vantor::process::FdDevNull;
    run.stderrCode = vantor::process::FdInherit;
    run.drop = drop;
    run.reportStopped = true; // a stopped agent fails the delivery, as wait_process has it
    const vantor::process::RunResult result = vantor::process::runProgram(run);
    switch (result.failed) {
    case RunStep::none:
    case RunStep::io:
        return judge_wait_status(result.pid, path, result.status);
    case RunStep::streams:
    case RunStep::drop:
    case RunStep::exec: {
        vantor::process::ChildMessage message;
        message << startFailure;
        if (std::string_view(startFailure).ends_with(": "))
            message.describe(result.error) << "\n";
        message.writeTo(STDERR_FILENO);
        return kAgentStartFailedStatus;
    }
    case RunStep::wait:
        log_hooks.log(LOG_ERR, vantor::proc_msg::waitFailed, static_cast<long>(result.pid), path,
                      std::strerror(result.error), result.error);
        return -1;
    default:
        log_hooks.log(LOG_ERR, msg::agentForkFailed, forkFailed, std::strerror(result.error));
        return -1;
    }
}

} // namespace

int deliver_deliverquota(int fd, const char* address, const char* folder)
{
    vantor::HeapText copy{strdup(address)};
    if (!copy) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::deliveryNoMemory, std::strerror(error), error);
        return -1;
    }
    char* mailname = nullptr;
    char* domain = nullptr;
    split_address(copy.get(), &mailname, &domain);
    if (!domain)
        return -1;
    char maildir[kFolderPathSize];
    if (get_maildir_folder_path(maildir, sizeof maildir, mailname, domain, folder) != 0)
        return -1;

    const bool dropToMailUser = geteuid() == 0;
    uid_t uid = 0;
    gid_t gid = 0;
    if (dropToMailUser && get_user_info(vantor::mailUser, &uid, &gid, nullptr) != 0) {
        log_hooks.log(LOG_ERR, msg::noMailUser, vantor::mailUser);
        return -1;
    }
    // popuser's group as the only one: root's supplementary groups must not
    // reach the mailbox tree.
    const gid_t groups[] = {gid};
    const vantor::PrivilegeDrop drop{.groups = groups, .groupCount = 1, .gid = gid, .uid = uid};
    const char* const argv[] = {"deliverquota", maildir, nullptr};
    return run_agent(fd, DELIVERQUOTA_PATH, argv, dropToMailUser ? &drop : nullptr, msg::forkFailed,
                     msg::agentStartFailed);
}

int deliver_dovecot_lda(int fd, const char* address, const char* folder)
{
    char mailbox[kFolderPathSize];
    const char* argv[] = {"dovecot-lda", "-d", address, nullptr, nullptr, nullptr};
    if (!is_inbox_folder(folder)) {
        if (!is_subfolder(folder))
            return -1;
        const int length = std::snprintf(mailbox, sizeof mailbox, "INBOX%s", folder);
        if (length < 0 || static_cast<size_t>(length) >= sizeof mailbox) {
            log_hooks.log(LOG_ERR, msg::folderTooLong, folder);
            return -1;
        }
        argv[3] = "-m";
        argv[4] = mailbox;
    }
    // dovecot-lda drops to the mailbox user by itself.
    const vantor::HeapText startFailure(printf_alloc(vantor::proc_msg::childExecFailed, DOVECOT_LDA_PATH));
    return run_agent(fd, DOVECOT_LDA_PATH, argv, nullptr, vantor::proc_msg::forkFailed, startFailure.get());
}

int deliver_local_fd(int fd, const char* path, const char* address, const char* folder)
{
    int result = -1;
    if (!is_full_address(address)) {
        log_hooks.log(LOG_ERR, msg::shortAddress, address);
    } else if (lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::openMessageFailed, path, address, std::strerror(error), error);
    } else {
        switch (get_imap_server_type()) {
        case 0:
            result = deliver_deliverquota(fd, address, folder);
            break;
        case 1:
            result = deliver_dovecot_lda(fd, address, folder);
            break;
        default:
            log_hooks.log(LOG_ERR, msg::noDeliveryMethod, address);
            break;
        }
    }
    if (result != 0)
        log_hooks.log(LOG_INFO, msg::deliveryFailed, path, address, folder_for_log(folder), result);
    return result;
}

int deliver_local(const char* path, const char* address, const char* folder)
{
    // Message files live in folders that popuser can write to: a link
    // there must not make root hand another file to the agent, nor a FIFO
    // hang the delivery.
    FdHolder message(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int error = message.isOpen() ? 0 : errno;
    const char* reason = nullptr;
    struct stat info;
    if (!error && fstat(message.get(), &info) != 0) {
        error = errno;
    } else if (!error && !S_ISREG(info.st_mode)) {
        error = EINVAL;
        reason = msg::notRegularFile;
    }
    if (error) {
        log_hooks.log(LOG_ERR, msg::openMessageFailed, path, address, reason ? reason : std::strerror(error), error);
        log_hooks.log(LOG_INFO, msg::deliveryFailed, path, address, folder_for_log(folder), -1);
        return -1;
    }
    // Back to blocking reads for the agent.
    const int flags = fcntl(message.get(), F_GETFL);
    if (flags >= 0)
        fcntl(message.get(), F_SETFL, flags & ~O_NONBLOCK);
    return deliver_local_fd(message.get(), path, address, folder);
}
