// Running mail handlers on a spooled message: each handler reads the message
// on its standard input, writes a replacement on its standard output and its
// verdict on its standard error. A failure of one handler is logged and counts
// as an error of that run only; the message is then left as it was.
#include "mailflow/mail_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <forward_list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mailflow/mail_handler_messages.h"
#include "mailflow/message_spool.h"
#include "process/child_side.h"
#include "process/fd_holder.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/text_trim.h"

namespace msg = vantor::mailflow::mh_msg;
using vantor::process::FdHolder;

namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr char kTraceIdVariable[] = "VANTOR_LOG_TRACE_ID";
constexpr char kDataWord[] = "DATA";
constexpr int kChildFailureStatus = 255;
constexpr size_t kPathSize = 4096;
constexpr size_t kTracePrefixSize = 64;
// Longest piece of a handler's standard error taken as one line.
constexpr size_t kMaxLine = 4095;
constexpr mode_t kOutputMode = 0660;

struct status_word {
    const char* word;
    int status;
};
// Compared over the word's length only, so "STOPPED" counts as STOP.
constexpr status_word kStatusWords[] = {
    {"STOP", MH_STATUS_STOP}, {"DEFER", MH_STATUS_DEFER}, {"SKIP", MH_STATUS_SKIP}, {"REJECT", MH_STATUS_REJECT}};

bool ends_list(int result)
{
    return result == MH_RESULT_STOP || result == MH_RESULT_REJECT || result == MH_RESULT_DEFER ||
           result == MH_RESULT_TEMPFAIL;
}

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* env_value(const char* const* envp, const char* name)
{
    const size_t length = std::strlen(name);
    for (; *envp; ++envp)
        if (std::strncmp(*envp, name, length) == 0 && (*envp)[length] == '=')
            return *envp + length + 1;
    return nullptr;
}

// The handler's trace id in front of its lines, unless this process already
// writes the same id into every line itself.
void trace_prefix(char (&prefix)[kTracePrefixSize], const char* const* envp)
{
    prefix[0] = '\0';
    const char* own = std::getenv(kTraceIdVariable);
    const char* id = envp && *envp ? env_value(envp, kTraceIdVariable) : own;
    if (!id || !*id)
        return;
    if ((log_get_options() & LOG_TRACE_ID) && own && std::strcmp(own, id) == 0)
        return;
    std::snprintf(prefix, sizeof prefix, "%s: ", id);
}

int handler_time_limit = MH_HANDLER_TIME_LIMIT;
// Per thread: the milter runs lists on several connection threads at once.
thread_local int start_failures = 0;
thread_local std::chrono::steady_clock::time_point start_deadline = std::chrono::steady_clock::time_point::max();

// The handler's side between fork and exec: async-signal-safe calls only, as
// the milter forks while other threads may hold allocator or stdio locks.
// The handler leads a process group of its own, so that a run past its time
// limit is ended with everything it started; and it dies with the process
// that runs it, so that a worker that is killed leaves no handler behind.
// A failed exec sends its errno over the control pipe (close-on-exec, so a
// handler that starts closes it unread): the parent must tell a message too
// big to be passed from a handler that is missing, and a handler's own words
// and exit status cannot carry that.
[[noreturn]] void exec_handler(int fd_in, int fd_out, int fd_err, int control, const char* executable,
                               char* const* argv, char* const* envp, pid_t parent)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(kChildFailureStatus);
    // Above the standard streams, which the redirect may overwrite.
    if (control <= STDERR_FILENO)
        control = fcntl(control, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int sources[3] = {fd_in, fd_out, fd_err};
    vantor::process::redirectStandardStreams(sources);
    if (control >= 0)
        control = vantor::process::closeAllButControl(control);
    execve(executable, argv, envp);
    const int error = errno;
    if (control >= 0)
        vantor::process::writeAllTo(control, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
    vantor::process::ChildMessage message;
    message << msg::execFailed << executable << msg::execFailedReason;
    message.describe(error) << (error == EFAULT ? msg::execFaultHint : msg::execFailedEnd);
    message.writeTo(STDERR_FILENO);
    _exit(kChildFailureStatus);
}

// The errno of a failed exec from the control pipe, or 0 once the handler
// has started (or the child ended before its exec).
int read_exec_error(int control)
{
    int error = 0;
    return read_all(control, &error, sizeof error) == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Splits a handler's standard error into lines, joining lines that arrive in
// several reads and taking a last line without a line end; logs every line
// and keeps the first status word and the last DATA text.
class verdict_reader {
public:
    verdict_reader(mh_result_t* result, const char* prefix, const char* program)
        : result_(result), prefix_(prefix), program_(program)
    {
    }

    void feed(const char* data, size_t size)
    {
        for (const char* end = data + size; data < end; ++data) {
            if (*data == '\n') {
                take_line();
                continue;
            }
            if (length_ == kMaxLine)
                take_line();
            line_[length_++] = *data;
        }
    }

    void finish() { take_line(); }
    int word_status() const { return word_status_; }

private:
    void take_line()
    {
        line_[length_] = '\0';
        const size_t length = length_;
        length_ = 0;
        if (length == 0)
            return;
        log_hooks.log(LOG_INFO, msg::stderrLine, prefix_, program_, line_);
        if (word_status_ < 0)
            for (const status_word& word : kStatusWords)
                if (std::strncmp(line_, word.word, std::strlen(word.word)) == 0) {
                    word_status_ = word.status;
                    return;
                }
        if (std::strncmp(line_, kDataWord, sizeof kDataWord - 1) == 0) {
            char* text = strdup(trim_space(line_ + sizeof kDataWord - 1));
            if (!text) {
                log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
                return;
            }
            std::free(result_->data);
            result_->data = text;
        }
    }

    mh_result_t* result_;
    const char* prefix_;
    const char* program_;
    char line_[kMaxLine + 1];
    size_t length_ = 0;
    int word_status_ = -1;
};

// The time limit of one handler run, counted from its start. The waits give
// up at the deadline; the caller then kills the handler's group.
class run_clock {
public:
    run_clock(pid_t pid, int limit_seconds)
        : pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))), limit_(limit_seconds)
    {
        clock_gettime(CLOCK_MONOTONIC, &deadline_);
        deadline_.tv_sec += limit_seconds;
    }

    int limit() const { return limit_; }

    // true when fd has data or its end; false once the deadline has passed.
    bool wait_readable(int fd) const { return wait_for(fd, POLLIN); }

    // true when the handler has ended (it may be reaped without waiting);
    // false past the deadline. Without a pid descriptor (an old kernel) the
    // wait cannot be bounded: the caller then waits for the handler to end.
    bool wait_exit() const { return !pidfd_.isOpen() || wait_for(pidfd_.get(), POLLIN); }

private:
    bool wait_for(int fd, short events) const
    {
        for (;;) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left =
                (deadline_.tv_sec - now.tv_sec) * 1000LL + (deadline_.tv_nsec - now.tv_nsec) / 1000000;
            if (left <= 0)
                return false;
            pollfd watched{fd, events, 0};
            const int ready = poll(&watched, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return true; // nothing to wait on: let the read or the wait tell
        }
    }

    FdHolder pidfd_;
    int limit_;
    timespec deadline_;
};

// The output file of one run: removed unless it has replaced the message.
class output_file {
public:
    // An existing file at the name is not removed but refused: whoever can
    // write to the spool folder must not make the handler's output land in
    // another file through a planted link.
    explicit output_file(const char* path) : file_(AT_FDCWD, path, vantor::TempFile::Leftover::keep, kOutputMode) {}

    bool created() const { return file_.isOpen(); }
    int fd() const { return file_.fd(); }

    // The message is never missing: the output gets the message's owner and
    // mode first and then takes its name in one rename. The result is 0, or
    // 81 after a failure (a failed owner or mode still replaces the message).
    int replace(const char* message_path, int message_fd)
    {
        struct stat old;
        if (fstat(message_fd, &old) < 0) {
            log_hooks.log(LOG_ERR, msg::renameFailed, file_.name().c_str(), std::strerror(errno));
            return MH_RESULT_ERROR;
        }
        int result = MH_RESULT_CONTINUE;
        if (file_.setOwner(old.st_uid, old.st_gid) < 0 || file_.setMode(old.st_mode & 07777) < 0) {
            log_hooks.log(LOG_ERR, msg::ownerModeFailed, message_path, std::strerror(errno));
            result = MH_RESULT_ERROR;
        }
        file_.close();
        if (file_.publish(message_path) < 0) {
            log_hooks.log(LOG_ERR, msg::renameFailed, file_.name().c_str(), std::strerror(errno));
            return MH_RESULT_ERROR;
        }
        return result;
    }

private:
    vantor::TempFile file_;
};

// The handler could not be run on this message: logged, the message deferred.
int cannot_run(const char* name, const char* path, const char* reason)
{
    log_hooks.log(LOG_ERR, msg::cannotRun, name ? name : "", path, reason);
    return MH_RESULT_TEMPFAIL;
}

void fork_handler(mh_result_t* result, int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
                  const char* const* envp, int* exec_error);

// mh_forkexec that also gives the errno of a failed exec (0 when there was
// none).
mh_result_t* forkexec(int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
                      const char* const* envp, int* exec_error)
{
    *exec_error = 0;
    mh_result_t* result = mh_result_new();
    if (!result)
        return nullptr;
    result->status = MH_STATUS_ERROR;
    if (fd_in == STDIN_FILENO || fd_out == STDOUT_FILENO) {
        log_hooks.log(LOG_ERR, msg::standardFds, msg::forkexec, executable);
        return result;
    }
    fork_handler(result, fd_in, fd_out, executable, handler_argv, envp, exec_error);
    return result;
}

int run_result_of(int status)
{
    switch (status) {
    case MH_STATUS_STOP:
        return MH_RESULT_STOP;
    case MH_STATUS_DEFER:
        return MH_RESULT_DEFER;
    case MH_STATUS_REJECT:
        return MH_RESULT_REJECT;
    case MH_STATUS_SKIP:
        return MH_RESULT_CONTINUE;
    case MH_STATUS_ERROR:
        return MH_RESULT_ERROR;
    default:
        return -1; // a passing verdict: the output replaces the message
    }
}

// [executable, context, sender, every recipient, null]; null when memory runs
// out. Free with free().
const char** all_recipients_argv(const mh_handler_t* handler, const char* const* argv)
{
    size_t entries = MH_ARGV_RECIPIENTS;
    while (argv[entries])
        ++entries;
    auto* vector = static_cast<const char**>(std::calloc(entries + 1, sizeof(char*)));
    if (!vector)
        return nullptr;
    vector[0] = handler->executable;
    vector[1] = handler->context;
    static_assert(MH_ARGV_SENDER == 2, "a handler's own vector has its executable and context before the sender");
    for (size_t i = MH_ARGV_SENDER; i < entries; ++i)
        vector[i] = argv[i];
    return vector;
}

} // namespace

int mh_take_start_failures()
{
    const int failures = start_failures;
    start_failures = 0;
    return failures;
}

mh_start_deadline::mh_start_deadline(std::chrono::steady_clock::time_point deadline) : outer_(start_deadline)
{
    start_deadline = deadline;
}

mh_start_deadline::~mh_start_deadline()
{
    start_deadline = outer_;
}

void mh_set_handler_time_limit(int seconds)
{
    handler_time_limit = seconds;
}

int mh_run_queue(mh_result_queue_t* results, const char* const* argv, const char* const* envp, const char* message_path,
                 int queue)
{
    mh_handler_list_t list;
    mh_handler_list_init(&list);
    if (mh_get_handlers_list(&list, argv, queue) < 0) {
        log_hooks.log(LOG_ERR, msg::fullListFailed);
        mh_handler_list_free(&list);
        return -1;
    }
    const int result = mh_run_handler_list(results, &list, argv, envp, message_path);
    mh_handler_list_free(&list);
    return result;
}

int mh_run_handler_list(mh_result_queue_t* results, const mh_handler_list_t* list, const char* const* argv,
                        const char* const* envp, const char* message_path)
{
    for (const mh_handler_node_t* node = list->head; node; node = node->next) {
        const mh_handler_t* handler = &node->handler;
        // A handler's own vector for one recipient: [executable, context,
        // sender, recipient, null].
        static_assert(MH_ARGV_SENDER == 2 && MH_ARGV_RECIPIENTS == 3);
        const char* scratch[MH_ARGV_RECIPIENTS + 2] = {handler->executable, handler->context, argv[MH_ARGV_SENDER],
                                                       handler->address, nullptr};
        int result;
        switch (handler->type) {
        case MH_TYPE_RECIPIENT:
            result = mh_run_handler(handler->name, results, message_path, handler->executable, scratch, envp);
            break;
        case MH_TYPE_GLOBAL:
            if (handler->address && std::strcmp(handler->address, MH_ADDRESS_ALL_RECIPIENTS) == 0) {
                const char** vector = all_recipients_argv(handler, argv);
                if (!vector) {
                    const int error = errno;
                    log_hooks.log(LOG_ERR, msg::outOfMemory, std::strerror(error), error);
                    return MH_RESULT_DEFER;
                }
                result = mh_run_handler(handler->name, results, message_path, handler->executable, vector, envp);
                std::free(vector);
                break;
            }
            [[fallthrough]];
        case MH_TYPE_SENDER:
        case MH_TYPE_SENDER_DOMAIN:
        case MH_TYPE_RECIPIENT_DOMAIN:
            result = mh_run_handler_per_recipient(argv, scratch, handler, results, message_path, envp);
            break;
        default:
            log_hooks.log(LOG_ERR, msg::unknownType, handler->type);
            return MH_RESULT_REJECT;
        }
        if (ends_list(result))
            return result;
    }
    return MH_RESULT_CONTINUE;
}

int mh_run_handler_per_recipient(const char* const* argv, const char** scratch, const mh_handler_t* handler,
                                 mh_result_queue_t* results, const char* message_path, const char* const* envp)
{
    int result = MH_RESULT_CONTINUE;
    try {
        // The recipients this handler has run for: a recipient named twice
        // is still one recipient, and gets one run.
        std::unordered_set<std::string_view> done;
        std::forward_list<std::string> qualified; // recipients given a domain
        for (const char* const* recipient = argv + MH_ARGV_RECIPIENTS; *recipient; ++recipient) {
            // Whole, however long: the domain of a shortened address is not
            // the one the mail goes to. A recipient too long for the handler's
            // arguments defers the message (mh_run_handler).
            std::string_view text = *recipient;
            if (text.find('@') == std::string_view::npos)
                text = qualified.emplace_front(std::string(text) + "@" + MH_DEFAULT_DOMAIN);
            // A quoted local part may hold an '@' of its own: the domain
            // follows the last.
            if (handler->type == MH_TYPE_RECIPIENT_DOMAIN &&
                (!handler->address || text.substr(text.rfind('@') + 1) != handler->address))
                continue;
            if (!done.insert(text).second)
                continue;
            scratch[0] = handler->executable;
            scratch[1] = handler->context;
            scratch[MH_ARGV_SENDER] = argv[MH_ARGV_SENDER];
            scratch[MH_ARGV_RECIPIENTS] = text.data();
            scratch[MH_ARGV_RECIPIENTS + 1] = nullptr;
            result = mh_run_handler(handler->name, results, message_path, handler->executable, scratch, envp);
            if (ends_list(result))
                return result;
            if (result > MH_RESULT_DEFER)
                result = MH_RESULT_ERROR;
        }
    } catch (const std::bad_alloc&) {
        // The handler would not see the message for every recipient: it
        // waits, as when the vector of all recipients cannot be made.
        log_hooks.log(LOG_ERR, msg::outOfMemory, std::strerror(ENOMEM), ENOMEM);
        return MH_RESULT_DEFER;
    }
    return result;
}

int mh_run_handler(const char* name, mh_result_queue_t* results, const char* message_path, const char* executable,
                   const char* const* handler_argv, const char* const* envp)
{
    // Whoever waits for the verdict has stopped waiting: a run now would
    // only hold the message's thread (and, with a client that retries, pile
    // up more runs of the same list).
    if (std::chrono::steady_clock::now() >= start_deadline)
        return cannot_run(name, message_path, msg::pastDeadline);
    char output_path[kPathSize];
    if (static_cast<size_t>(std::snprintf(output_path, sizeof output_path, "%s%s", message_path, kTempSuffix)) >=
        sizeof output_path) {
        log_hooks.log(LOG_ERR, msg::tempNameTooLong);
        ++start_failures;
        return MH_RESULT_ERROR;
    }
    // A handler skipped here never saw the message, as one that could not be
    // forked (no descriptor left). The spool folder is popuser's: whatever was
    // put in the place of the message or of its output is refused, and the
    // message waits.
    bool refused = false;
    FdHolder message(spool_open_read(message_path, geteuid(), &refused));
    if (!message.isOpen()) {
        if (refused)
            return cannot_run(name, message_path, msg::fileRefused);
        log_hooks.log(LOG_ERR, msg::openFailed, message_path, std::strerror(errno));
        ++start_failures;
        return MH_RESULT_ERROR;
    }
    output_file output(output_path);
    if (!output.created()) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::openFailed, output_path, std::strerror(error));
        if (error == EEXIST)
            return cannot_run(name, output_path, msg::fileRefused);
        ++start_failures;
        return MH_RESULT_ERROR;
    }

    int exec_error = 0;
    mh_result_t* result = forkexec(message.get(), output.fd(), executable, handler_argv, envp, &exec_error);
    if (!result)
        return MH_RESULT_ERROR;
    const int status = result->status;
    if (results) {
        result->name = name ? strdup(name) : nullptr;
        if ((name && !result->name) || mh_result_queue_append(results, result) < 0) {
            log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
            mh_result_free(result);
            return MH_RESULT_ERROR;
        }
    } else {
        mh_result_free(result);
    }

    if (exec_error == E2BIG)
        return cannot_run(name, message_path, std::strerror(exec_error));
    const int verdict = run_result_of(status);
    if (verdict >= 0)
        return verdict;
    return output.replace(message_path, message.get());
}

mh_result_t* mh_forkexec(int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
                         const char* const* envp)
{
    int exec_error;
    return forkexec(fd_in, fd_out, executable, handler_argv, envp, &exec_error);
}

void _mh_fork(mh_result_t* result, int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
              const char* const* envp)
{
    int exec_error;
    fork_handler(result, fd_in, fd_out, executable, handler_argv, envp, &exec_error);
}

namespace {

void fork_handler(mh_result_t* result, int fd_in, int fd_out, const char* executable, const char* const* handler_argv,
                  const char* const* envp, int* exec_error)
{
    *exec_error = 0;
    result->status = MH_STATUS_ERROR;
    int ends[2];
    int control[2];
    // Close-on-exec: a handler started by another thread must not hold these
    // pipes open, or the readers below would wait for that handler too.
    if (pipe2(ends, O_CLOEXEC) < 0) {
        log_hooks.log(LOG_ERR, msg::pipeFailed, msg::fork, executable, std::strerror(errno));
        ++start_failures;
        return;
    }
    FdHolder read_end(ends[0]);
    FdHolder write_end(ends[1]);
    if (pipe2(control, O_CLOEXEC) < 0) {
        log_hooks.log(LOG_ERR, msg::pipeFailed, msg::fork, executable, std::strerror(errno));
        ++start_failures;
        return;
    }
    FdHolder control_read(control[0]);
    FdHolder control_write(control[1]);
    char* const* child_env = envp ? const_cast<char* const*>(envp) : environ;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        log_hooks.log(LOG_ERR, msg::forkFailed, msg::fork, executable, std::strerror(errno));
        ++start_failures;
        return;
    }
    if (pid == 0)
        exec_handler(fd_in, fd_out, write_end.get(), control_write.get(), executable,
                     const_cast<char* const*>(handler_argv), child_env, parent);
    write_end.closeQuietly();
    control_write.closeQuietly();
    const run_clock clock(pid, handler_time_limit);
    // Until the exec: the child does nothing that could hold it up.
    *exec_error = read_exec_error(control_read.get());
    control_read.closeQuietly();

    char prefix[kTracePrefixSize];
    trace_prefix(prefix, envp);
    verdict_reader reader(result, prefix, base_name(executable));
    char chunk[kMaxLine];
    while (clock.wait_readable(read_end.get())) {
        const ssize_t got = read(read_end.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reader.feed(chunk, static_cast<size_t>(got));
    }
    reader.finish();
    read_end.closeQuietly();

    const bool in_time = clock.wait_exit();
    if (!in_time) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL); // in case it had no time to lead its group
    }
    int wait_status;
    const pid_t waited = vantor::process::waitRetrying(pid, &wait_status, WUNTRACED);
    if (waited < 0) {
        log_hooks.log(LOG_ERR, msg::waitFailed, msg::fork, executable, static_cast<int>(pid), std::strerror(errno));
        return;
    }
    if (!in_time) {
        log_hooks.log(LOG_ERR, msg::timedOut, msg::fork, executable, static_cast<int>(pid), clock.limit());
        return;
    }
    if (WIFSIGNALED(wait_status)) {
        log_hooks.log(LOG_ERR, msg::killed, msg::fork, executable, static_cast<int>(pid), WTERMSIG(wait_status));
        return;
    }
    if (WIFSTOPPED(wait_status)) {
        log_hooks.log(LOG_ERR, msg::stopped, msg::fork, executable, static_cast<int>(pid), WSTOPSIG(wait_status));
        return;
    }
    const int code = WEXITSTATUS(wait_status);
    if (reader.word_status() >= 0)
        result->status = reader.word_status();
    else if (code == 0)
        result->status = MH_STATUS_PASS;
    else if (code != kChildFailureStatus)
        log_hooks.log(LOG_ERR, msg::unrecognizedStatus, msg::fork, executable, code);
}

} // namespace

const char* mh_parse_reply_codes(const char* action, char* rcode, size_t rcode_size, char* xcode, size_t xcode_size)
{
    constexpr size_t kVerb = 5; // "REPLY"
    const size_t verb = strnlen(action, kVerb);
    if (verb < kVerb || action[kVerb] != ':')
        return action + verb;

    // Copies the code characters at text into buffer, terminated; the text
    // after them, or null when they do not fit.
    auto copy_code = [](const char* text, char* buffer, size_t size, bool dots, const char* too_small) -> const char* {
        size_t length = 0;
        for (; std::isdigit(static_cast<unsigned char>(*text)) || (dots && *text == '.'); ++text) {
            if (length + 1 >= size) {
                log_hooks.log(LOG_ERR, "%s", too_small);
                return nullptr;
            }
            buffer[length++] = *text;
        }
        if (size == 0) {
            log_hooks.log(LOG_ERR, "%s", too_small);
            return nullptr;
        }
        buffer[length] = '\0';
        return text;
    };
    const char* text = copy_code(action + kVerb + 1, rcode, rcode_size, false, msg::rcodeTooSmall);
    if (!text)
        return nullptr;
    if (*text == ':')
        text = copy_code(text + 1, xcode, xcode_size, true, msg::xcodeTooSmall);
    else if (xcode_size > 0)
        xcode[0] = '\0';
    if (text && *text)
        ++text;
    return text;
}
