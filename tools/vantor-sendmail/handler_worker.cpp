// run_queue_in_worker: fork, switch to popuser, run the queue, report DATA
// lines and the verdict; the parent reads the lines and maps the verdict.
// The handlers get a fixed environment: the caller's identity variables and
// a plain PATH and locale, nothing else of the caller's environment.
#include "handler_worker.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "argv_options.h"
#include "mailflow/mail_handler.h"
#include "mailflow/text_copy.h"
#include "run_cleanup.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "sendmail_messages.h"
#include "users.h"

namespace msg = vantor::sendmail::msg;

namespace {

constexpr const char* kPassedVariables[] = {
    "USER",
    "LOGNAME",
    "HOME",
    "KVX_SENDER_VHOST_ID",
    "KVX_SENDER_USER_ID",
    "KVX_INSIDE_SENDMAIL",
    "KVX_OVERRIDE_SENDER",
    "VANTOR_LOG_LEVEL",
    "VANTOR_LOG_TRACE_ID",
};
constexpr const char* kFixedVariables[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG=C",
    "LC_ALL=C",
};
constexpr size_t kEnvironmentSize = std::size(kPassedVariables) + std::size(kFixedVariables) + 1;

// The first "NAME=value" entry of the environment.
const char* find_entry(const char* name)
{
    const size_t length = std::strlen(name);
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry;
    }
    return nullptr;
}

void handler_environment(const char* (&envp)[kEnvironmentSize])
{
    size_t used = 0;
    for (const char* name : kPassedVariables) {
        if (const char* entry = find_entry(name))
            envp[used++] = entry;
    }
    for (const char* entry : kFixedVariables)
        envp[used++] = entry;
    envp[used] = nullptr;
}

// The worker's whole life; its exit status.
int work(int out, const char* spool_path, char** handler_argv, int queue)
{
    log_init(nullptr, LOG_INFO | LOG_LEVEL_FROM_ENV, LOG_MAIL, LOG_TRACE_ID, vantor::sendmail::logIdent);
    const pid_t wrapper = getppid();
    if (const int failed = switch_to_popuser(); failed != 0)
        return failed;
    // A wrapper killed outright takes its worker along (and the worker its
    // handlers): set only now, since the switch of user clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != wrapper)
        return 255;
    // Handlers start here, not in whatever folder the caller happened to be.
    if (chdir("/") != 0)
        return 255;
    const char* envp[kEnvironmentSize];
    handler_environment(envp);

    mh_result_queue_t results;
    mh_result_queue_init(&results);
    int result = mh_run_queue(&results, handler_argv, envp, spool_path, queue);
    for (mh_result_node_t* node = results.first; node; node = node->next) {
        const mh_result_t* run = node->result;
        if (!run->data)
            continue;
        char* line = nullptr;
        const int length = asprintf(&line, "%s\n", run->data);
        if (length < 0 || write(out, line, static_cast<size_t>(length)) != length) {
            log_hooks.log(LOG_ERR, msg::dataWriteFailed, static_cast<size_t>(length < 0 ? 0 : length),
                          std::strerror(errno));
            result = MH_RESULT_DEFER;
        }
        std::free(line);
        // The submitting program sees only standard error: tell it why.
        if (result == MH_RESULT_DEFER || result == MH_RESULT_REJECT)
            std::fprintf(stderr, msg::handlerSaid, run->name ? run->name : "", run->data);
    }
    mh_result_queue_free(&results);
    return result < 0 ? 255 : result;
}

// Reads the worker's DATA lines; before-sendmail CHMFROM actions change the
// envelope sender of the real sendmail, the last one winning.
int read_data_lines(int in, char*** sendmail_argv, int queue)
{
    FILE* lines = fdopen(in, "r");
    if (!lines) {
        log_hooks.log(LOG_ERR, msg::fdopenFailed, std::strerror(errno));
        close(in);
        return -1;
    }
    constexpr char kChmfrom[] = "CHMFROM:";
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, lines) >= 0) {
        if (queue != MH_QUEUE_BEFORE_SENDMAIL || std::strncmp(line, kChmfrom, sizeof kChmfrom - 1) != 0)
            continue;
        char* sender = strdup_trim(line + sizeof kChmfrom - 1);
        if (!sender || set_sender_option(sendmail_argv, sender) != 0)
            log_hooks.log(LOG_ERR, msg::chmfromNoMemory, line, std::strerror(errno));
        std::free(sender);
    }
    std::free(line);
    std::fclose(lines);
    return 0;
}

} // namespace

int run_queue_in_worker(char*** sendmail_argv, const char* spool_path, char** handler_argv, int queue)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        log_hooks.log(LOG_ERR, msg::workerPipeFailed, std::strerror(errno));
        return -1;
    }
    vantor::UniqueFd readEnd(ends[0]);
    vantor::UniqueFd writeEnd(ends[1]);
    pid_t worker;
    {
        CleanupSignalsHeld held;
        worker = fork();
        if (worker > 0)
            cleanup_worker(worker);
    }
    if (worker < 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::forkFailed, error, std::strerror(error));
        return -1;
    }
    if (worker == 0) {
        cleanup_forget(SIG_DFL);
        readEnd.closeQuietly();
        const int status = work(writeEnd.get(), spool_path, handler_argv, queue);
        // _exit: the wrapper's state (its spool file above all) is not the
        // worker's to clean up.
        std::fflush(nullptr);
        _exit(status);
    }
    writeEnd.closeQuietly();
    const bool read = read_data_lines(readEnd.release(), sendmail_argv, queue) == 0;

    int status;
    if (cleanup_wait(worker, &status) < 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::workerWaitFailed, error, std::strerror(error));
        return -1;
    }
    if (!read)
        return -1;
    if (!WIFEXITED(status)) {
        log_hooks.log(LOG_ERR, msg::workerKilled, WIFSIGNALED(status) ? WTERMSIG(status) : status);
        return -1;
    }
    const int code = WEXITSTATUS(status);
    switch (code) {
    case MH_RESULT_CONTINUE:
    case MH_RESULT_STOP:
        return code;
    case MH_RESULT_REJECT:
        return 100;
    case MH_RESULT_DEFER:
        return 111;
    case MH_RESULT_TEMPFAIL:
        log_hooks.log(LOG_ERR, msg::handlerCannotRun);
        return kTemporaryFailure;
    default:
        log_hooks.log(LOG_ERR, msg::workerExitCode, code);
        return code;
    }
}
