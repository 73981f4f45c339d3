// The direct hand-over and the sender process. The sender process opens the
// spool file while still privileged (popuser owns it), then drops to the
// caller for good before the real sendmail starts.
#include "real_sendmail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>

#include "mailflow/control_flag.h"
#include "my_popen.h"
#include "postfix-server/proc_wait.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"
#include "sendmail_messages.h"
#include "users.h"

namespace sm = vantor::sendmail;
namespace msg = vantor::sendmail::msg;

namespace {

constexpr int kInternalFailure = 70;
constexpr int kAbnormalEnd = 255;

// The spool file for reading, or null with errno set. The handlers run as
// popuser and could put a link to one of root's files in its place, which
// the caller must never get mailed: no links, regular files only.
FILE* open_spool(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    FILE* file = nullptr;
    if (fstat(fd, &info) == 0) {
        if (S_ISREG(info.st_mode))
            file = fdopen(fd, "r");
        else
            errno = EINVAL;
    }
    if (!file) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

// The sender process: the message to the real sendmail, as the caller in
// group vantorsendmail. Its exit status.
int feed_real_sendmail(const char* spool_path, char** sendmail_argv)
{
    // Opened while still privileged: the file belongs to popuser.
    FILE* message = open_spool(spool_path);
    if (!message) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::openSpoolFileFailed, spool_path, error, std::strerror(error));
        return kInternalFailure;
    }
    switch_to_sendmail_group();
    pid_t mta = -1;
    FILE* input = my_popen(sm::realSendmail, sendmail_argv, "w", &mta);
    if (!input) {
        log_hooks.log(LOG_ERR, msg::mtaExecFailed);
        return kInternalFailure;
    }
    // A sendmail that stops reading must show as a failed copy, not end us;
    // set only now so that the real sendmail starts with the default.
    signal(SIGPIPE, SIG_IGN);
    const bool copied = copy_stream(message, input) == 0;
    std::fclose(message);
    if (std::fclose(input) != 0 || !copied) {
        log_hooks.log(LOG_ERR, msg::mtaFeedFailed);
        return kInternalFailure;
    }
    int status;
    if (vantor::proc_wait::waitpid_retrying(mta, &status, 0) < 0) {
        log_hooks.log(LOG_ERR, msg::waitFailed);
        return kAbnormalEnd;
    }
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
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "-I") == 0)
            return true;
        if (std::strncmp(arg, "-b", 2) == 0 && std::strcmp(arg, "-bm") != 0 && std::strcmp(arg, "-bv") != 0)
            return true;
    }
    return control_flag_exists(sm::wrapperOffFlag);
}

[[noreturn]] void run_directly(char** argv)
{
    switch_to_sendmail_group();
    unsetenv("KVX_INSIDE_SENDMAIL");
    scrub_sender_environment();
    execv(sm::realSendmail, argv);
    const int error = errno;
    log_hooks.log(LOG_CRIT, msg::directExecFailed, sm::realSendmail, std::strerror(error), error);
    std::exit(kInternalFailure);
}

int send_message(const char* spool_path, char** sendmail_argv)
{
    scrub_sender_environment();
    const pid_t sender = fork();
    if (sender < 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::forkFailed, error, std::strerror(error));
        return kInternalFailure;
    }
    if (sender == 0) {
        const int status = feed_real_sendmail(spool_path, sendmail_argv);
        // _exit: the spool file is the wrapper's to remove.
        std::fflush(nullptr);
        _exit(status);
    }
    int status;
    if (vantor::proc_wait::waitpid_retrying(sender, &status, 0) < 0) {
        log_hooks.log(LOG_ERR, msg::waitFailed);
        return kInternalFailure;
    }
    if (!WIFEXITED(status))
        return kInternalFailure;
    // sendmail's 1 means a recipient had a problem it already reported; the
    // message itself was taken.
    return WEXITSTATUS(status) == 1 ? 0 : WEXITSTATUS(status);
}
