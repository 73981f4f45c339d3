// Connection and message state of the milter, and the handlers' argument
// vector and environment built from it. Allocation failures are logged and
// returned; nothing here ends the process.
#include "milter_conn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "daemon_setup.h"
#include "milter_messages.h"
#include "runtime/log.h"

namespace msg = vantor::milter::msg;
namespace milter = vantor::milter;

namespace {

constexpr size_t kEnvEntrySize = 512;
constexpr size_t kEnvEntries = 6;

// A copy of an environment entry formatted into a 512-byte buffer; null with
// *too_long set when it does not fit.
char* env_entry(bool* too_long, const char* format, const char* name, const char* value)
{
    char buffer[kEnvEntrySize];
    const int length = std::snprintf(buffer, sizeof buffer, format, name, value);
    *too_long = length < 0 || static_cast<size_t>(length) >= sizeof buffer;
    if (*too_long)
        return nullptr;
    return strdup(buffer);
}

} // namespace

milter_conn_t* conn_new()
{
    auto* conn = new (std::nothrow) milter_conn_t{};
    if (!conn)
        return nullptr;
    mh_handler_list_init(&conn->before_data);
    mh_handler_list_init(&conn->before_queue);
    mh_handler_list_init(&conn->before_remote);
    header_list_init(&conn->headers);
    addrlist_init(&conn->addresses);
    return conn;
}

void conn_free(milter_conn_t* conn)
{
    if (!conn)
        return;
    conn_reset_message(conn);
    std::free(conn->helo);
    std::free(conn->client_macro);
    std::free(conn->authorized_user);
    std::free(conn->auth_author);
    std::free(conn->auth_type);
    delete conn;
}

void conn_reset_message(milter_conn_t* conn)
{
    std::free(conn->handler_argv);
    conn->handler_argv = nullptr;
    free_handler_env(conn->handler_env);
    conn->handler_env = nullptr;
    conn->body_size = 0;
    conn->recipient_count = 0;
    conn->header_count = 0;
    addrlist_free(&conn->addresses);
    header_list_free(&conn->headers);
    mh_handler_list_free(&conn->before_data);
    mh_handler_list_free(&conn->before_queue);
    mh_handler_list_free(&conn->before_remote);
    // Closes the file if it is still being written, and removes it.
    conn->spool.reset();
    conn->delivery.reset();
    conn->answer_due.reset();
}

int build_handler_argv(milter_conn_t* conn)
{
    // The address list holds the sender and the recipients; one more entry
    // for the null.
    const char** argv = addrlist_to_argv(&conn->addresses, MH_ARGV_SENDER + conn->addresses.length + 1, MH_ARGV_SENDER);
    if (!argv)
        return -1;
    std::free(conn->handler_argv);
    conn->handler_argv = argv;
    return 0;
}

void free_handler_env(char** env)
{
    if (!env)
        return;
    for (char** entry = env; *entry; ++entry)
        std::free(*entry);
    std::free(env);
}

int build_handler_env(milter_conn_t* conn, const char* queue_id)
{
    auto* env = static_cast<char**>(std::calloc(kEnvEntries + 1, sizeof(char*)));
    if (!env) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return -1;
    }
    size_t used = 0;
    bool too_long = false;
    // Adds one entry; false when a copy failed (a value too long for its
    // buffer is left out after its message).
    const auto add = [&](const char* format, const char* name, const char* value, const char* too_small) {
        char* entry = env_entry(&too_long, format, name, value);
        if (entry) {
            env[used++] = entry;
            return true;
        }
        if (too_long) {
            log_hooks.log(LOG_ERR, "%s", too_small);
            return true;
        }
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return false;
    };
    const bool v6 = std::strchr(conn->client_address, ':') != nullptr;
    bool built = add(v6 ? "%sIPv6:%s" : "%s%s", "TCPREMOTEIP=", conn->client_address,
                     v6 ? msg::envTooSmallV6 : msg::envTooSmallV4);
    if (built && conn->helo)
        built = add("%s%s", "SMTPHELOHOST=", conn->helo, msg::envTooSmall);
    if (built && conn->authorized_user)
        built = add("%s%s", "SMTP_AUTHORIZED=", conn->authorized_user, msg::envTooSmall);
    if (built && milter_options.shortnames)
        built = add("%s%s", "SHORTNAMES=", "1", msg::envTooSmall);
    const char* level = std::getenv(milter::logLevelVariable);
    if (built && level && *level)
        built = add("%s=%s", milter::logLevelVariable, level, msg::envTooSmall);
    if (built && queue_id && *queue_id)
        built = add("%s=%s", milter::traceIdVariable, queue_id, msg::envTooSmall);
    if (!built) {
        free_handler_env(env);
        return -1;
    }
    free_handler_env(conn->handler_env);
    conn->handler_env = env;
    return 0;
}
