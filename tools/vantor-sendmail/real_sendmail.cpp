// The direct hand-over and the sender process. The sender process opens the
// spool file as popuser (who owns it), then drops to the caller for good
// before the real sendmail starts with that file as its standard input.
#include "real_sendmail.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>

#include "argv_options.h"
#include "mailflow/message_spool.h"
#include "mailflow/control_flag.h"
#include "my_popen.h"
#include "run_cleanup.h"
#include "process/child_side.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "sendmail_messages.h"
#include "users.h"

namespace sm = vantor::sendmail;
namespace msg = vantor::sendmail::msg;

namespace {

constexpr int kInternalFailure = 70;
constexpr int kAbnormalEnd = 255;

// The spool file for reading, or -1 with errno set. It is opened as popuser,
// who owns it: the handlers run as popuser and may have put a link or a hard
// link to another file in its place, and the caller must never get mailed
// what popuser could not read. Anything but popuser's own regular file with
// one name is refused all the same (*refused), and a FIFO does not block.
int open_spool(const char* path, bool* refused)
{
    int error = 0;
    *refused = false;
    const int fd = look_as_popuser([&] {
        const int opened = spool_open_read(path, geteuid(), refused);
        error = errno;
        return opened;
    });
    if (fd < 0)
        errno = error ? error : EPERM;
    return fd;
}

// The real sendmail's process group, for the sender process's signal
// handler: it goes down with the sender, so that a submission the caller
// was told to repeat is not sent as well.
volatile sig_atomic_t mta_group = 0;

void stop_real_sendmail(int)
{
    if (const pid_t group = mta_group; group > 0)
        kill(-group, SIGTERM);
    _exit(kInterruptedStatus);
}

// The sender process: the message to the real sendmail, as the caller in
// group vantorsendmail. The real sendmail reads the spool file itself. Its
// exit status.
int feed_real_sendmail(const char* spool_path, char** sendmail_argv)
{
    bool refused = false;
    vantor::UniqueFd message(open_spool(spool_path, &refused));
    if (!message.isOpen()) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::openSpoolFileFailed, spool_path, error, std::strerror(error));
        // Swapped by someone who may write to the spool folder: this
        // message is not sent now, and the caller may submit it again.
        return refused ? kTemporaryFailure : kInternalFailure;
    }
    switch_to_sendmail_group();
    pid_t mta;
    {
        CleanupSignalsHeld held;
        mta = my_spawn_reading(sm::realSendmail, sendmail_argv, message.get());
        mta_group = mta > 0 ? mta : 0;
    }
    message.closeQuietly();
    if (mta < 0) {
        log_hooks.log(LOG_ERR, msg::mtaExecFailed);
        return kInternalFailure;
    }
    int status;
    errno = 0; // a wait that succeeds leaves errno 0 for the reports after it
    if (vantor::process::waitRetrying(mta, &status, 0) < 0) {
        log_hooks.log(LOG_ERR, msg::waitFailed);
        return kAbnormalEnd;
    }
    mta_group = 0;
    if (!WIFEXITED(status)) {
        log_hooks.log(LOG_ERR, msg::mtaAbnormalEnd);
        return kAbnormalEnd;
    }
    const int code = WEXITSTATUS(status);
    if (code != 0)
        log_hooks.log(LOG_ERR, msg::mtaExitCode, code);
    return code;
}

} // namespace

// Calls that only query or administer the mail system carry no message, so
// they go to the real sendmail as they are.
bool runs_directly(int argc, char** argv)
{
    if (argc > 0 && argv[0]) {
        char* copy = strdup(argv[0]);
        const char* name = copy ? basename(copy) : "";
        const bool administrative =
            std::strcmp(name, "mailq") == 0 || std::strcmp(name, "newaliases") == 0 || std::strcmp(name, "smtpd") == 0;
        std::free(copy);
        if (administrative)
            return true;
    }
    if (asks_for_direct_mode(argc, argv))
        return true;
    return control_flag_exists(sm::wrapperOffFlag);
}

[[noreturn]] void run_directly(char** argv)
{
    switch_to_sendmail_group();
    unsetenv("KVX_INSIDE_SENDMAIL");
    scrub_sender_environment();
    scrub_mail_environment();
    execv(sm::realSendmail, argv);
    const int error = errno;
    log_hooks.log(LOG_CRIT, msg::directExecFailed, sm::realSendmail, std::strerror(error), error);
    std::exit(kInternalFailure);
}

int send_message(const char* spool_path, char** sendmail_argv)
{
    scrub_sender_environment();
    scrub_mail_environment();
    pid_t sender;
    {
        CleanupSignalsHeld held;
        sender = fork();
        if (sender > 0)
            cleanup_sender(sender);
    }
    if (sender < 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::forkFailed, error, std::strerror(error));
        return kInternalFailure;
    }
    if (sender == 0) {
        cleanup_forget(stop_real_sendmail);
        const int status = feed_real_sendmail(spool_path, sendmail_argv);
        // _exit: the spool file is the wrapper's to remove.
        std::fflush(nullptr);
        _exit(status);
    }
    int status;
    if (cleanup_wait(sender, &status) < 0) {
        log_hooks.log(LOG_ERR, msg::waitFailed);
        return kInternalFailure;
    }
    if (!WIFEXITED(status))
        return kInternalFailure;
    // sendmail's 1 means a recipient had a problem it already reported; the
    // message itself was taken.
    return WEXITSTATUS(status) == 1 ? 0 : WEXITSTATUS(status);
}
