// The milter callbacks. libmilter calls them on one thread per connection;
// all state lives in the connection's milter_conn_t. The message is spooled
// only when before-queue or before-remote handlers are registered, and then
// replaced by whatever the handlers made of it.
#include "callbacks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailflow/address_tokens.h"
#include "mailflow/delivery_address.h"
#include "mailflow/mail_address.h"
#include "mailflow/mail_handler.h"
#include "mailflow/message_spool.h"
#include "mailflow/strbuf.h"
#include "mailflow/text_copy.h"
#include "answer_deadline.h"
#include "daemon_setup.h"
#include "milter_messages.h"
#include "poplock.h"
#include "runtime/heap_text.h"
#include "runtime/temp_file.h"
#include "runtime/unique_fd.h"
#include "runtime/log.h"

namespace milter = vantor::milter;
namespace msg = vantor::milter::msg;

namespace {

constexpr int kGoOn = -1;
constexpr size_t kMinChunk = 1024;
constexpr size_t kMaxChunk = 32768;

milter_conn_t* conn_of(SMFICTX* ctx)
{
    return static_cast<milter_conn_t*>(smfi_getpriv(ctx));
}

// Ends the message with result after its state is freed.
sfsistat abort_message(milter_conn_t* conn, sfsistat result = SMFIS_TEMPFAIL)
{
    if (conn)
        conn_reset_message(conn);
    log_hooks.log(LOG_ERR, msg::aborted, static_cast<void*>(conn));
    return result;
}

// Replaces *field with a copy of the macro's value when the macro is present.
bool copy_macro(SMFICTX* ctx, const char* name, char** field)
{
    const char* value = smfi_getsymval(ctx, const_cast<char*>(name));
    if (!value)
        return true;
    char* copy = strdup(value);
    if (!copy) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return false;
    }
    std::free(*field);
    *field = copy;
    return true;
}

// The message's reader of addresses, with Postfix's settings and tables.
vantor::mailflow::DeliveryAddresses& delivery_of(milter_conn_t* conn)
{
    if (!conn->delivery)
        conn->delivery.emplace(vantor::mailflow::processPostfixLookups());
    return *conn->delivery;
}

// What read makes of the address given (by the client or a handler), as a
// heap copy for the address list; null, logged, when memory ran out or
// Postfix could not tell where the address goes either.
template <typename Read>
char* address_copy(const char* given, Read read)
{
    try {
        const std::optional<std::string> address = read();
        if (!address) {
            log_hooks.log(LOG_ERR, msg::addressUndecided, escape_controls(given).c_str());
            return nullptr;
        }
        char* copy = strdup(address->c_str());
        if (!copy)
            log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return copy;
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(ENOMEM));
        return nullptr;
    }
}

// An envelope address as handlers know it: where Postfix delivers the mail
// (for the sender, where it bounces it). Postfix's own reading comes in the
// {mail_addr} and {rcpt_addr} macros, which it sends unless
// milter_mail_macros or milter_rcpt_macros leave them out; then the SMTP
// argument (Postfix's smtpd hands it on as the client wrote it) is read
// here as Postfix reads it. Handlers are selected by this form, so no other
// spelling of a mailbox passes its handlers by. The macros come before the
// cleanup server, which still turns a sender named MAILER-DAEMON into the
// null sender.
char* envelope_address(SMFICTX* ctx, milter_conn_t* conn, const char* macro, const char* argument, bool recipient)
{
    namespace mailflow = vantor::mailflow;
    return address_copy(argument, [&]() -> std::optional<std::string> {
        const std::optional<std::string> given = mailflow::smtpArgumentAddress(argument ? argument : "");
        if (const char* value = smfi_getsymval(ctx, const_cast<char*>(macro))) {
            if (recipient)
                return delivery_of(conn).recipientOfMacro(value, given.value_or(""));
            return delivery_of(conn).senderOfMacro(value, given.value_or(""));
        }
        if (!given)
            return std::nullopt;
        return recipient ? delivery_of(conn).recipient(*given) : delivery_of(conn).sender(*given);
    });
}

// The sender a CHMFROM action sets: the first address of the text, as
// Postfix takes it.
char* new_sender_address(milter_conn_t* conn, const char* text)
{
    return address_copy(text, [&] {
        const std::vector<std::string> listed = vantor::mailflow::listAddresses(text);
        return delivery_of(conn).sender(listed.empty() ? "" : listed[0]);
    });
}

const char* queue_id(SMFICTX* ctx)
{
    const char* id = smfi_getsymval(ctx, const_cast<char*>("i"));
    return id ? id : "NOQUEUE";
}

// Handlers run from here on for the answer to the callback that started at
// started: none starts once Postfix has stopped waiting for it.
void await_answer(milter_conn_t* conn, milter_wait wait, std::chrono::steady_clock::time_point started)
{
    conn->answer_wait = wait;
    conn->answer_due = answer_due(vantor::mailflow::processPostfixLookups().settings(), wait, started);
}

bool load_queue_handlers(milter_conn_t* conn, mh_handler_list_t* list, int queue)
{
    mh_handler_list_free(list);
    if (mh_get_handlers_list(list, conn->handler_argv, queue) < 0) {
        log_hooks.log(LOG_ERR, msg::listFailed, mh_queue_name(queue));
        return false;
    }
    return true;
}

// How much of the path the mkstemp report shows when the name exists: the
// length of the spool template that every spool path is made from, that is
// the whole name. The assertion ties the two should the template change.
constexpr int kExistingSpoolNameShown = 35;
static_assert(kExistingSpoolNameShown == sizeof milter::spoolTemplate - 1, "the report shows one whole spool name");

// TempFile adds the six characters that make a name new to this prefix.
constexpr std::string_view kSpoolRandom = "XXXXXX";
static_assert(std::string_view(milter::spoolTemplate).ends_with(kSpoolRandom));
constexpr std::string_view kSpoolPrefix(milter::spoolTemplate, sizeof milter::spoolTemplate - 1 - kSpoolRandom.size());

// A new spool file in *file (mkstemp, close-on-exec), removed when *file is
// reset or destroyed; false after the message, with *file empty.
bool make_spool_file(milter_conn_t* conn, std::optional<vantor::TempFile>* file)
{
    file->reset();
    try {
        file->emplace(vantor::TempFile::uniqueName, std::string(kSpoolPrefix));
    } catch (const std::bad_alloc&) {
        // libmilter's threads must not see an exception: no name, no file.
        log_hooks.log(LOG_WARNING, msg::noTempName, static_cast<void*>(conn));
        return false;
    }
    if ((*file)->isOpen())
        return true;
    const int error = errno;
    const std::string& path = (*file)->name();
    const int shown = error == EEXIST ? kExistingSpoolNameShown : static_cast<int>(path.size());
    log_hooks.log(LOG_INFO, msg::mkstempFailed, static_cast<void*>(conn), shown, path.c_str(), std::strerror(error));
    file->reset();
    return false;
}

// The before-data handlers on an empty file: kGoOn or the milter result.
int run_before_data(milter_conn_t* conn)
{
    std::optional<vantor::TempFile> file;
    if (!make_spool_file(conn, &file))
        return SMFIS_TEMPFAIL;
    file->close();
    return run_milter_queue(nullptr, &conn->before_data, conn, file->name().c_str());
}

// The spool file's stream while the message is received: null before DATA
// and once the message is complete.
FILE* spool_stream(milter_conn_t* conn)
{
    return conn && conn->spool ? conn->spool->stream() : nullptr;
}

// "%" doubled, as smfi_setreply takes the text as a format.
char* escape_percent(const char* text)
{
    size_t extra = 0;
    for (const char* c = text; *c; ++c)
        extra += *c == '%';
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + extra + 1));
    if (!copy)
        return nullptr;
    char* out = copy;
    for (const char* c = text; *c; ++c) {
        *out++ = *c;
        if (*c == '%')
            *out++ = '%';
    }
    *out = '\0';
    return copy;
}

bool action_chmfrom(SMFICTX* ctx, milter_conn_t* conn, const char* action)
{
    const char* colon = std::strchr(action, ':');
    if (!colon)
        return false;
    char* sender = strdup_trim(colon + 1);
    if (!sender)
        return false;
    const bool changed = smfi_chgfrom(ctx, sender, nullptr) == MI_SUCCESS;
    // The new sender's handlers are those of the address Postfix makes of
    // it: the first of the text read as an address list.
    char* read = changed ? new_sender_address(conn, sender) : nullptr;
    std::free(sender);
    if (!read || addrlist_replace_first(&conn->addresses, read) < 0) {
        std::free(read);
        return false;
    }
    return build_handler_argv(conn) == 0;
}

bool action_reply(SMFICTX* ctx, const char* action)
{
    char rcode[4] = "";
    char xcode[16] = "";
    const char* text = mh_parse_reply_codes(action, rcode, sizeof rcode, xcode, sizeof xcode);
    if (!text)
        return false;
    if (!rcode[0]) {
        log_hooks.log(LOG_ERR, msg::noReplyCode);
        return false;
    }
    vantor::HeapText escaped(escape_percent(text));
    if (!escaped)
        log_hooks.log(LOG_ERR, msg::replyNoMemory);
    if (smfi_setreply(ctx, rcode, xcode[0] ? xcode : nullptr, escaped ? escaped.get() : nullptr) != MI_SUCCESS) {
        log_hooks.log(LOG_ERR, msg::setreplyFailed);
        return false;
    }
    return true;
}

// The DATA actions of a queue's results, in run order; false when one failed.
// *chmfrom is set when a CHMFROM action rebuilt the handler vector.
bool apply_handler_actions(SMFICTX* ctx, milter_conn_t* conn, const mh_result_queue_t* results, int key, bool* chmfrom)
{
    for (const mh_result_node_t* node = results->first; node; node = node->next) {
        const char* data = node->result->data;
        if (!data)
            continue;
        if (key == MH_QUEUE_BEFORE_QUEUE && std::strncmp(data, "CHMFROM", 7) == 0) {
            if (!action_chmfrom(ctx, conn, data))
                return false;
            *chmfrom = true;
        } else if (std::strncmp(data, "REPLY", 5) == 0) {
            if (!action_reply(ctx, data))
                return false;
        }
    }
    return true;
}

// A queue with its result queue and actions: kGoOn or the milter result.
int run_queue_with_actions(SMFICTX* ctx, milter_conn_t* conn, const mh_handler_list_t* list, int key, bool* chmfrom)
{
    mh_result_queue_t results;
    mh_result_queue_init(&results);
    int result = run_milter_queue(&results, list, conn, conn->spool->name().c_str());
    if (!apply_handler_actions(ctx, conn, &results, key, chmfrom))
        result = SMFIS_TEMPFAIL;
    mh_result_queue_free(&results);
    return result;
}

sfsistat delete_original_headers(SMFICTX* ctx, milter_conn_t* conn)
{
    // The list holds the last received header first: deleting from the end
    // keeps the occurrence numbers of the others valid.
    for (const header_node_t* node = conn->headers.head; node; node = node->next) {
        if (smfi_chgheader(ctx, node->header.name, node->header.index, nullptr) != MI_SUCCESS)
            return SMFIS_TEMPFAIL;
    }
    header_list_free(&conn->headers);
    conn->header_count = 0;
    return SMFIS_CONTINUE;
}

// Opens the handlers' result. The spool folder is writable by popuser: the
// file must be the plain file that this process (or a handler run by it)
// made, not a link, a FIFO or some other file put in its place.
FILE* open_result(milter_conn_t* conn)
{
    vantor::UniqueFd fd(spool_open_read(conn->spool->name().c_str(), geteuid(), nullptr));
    FILE* file = fd.isOpen() ? fdopen(fd.get(), "r") : nullptr;
    if (file)
        fd.release();
    return file;
}

sfsistat replace_message(SMFICTX* ctx, milter_conn_t* conn)
{
    if (const sfsistat deleted = delete_original_headers(ctx, conn); deleted != SMFIS_CONTINUE)
        return deleted;
    FILE* file = open_result(conn);
    if (!file) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::reopenFailed, static_cast<void*>(conn), std::strerror(error), error);
        return SMFIS_TEMPFAIL;
    }
    header_list_t headers;
    header_list_init(&headers);
    sfsistat result = SMFIS_CONTINUE;
    const int count = get_message_headers(file, &headers);
    if (count < 0 || count > milter::headerLimit) {
        if (count > 0 || errno == EFBIG) {
            log_hooks.log(LOG_ERR, msg::handlerHeadersExceeded, static_cast<void*>(conn), milter::headerLimit);
            result = SMFIS_REJECT;
        } else {
            result = SMFIS_TEMPFAIL;
        }
    }
    // The list holds the headers in file order from its head.
    for (const header_node_t* node = headers.head; node && result == SMFIS_CONTINUE; node = node->next) {
        if (smfi_addheader(ctx, node->header.name, node->header.value) != MI_SUCCESS)
            result = SMFIS_TEMPFAIL;
    }
    header_list_free(&headers);
    if (result == SMFIS_CONTINUE) {
        size_t chunk = conn->body_size;
        chunk = chunk < kMinChunk ? kMinChunk : chunk > kMaxChunk ? kMaxChunk : chunk;
        vantor::HeapText buffer(static_cast<char*>(std::malloc(chunk)));
        if (!buffer)
            result = SMFIS_TEMPFAIL;
        // A result without a body replaces the received one all the same:
        // libmilter sends a zero-length replacement as it is, and Postfix then
        // queues no body at all.
        for (bool first = true; result == SMFIS_CONTINUE; first = false) {
            const size_t got = std::fread(buffer.get(), 1, chunk, file);
            if (std::ferror(file))
                result = SMFIS_TEMPFAIL;
            else if ((got > 0 || first) && smfi_replacebody(ctx, reinterpret_cast<unsigned char*>(buffer.get()),
                                                            static_cast<int>(got)) != MI_SUCCESS)
                result = SMFIS_TEMPFAIL;
            else if (got == 0)
                break;
        }
    }
    std::fclose(file);
    return result;
}

// Closes the spool file completely; a message cut short by a failed write
// must never reach the handlers, let alone the queue.
bool finish_spool(milter_conn_t* conn)
{
    vantor::TempFile& file = *conn->spool;
    FILE* spool = file.stream();
    const bool flushed = std::fflush(spool) == 0 && !std::ferror(spool);
    const int error = errno;
    const bool closed = file.close() == 0;
    if (!flushed || !closed) {
        log_hooks.log(LOG_ERR, msg::spoolCloseFailed, static_cast<void*>(conn), file.name().c_str(),
                      std::strerror(flushed ? errno : error));
        return false;
    }
    return true;
}

// ---- the callbacks ----

sfsistat mlfi_connect(SMFICTX* ctx, char* /*hostname*/, _SOCK_ADDR* hostaddr)
{
    milter_conn_t* conn = conn_new();
    if (!conn) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return abort_message(nullptr);
    }
    if (!hostaddr || !sockaddr_to_string(hostaddr, conn->client_address, sizeof conn->client_address)) {
        log_hooks.log(LOG_ERR, msg::badAddress, static_cast<void*>(conn));
        abort_message(conn);
        conn_free(conn);
        return SMFIS_TEMPFAIL;
    }
    if (smfi_setpriv(ctx, conn) != MI_SUCCESS) {
        abort_message(conn);
        conn_free(conn);
        return SMFIS_TEMPFAIL;
    }
    return SMFIS_CONTINUE;
}

sfsistat mlfi_helo(SMFICTX* ctx, char* helohost)
{
    milter_conn_t* conn = conn_of(ctx);
    if (!conn)
        return abort_message(conn);
    char* copy = strdup(helohost ? helohost : "");
    if (!copy)
        return abort_message(conn);
    std::free(conn->helo);
    conn->helo = copy;
    return SMFIS_CONTINUE;
}

sfsistat mlfi_envfrom(SMFICTX* ctx, char** argv)
{
    milter_conn_t* conn = conn_of(ctx);
    if (!conn)
        return abort_message(conn);
    // A message that ended without eom or abort leaves nothing behind.
    conn_reset_message(conn);
    if (!copy_macro(ctx, "_", &conn->client_macro) || !copy_macro(ctx, "{auth_authen}", &conn->authorized_user) ||
        !copy_macro(ctx, "{auth_author}", &conn->auth_author) || !copy_macro(ctx, "{auth_type}", &conn->auth_type))
        return abort_message(conn);
    if (milter_options.poplock && !conn->authorized_user && poplock_lookup(conn) < 0)
        return abort_message(conn);
    char* sender = envelope_address(ctx, conn, "{mail_addr}", argv ? argv[0] : nullptr, false);
    if (!sender || addrlist_append(&conn->addresses, sender) < 0) {
        std::free(sender);
        return abort_message(conn);
    }
    return SMFIS_CONTINUE;
}

sfsistat mlfi_envrcpt(SMFICTX* ctx, char** argv)
{
    milter_conn_t* conn = conn_of(ctx);
    if (!conn)
        return abort_message(conn);
    // A recipient the handlers would not be selected for must not be taken.
    if (conn->recipient_count >= MH_MAX_RECIPIENTS) {
        log_hooks.log(LOG_ERR, msg::tooManyRecipients, static_cast<void*>(conn));
        return abort_message(conn);
    }
    // After an abort the sender is gone: a recipient must not take its place.
    if (conn->addresses.length == 0)
        return abort_message(conn);
    char* recipient = envelope_address(ctx, conn, "{rcpt_addr}", argv ? argv[0] : nullptr, true);
    if (!recipient)
        return abort_message(conn);
    if (addrlist_append(&conn->addresses, recipient) < 0) {
        std::free(recipient);
        return abort_message(conn);
    }
    ++conn->recipient_count;
    return SMFIS_CONTINUE;
}

sfsistat mlfi_data(SMFICTX* ctx)
{
    const auto started = std::chrono::steady_clock::now();
    milter_conn_t* conn = conn_of(ctx);
    if (!conn || conn->addresses.length == 0 || build_handler_argv(conn) < 0)
        return abort_message(conn);
    char recipients[8192];
    join_strings(recipients, sizeof recipients, conn->handler_argv + MH_ARGV_RECIPIENTS, ">,<");
    log_hooks.log(LOG_INFO, msg::fromTo, queue_id(ctx), conn->handler_argv[MH_ARGV_SENDER], recipients);
    const char* id = smfi_getsymval(ctx, const_cast<char*>("i"));
    if (build_handler_env(conn, id) < 0)
        return abort_message(conn);

    // One look at which queues have handlers at all spares the three list
    // builds on hosts that register none; when handlers.db cannot tell, the
    // builds run and report why.
    const int in_use = mh_queues_with_handlers();
    const auto may_have = [in_use](int queue) { return in_use < 0 || (in_use & (1 << queue)); };

    if (may_have(MH_QUEUE_BEFORE_DATA)) {
        if (!load_queue_handlers(conn, &conn->before_data, MH_QUEUE_BEFORE_DATA))
            return abort_message(conn);
        if (conn->before_data.head) {
            await_answer(conn, milter_wait::command, started);
            const int result = run_before_data(conn);
            if (result != kGoOn)
                return abort_message(conn, result);
        }
    }
    if ((may_have(MH_QUEUE_BEFORE_QUEUE) && !load_queue_handlers(conn, &conn->before_queue, MH_QUEUE_BEFORE_QUEUE)) ||
        (may_have(MH_QUEUE_BEFORE_REMOTE) && !load_queue_handlers(conn, &conn->before_remote, MH_QUEUE_BEFORE_REMOTE)))
        return abort_message(conn);
    if (!conn->before_queue.head && !conn->before_remote.head) {
        conn_reset_message(conn);
        return SMFIS_ACCEPT;
    }

    if (check_spool_dir() != 0)
        return abort_message(conn);
    // From here the reset closes and removes the file, whichever way the
    // message ends.
    if (!make_spool_file(conn, &conn->spool))
        return abort_message(conn);
    if (!conn->spool->stream()) {
        log_hooks.log(LOG_INFO, msg::fdopenFailed, static_cast<void*>(conn), conn->spool->fd(),
                      conn->spool->name().c_str(), std::strerror(errno));
        return abort_message(conn);
    }
    return SMFIS_CONTINUE;
}

sfsistat mlfi_header(SMFICTX* ctx, char* name, char* value)
{
    milter_conn_t* conn = conn_of(ctx);
    FILE* spool = spool_stream(conn);
    if (!spool) {
        log_hooks.log(LOG_WARNING, msg::headerNoData, static_cast<void*>(conn));
        return abort_message(conn);
    }
    if (conn->header_count >= milter::headerLimit) {
        log_hooks.log(LOG_ERR, msg::headerLimitExceeded, static_cast<void*>(conn), milter::headerLimit);
        return abort_message(conn, SMFIS_REJECT);
    }
    if (std::fprintf(spool, "%s: %s%s", name, value, "\r\n") < 0)
        return abort_message(conn);
    if (!header_list_add(&conn->headers, name, value))
        return abort_message(conn, errno == EFBIG ? SMFIS_REJECT : SMFIS_TEMPFAIL);
    ++conn->header_count;
    return SMFIS_CONTINUE;
}

sfsistat mlfi_eoh(SMFICTX* ctx)
{
    milter_conn_t* conn = conn_of(ctx);
    FILE* spool = spool_stream(conn);
    if (!spool) {
        log_hooks.log(LOG_WARNING, msg::eohNoData, static_cast<void*>(conn));
        return abort_message(conn);
    }
    if (std::fputs("\r\n", spool) < 0)
        return abort_message(conn);
    return SMFIS_CONTINUE;
}

sfsistat mlfi_body(SMFICTX* ctx, unsigned char* chunk, size_t length)
{
    milter_conn_t* conn = conn_of(ctx);
    FILE* spool = spool_stream(conn);
    if (!spool) {
        log_hooks.log(LOG_WARNING, msg::bodyNoData, static_cast<void*>(conn));
        return abort_message(conn);
    }
    if (length > 0 && std::fwrite(chunk, 1, length, spool) != length)
        return abort_message(conn);
    conn->body_size += length;
    return SMFIS_CONTINUE;
}

sfsistat mlfi_eom(SMFICTX* ctx)
{
    const auto started = std::chrono::steady_clock::now();
    milter_conn_t* conn = conn_of(ctx);
    if (!spool_stream(conn)) {
        log_hooks.log(LOG_WARNING, msg::eomNoData, static_cast<void*>(conn));
        return abort_message(conn);
    }
    if (!finish_spool(conn))
        return abort_message(conn);
    if (conn->before_queue.head || conn->before_remote.head)
        await_answer(conn, milter_wait::content, started);

    int result = kGoOn;
    bool chmfrom = false;
    if (conn->before_queue.head) {
        result = run_queue_with_actions(ctx, conn, &conn->before_queue, MH_QUEUE_BEFORE_QUEUE, &chmfrom);
        // The before-remote handlers are those of the new sender.
        if (result == kGoOn && chmfrom && !load_queue_handlers(conn, &conn->before_remote, MH_QUEUE_BEFORE_REMOTE))
            result = SMFIS_TEMPFAIL;
    }
    if (result == kGoOn && conn->before_remote.head)
        result = run_queue_with_actions(ctx, conn, &conn->before_remote, MH_QUEUE_BEFORE_REMOTE, &chmfrom);
    if (result == kGoOn)
        result = replace_message(ctx, conn);
    conn_reset_message(conn);
    return result;
}

sfsistat mlfi_abort(SMFICTX* ctx)
{
    milter_conn_t* conn = conn_of(ctx);
    return abort_message(conn);
}

sfsistat mlfi_close(SMFICTX* ctx)
{
    conn_free(conn_of(ctx));
    smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

} // namespace

int run_milter_queue(mh_result_queue_t* results, const mh_handler_list_t* list, const milter_conn_t* conn,
                     const char* message_path)
{
    std::optional<mh_start_deadline> deadline;
    if (conn->answer_due)
        deadline.emplace(*conn->answer_due);
    mh_take_start_failures();
    const int result = mh_run_handler_list(results, list, conn->handler_argv,
                                           const_cast<const char* const*>(conn->handler_env), message_path);
    // A handler that never saw the message cannot have passed it.
    if (mh_take_start_failures() > 0) {
        log_hooks.log(LOG_ERR, msg::noStart, static_cast<const void*>(conn));
        return SMFIS_TEMPFAIL;
    }
    switch (result) {
    case MH_RESULT_CONTINUE:
        return kGoOn;
    case MH_RESULT_STOP:
        return SMFIS_DISCARD;
    case MH_RESULT_REJECT:
        return SMFIS_REJECT;
    case MH_RESULT_TEMPFAIL:
        if (conn->answer_due && std::chrono::steady_clock::now() >= *conn->answer_due)
            log_hooks.log(LOG_ERR, msg::answerNotAwaited, static_cast<const void*>(conn),
                          milter_wait_setting(conn->answer_wait));
        else
            log_hooks.log(LOG_ERR, msg::handlerCannotRun, static_cast<const void*>(conn));
        return SMFIS_TEMPFAIL;
    default:
        return SMFIS_TEMPFAIL;
    }
}

struct smfiDesc milter_description = {
    const_cast<char*>(milter::filterName),
    SMFI_VERSION,
    SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_CHGHDRS | SMFIF_CHGFROM,
    mlfi_connect,
    mlfi_helo,
    mlfi_envfrom,
    mlfi_envrcpt,
    mlfi_header,
    mlfi_eoh,
    mlfi_body,
    mlfi_eom,
    mlfi_abort,
    mlfi_close,
    nullptr, // unknown
    mlfi_data,
    nullptr, // negotiate
};
