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
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mail/delivery_file.h"
#include "mailflow/mail_address.h"
#include "mailflow/maildir_path.h"
#include "mailflow/mh_message_messages.h"
#include "postfix-server/proc_exec.h"
#include "process/fd_holder.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/mail_user.h"
#include "runtime/user.h"

namespace msg = vantor::mailflow::mh_message_msg;
using vantor::process::FdHolder;

namespace {

constexpr size_t kFolderPathSize = 4097;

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

// The child of deliverquota: fd on standard input, standard output on
// /dev/null, standard error inherited; popuser when we are root. Writes only
// constant texts: the parent may be threaded.
[[noreturn]] void run_deliverquota(int fd, int devNull, bool dropToMailUser, uid_t uid, gid_t gid, const char* maildir)
{
    setup_child_fds(fd, devNull, 2);
    if (dropToMailUser && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        (void)!write(2, msg::agentStartFailed, sizeof msg::agentStartFailed - 1);
        _exit(255);
    }
    execl(DELIVERQUOTA_PATH, "deliverquota", maildir, static_cast<char*>(nullptr));
    (void)!write(2, msg::agentStartFailed, sizeof msg::agentStartFailed - 1);
    _exit(255);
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
    FdHolder devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devNull.isOpen()) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::deliveryNoMemory, std::strerror(error), error);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0)
        run_deliverquota(fd, devNull.get(), dropToMailUser, uid, gid, maildir);
    if (pid < 0)
        print_error(1, "%s", msg::forkFailed);
    return wait_process(pid, DELIVERQUOTA_PATH, nullptr);
}

int deliver_dovecot_lda(int fd, const char* address, const char* folder)
{
    pid_t pid;
    if (is_inbox_folder(folder)) {
        pid = fork_execl(fd, -1, 2, DOVECOT_LDA_PATH, "dovecot-lda", "-d", address, static_cast<char*>(nullptr));
    } else if (is_subfolder(folder)) {
        char mailbox[kFolderPathSize];
        const int length = std::snprintf(mailbox, sizeof mailbox, "INBOX%s", folder);
        if (length < 0 || static_cast<size_t>(length) >= sizeof mailbox) {
            log_hooks.log(LOG_ERR, msg::folderTooLong, folder);
            return -1;
        }
        pid = fork_execl(fd, -1, 2, DOVECOT_LDA_PATH, "dovecot-lda", "-d", address, "-m", mailbox,
                         static_cast<char*>(nullptr));
    } else {
        return -1;
    }
    return wait_process(pid, DOVECOT_LDA_PATH, nullptr);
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
