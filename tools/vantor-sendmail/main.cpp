// vantor-sendmail: the sendmail command of the host. It spools the message,
// runs the before-sendmail and before-remote mail handlers on it as popuser
// and hands it to the real sendmail as the caller. Exit status: 100 REJECT,
// 111 DEFER, 1 STOP, 70 internal failure, 255 worker or real sendmail ended
// abnormally, else the real sendmail's status (1 reported as 0).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sysexits.h>

#include "argv_options.h"
#include "handler_worker.h"
#include "header_recipients.h"
#include "mailflow/address_tokens.h"
#include "mailflow/delivery_address.h"
#include "mailflow/header_list.h"
#include "mailflow/mail_handler.h"
#include "mailflow/message_spool.h"
#include "mailflow/strbuf.h"
#include "real_sendmail.h"
#include "run_cleanup.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/standard_fds.h"
#include "runtime/temp_file.h"
#include "runtime/unique_fd.h"
#include "sender.h"
#include "sendmail_messages.h"
#include "users.h"

namespace sm = vantor::sendmail;
namespace msg = vantor::sendmail::msg;

namespace {

constexpr int kInternalFailure = 70;
constexpr int kTemporaryFailure = EX_TEMPFAIL;

// A heap vector of the run; functions that grow or replace it take the
// address of its pointer.
struct OwnedArgv {
    char** argv = nullptr;
    OwnedArgv() = default;
    OwnedArgv(const OwnedArgv&) = delete;
    OwnedArgv& operator=(const OwnedArgv&) = delete;
    ~OwnedArgv() { free_argv(argv); }
};

// The spooled message and its headers: both gone on every way out. The
// file's name is only ever removed; everything else goes through fd.
struct Spool {
    std::optional<vantor::TempFile> file;
    header_list_t headers{};
    sendmail_header_view_t as_sendmail{};
    bool headers_read = false;

    ~Spool() { header_list_free(&headers); }
    const char* path() const { return file->name().c_str(); }
};

// Postfix's sendmail drops the mbox "From " lines (">From " too) that open a
// message before it reads the header block; read here, they would end the
// block at once. false when the stream cannot be put back at the first
// other line.
bool skip_from_lines(FILE* message)
{
    char* line = nullptr;
    size_t capacity = 0;
    bool skipped = true;
    for (;;) {
        const off_t start = ftello(message);
        if (getline(&line, &capacity, message) < 0)
            break;
        if (std::strncmp(line + std::strspn(line, ">"), "From ", 5) != 0) {
            skipped = start >= 0 && fseeko(message, start, SEEK_SET) == 0;
            break;
        }
    }
    std::free(line);
    return skipped;
}

// Takes standard input into the spool, gives the file to popuser and reads
// its headers (an unreadable header block leaves the list empty). false
// after the failure is logged.
bool spool_message(Spool& spool)
{
    if (check_spool_dir() != 0)
        return false;
    char* path = nullptr;
    int fd;
    int recorded = -1;
    {
        // A signal between the file's creation and its record would leave it
        // behind for good: the handler only removes what it was told of.
        CleanupSignalsHeld held;
        fd = spool_create(&path);
        if (fd >= 0)
            recorded = cleanup_spool(path);
    }
    const vantor::HeapText name(path);
    if (fd >= 0)
        spool.file.emplace(vantor::TempFile::adopted, AT_FDCWD, path, fd);
    if (fd < 0 || recorded != 0 || spool_fill(fd) != 0) {
        log_hooks.log(LOG_ERR, msg::spoolFailed);
        return false;
    }
    if (chown_to_popuser(fd, path) != 0)
        return false;
    FILE* message = nullptr;
    if (lseek(fd, 0, SEEK_SET) == 0) {
        if (const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0 && !(message = fdopen(copy, "r")))
            close(copy);
    }
    if (!message) {
        log_hooks.log(LOG_ERR, msg::openSpoolFailed);
        return false;
    }
    header_list_init(&spool.headers);
    spool.headers_read =
        skip_from_lines(message) && get_message_headers(message, &spool.headers, &spool.as_sendmail) >= 0;
    if (!spool.headers_read)
        header_list_free(&spool.headers);
    std::fclose(message);
    spool.file->close();
    return true;
}

void open_log(bool copy_to_stderr)
{
    log_init(nullptr, LOG_INFO | LOG_LEVEL_FROM_ENV, LOG_MAIL, LOG_TRACE_ID | (copy_to_stderr ? LOG_PERROR : 0),
             sm::logIdent);
}

bool usable_sender(const char* sender)
{
    return sender && sender[0] && std::strcmp(sender, "<>") != 0;
}

// The sender of the handler vector when the command line names none: the
// caller's login name, as Postfix's sendmail sends it; Postfix's cleanup
// server adds @$myorigin, and so does the reading of the handlers' addresses.
// $myorigin need not be the host's name (Debian takes it from
// /etc/mailname), so no name of the host would do.
char* login_sender(const char* user_name)
{
    if (!user_name)
        log_hooks.log(LOG_ERR, msg::noSystemUserName);
    return strdup(user_name ? user_name : "unknown");
}

// [ "", "none", sender ] with room for nothing else yet.
char** new_handler_argv(const char* sender)
{
    const char* const head[] = {"", "none", sender};
    static_assert(std::size(head) == MH_ARGV_RECIPIENTS && MH_ARGV_SENDER == 2);
    char** argv = static_cast<char**>(std::calloc(MH_ARGV_RECIPIENTS + 1, sizeof(char*)));
    if (!argv)
        return nullptr;
    for (int i = 0; i < MH_ARGV_RECIPIENTS; ++i) {
        if (!(argv[i] = strdup(head[i]))) {
            free_argv(argv);
            return nullptr;
        }
    }
    return argv;
}

// How far the handler vector's addresses could be read.
// bounced: every recipient was one Postfix bounces unsent, so there is
// nothing for a handler to judge.
enum class AddressReading { read, failed, undecided, bounced };

// A new heap vector of entries; null when memory ran out.
char** heap_argv(const std::vector<std::string>& entries)
{
    char** argv = static_cast<char**>(std::calloc(entries.size() + 1, sizeof(char*)));
    for (size_t i = 0; argv && i < entries.size(); ++i) {
        if (!(argv[i] = strdup(entries[i].c_str()))) {
            free_argv(argv);
            return nullptr;
        }
    }
    return argv;
}

// The handler vector's sender and recipients read as Postfix reads them:
// each operand is an address list to Postfix's sendmail (one naming no
// address an empty recipient), then with -t come the addresses of the
// headers, and each address is replaced by the one Postfix delivers to (a
// recipient by the mailbox it lands in, without an address extension).
// Handlers are selected by that form, so no other spelling of a mailbox
// passes its handlers by; the real sendmail keeps the caller's own command
// line. When Postfix could not tell either where an address goes, the
// message waits. When no handler can run on the message, Postfix is not
// asked at all: the addresses are kept as given, for the audit line only.
// The sender is a login name (login true) or a -f value. Logged.
AddressReading read_handler_addresses(char*** argv, const header_list_t* headers, bool login, bool handlers_may_run)
{
    namespace mailflow = vantor::mailflow;
    const size_t limit = HANDLER_ARGV_LIMIT - MH_ARGV_RECIPIENTS;
    try {
        std::vector<std::string> recipients;
        for (char** operand = *argv + MH_ARGV_RECIPIENTS; *operand; ++operand) {
            std::vector<std::string> listed = mailflow::listAddresses(*operand);
            if (listed.empty())
                listed.emplace_back();
            if (listed.size() > limit - recipients.size()) {
                log_hooks.log(LOG_ERR, msg::argvRecipientsTooMany, HANDLER_ARGV_LIMIT);
                log_hooks.log(LOG_ERR, msg::argvRecipientsFailed);
                return AddressReading::failed;
            }
            recipients.insert(recipients.end(), listed.begin(), listed.end());
        }
        if (headers && header_recipients(headers, limit - recipients.size(), recipients) != 0) {
            if (errno == E2BIG)
                log_hooks.log(LOG_ERR, msg::headerRecipientsTooMany, HANDLER_ARGV_LIMIT);
            else if (errno == EMSGSIZE)
                log_hooks.log(LOG_ERR, msg::headerRecipientsTooLong);
            else
                log_hooks.log(LOG_ERR, msg::headerRecipientsNoMemory, std::strerror(errno));
            log_hooks.log(LOG_ERR, msg::headerRecipientsFailed);
            return AddressReading::failed;
        }
        // -f names its sender as a list too: Postfix takes the first
        // address. A login name is an address as it stands.
        std::string sender = (*argv)[MH_ARGV_SENDER];
        if (!login) {
            const std::vector<std::string> senders = mailflow::listAddresses(sender);
            sender = senders.empty() ? "" : senders[0];
        }

        std::unique_ptr<mailflow::PostfixLookups> postfix;
        std::optional<mailflow::DeliveryAddresses> delivery;
        if (handlers_may_run) {
            postfix = mailflow::hostPostfixLookups();
            delivery.emplace(*postfix);
        }
        bool undecided = false;
        const auto take = [&](const std::string& given, bool recipient) {
            if (!delivery)
                return mailflow::handlerAddress(given, false);
            const std::optional<std::string> delivered =
                recipient ? delivery->recipient(given) : delivery->sender(given);
            if (delivered)
                return *delivered;
            log_hooks.log(LOG_ERR, msg::addressUndecided, escape_controls(given.c_str()).c_str());
            undecided = true;
            return mailflow::handlerAddress(given, false);
        };
        std::vector<std::string> entries(*argv, *argv + MH_ARGV_SENDER);
        entries.push_back(take(sender, false));
        for (const std::string& recipient : recipients) {
            std::string address = take(recipient, true);
            // Postfix bounces it as bad address syntax: no mail goes there
            // for a handler to judge.
            if (delivery) {
                const std::optional<bool> bad = delivery->badSyntax(address);
                undecided = undecided || !bad;
                if (bad.value_or(false))
                    continue;
            }
            entries.push_back(std::move(address));
        }
        if (undecided)
            return AddressReading::undecided;
        char** read = heap_argv(entries);
        if (!read)
            throw std::bad_alloc();
        free_argv(*argv);
        *argv = read;
        return entries.size() == MH_ARGV_RECIPIENTS && !recipients.empty() ? AddressReading::bounced : AddressReading::read;
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::handlerArgsNoMemory);
        return AddressReading::failed;
    }
}

// Who submitted what, from where: syslog only, never the caller's terminal.
void write_audit_lines(char** handler_argv, const char* user_name, const header_list_t* headers)
{
    open_log(false);
    char recipients[8192];
    join_strings(recipients, sizeof recipients, handler_argv + MH_ARGV_RECIPIENTS, ">,<");
    log_hooks.log(LOG_INFO, msg::auditFromTo, handler_argv[MH_ARGV_SENDER], recipients);
    const pid_t parent = getppid();
    log_hooks.log(LOG_INFO, msg::auditUser, static_cast<uintmax_t>(getuid()), user_name ? user_name : "",
                  static_cast<uintmax_t>(parent));
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
        log_hooks.log(LOG_INFO, msg::auditCwd, cwd);

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ju/cmdline", static_cast<uintmax_t>(parent));
    if (const vantor::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
        char cmdline[4096];
        const ssize_t got = read(fd.get(), cmdline, sizeof cmdline - 1);
        if (got >= 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (cmdline[i] == '\0')
                    cmdline[i] = ' ';
            }
            cmdline[got] = '\0';
            log_hooks.log(LOG_INFO, msg::auditCmdline, cmdline);
        }
    }
    for (const header_node_t* node = headers->head; node; node = node->next) {
        if (std::strcmp(node->header.name, "X-PHP-Originating-Script") == 0 && node->header.value &&
            node->header.value[0]) {
            log_hooks.log(LOG_INFO, msg::auditPhpScript, node->header.value);
            break;
        }
    }
    open_log(true);
}

int submit(int argc, char** argv)
{
    cleanup_install();
    Spool spool;
    if (!spool_message(spool))
        return kInternalFailure;

    const uid_t uid = getuid();
    const long popuser = popuser_uid();
    set_caller_environment(uid, popuser);
    vantor::HeapText user_name(caller_user_name());

    OwnedArgv sendmail;
    if (vantor::HeapText given(get_sender_option(argc, argv)); !usable_sender(given.get())) {
        vantor::HeapText sender(settle_sender(&spool.headers, classify_caller(uid, popuser), user_name.get()));
        if (sender &&
            (!(sendmail.argv = copy_argv(argc, argv)) || set_sender_option(&sendmail.argv, sender.get()) != 0)) {
            log_hooks.log(LOG_ERR, msg::handlerArgsNoMemory);
            log_hooks.log(LOG_ERR, msg::handlerArgsFailed);
            return kInternalFailure;
        }
    }
    OwnedArgv handlers;
    if (!sendmail.argv)
        sendmail.argv = copy_argv(argc, argv);
    const int sendmail_argc = sendmail.argv ? argv_length(sendmail.argv) : 0;
    bool login = false;
    if (sendmail.argv) {
        vantor::HeapText sender(get_sender_option(sendmail_argc, sendmail.argv));
        if (!sender) {
            sender.reset(login_sender(user_name.get()));
            login = true;
        }
        if (sender)
            handlers.argv = new_handler_argv(sender.get());
    }
    if (!handlers.argv) {
        log_hooks.log(LOG_ERR, msg::handlerArgsNoMemory);
        log_hooks.log(LOG_ERR, msg::handlerArgsFailed);
        return kInternalFailure;
    }

    int from_headers = 0;
    if (collect_recipients(sendmail_argc, sendmail.argv, HANDLER_ARGV_LIMIT, &handlers.argv, MH_ARGV_RECIPIENTS,
                           &from_headers) < 0) {
        log_hooks.log(LOG_ERR, msg::argvRecipientsFailed);
        return kInternalFailure;
    }
    // With -t the recipients are in headers that were not all read (Postfix
    // would deliver to those past a block too long for the reader), or
    // Postfix's sendmail refuses the message for a header it cannot keep
    // whole, but only after the handlers would have run for it.
    if (from_headers && (!spool.headers_read || !spool.as_sendmail.kept_whole)) {
        if (spool.headers_read)
            log_hooks.log(LOG_ERR, msg::headerRecipientsTooLong);
        log_hooks.log(LOG_ERR, msg::headerRecipientsFailed);
        return kInternalFailure;
    }
    // Most hosts register no handler for these queues. A worker would only
    // find that out, at the price of a fork that costs more than the whole
    // hand-over to sendmail. The look is taken as popuser, so a database the
    // worker could not read is not read here either; when handlers.db cannot
    // tell, the workers run and report why.
    const int queues_in_use = look_as_popuser(mh_queues_with_handlers);
    const auto in_use = [queues_in_use](int queue) { return queues_in_use < 0 || (queues_in_use & (1 << queue)); };
    switch (read_handler_addresses(&handlers.argv, from_headers ? &spool.headers : nullptr, login,
                                   in_use(MH_QUEUE_BEFORE_SENDMAIL) || in_use(MH_QUEUE_BEFORE_REMOTE))) {
    case AddressReading::read:
        break;
    case AddressReading::bounced:
        write_audit_lines(handlers.argv, user_name.get(), &spool.headers);
        return send_message(spool.path(), sendmail.argv);
    case AddressReading::undecided:
        return kTemporaryFailure;
    case AddressReading::failed:
        log_hooks.log(LOG_ERR, msg::handlerArgsFailed);
        return kInternalFailure;
    }
    if (argv_length(handlers.argv) <= MH_ARGV_RECIPIENTS) {
        log_hooks.log(LOG_ERR, msg::handlerArgsFailed);
        return kInternalFailure;
    }

    write_audit_lines(handlers.argv, user_name.get(), &spool.headers);

    const auto run_queue = [&](int queue) {
        if (!in_use(queue))
            return 0;
        return run_queue_in_worker(&sendmail.argv, spool.path(), handlers.argv, queue);
    };
    int verdict = run_queue(MH_QUEUE_BEFORE_SENDMAIL);
    if (verdict == 0)
        verdict = run_queue(MH_QUEUE_BEFORE_REMOTE);
    if (verdict != 0)
        return verdict < 0 ? kInternalFailure : verdict;
    return send_message(spool.path(), sendmail.argv);
}

} // namespace

int main(int argc, char** argv)
{
    // A setuid program: no file of ours may become a standard stream.
    if (ensure_standard_fds() < 0)
        return kInternalFailure;
    open_log(true);
    if (runs_directly(argc, argv))
        run_directly(argv);
    return submit(argc, argv);
}
