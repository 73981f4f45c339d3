// The caller's identity and the envelope sender. A system user may only claim
// a From domain of its own subscription (asked of the outgoing database);
// otherwise it sends as itself at the domain whose directory holds its home.
#include "sender.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "mailflow/mail_address.h"
#include "outgoing_db.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/printf_alloc.h"
#include "runtime/vnt_conf.h"
#include "sendmail_messages.h"
#include "users.h"

namespace msg = vantor::sendmail::msg;

namespace {

// A domain component longer than this many characters is refused by sysuser_sender with two log
// lines; the length is counted up to the first '/', so exactly 64 still passes.
constexpr size_t kDomainMax = 64;

// The first header of that name (any case) with a value.
const char* header_value(const header_list_t* headers, const char* name)
{
    // The first match wins, but a header of that name whose value is null or empty is skipped, so
    // a later one with a value is used instead.
    for (const header_node_t* node = headers->head; node; node = node->next) {
        if (strcasecmp(node->header.name, name) == 0 && node->header.value && node->header.value[0])
            return node->header.value;
    }
    return nullptr;
}

} // namespace

// A negative popuser, as from a failed look-up, matches no uid; popuser is tested before www-data,
// so a uid equal to both counts as the mail service.
Caller classify_caller(uid_t uid, long popuser)
{
    if (popuser >= 0 && static_cast<long>(uid) == popuser)
        return Caller::mail_service;
    return is_www_data(uid) ? Caller::web_server : Caller::system_user;
}

void set_caller_environment(uid_t uid, long popuser)
{
    // Cleared first so that only the one variable chosen below is left set, whatever the caller's
    // environment held.
    for (const char* name : {"KVX_SENDER_VHOST_ID", "KVX_SENDER_USER_ID", "KVX_OVERRIDE_SENDER"})
        unsetenv(name);
    const Caller caller = classify_caller(uid, popuser);
    const char* override_sender = getenv("KV_SENDER_EMAIL");
    // popuser without a non-empty KV_SENDER_EMAIL is not overridden: it falls through to the last
    // branch and gets KVX_SENDER_USER_ID like a system user.
    if (caller == Caller::mail_service && override_sender && override_sender[0]) {
        setenv("KVX_OVERRIDE_SENDER", override_sender, 1);
    } else if (caller == Caller::web_server) {
        const char* vhost = getenv("KV_VHOST_ID");
        setenv("KVX_SENDER_VHOST_ID", vhost ? vhost : "", 1);
    } else {
        char number[24];
        std::snprintf(number, sizeof number, "%d", static_cast<int>(uid));
        setenv("KVX_SENDER_USER_ID", number, 1);
    }
    setenv("KVX_INSIDE_SENDMAIL", "1", 1);
    unsetenv("KV_VHOST_ID");
}

char* sysuser_sender(const char* user_name, const char* vhosts_dir)
{
    errno = 0;
    const passwd* user = getpwnam(user_name);
    if (!user) {
        log_hooks.log(LOG_ERR, msg::noPasswdRecord, user_name);
        log_hooks.log(LOG_ERR, msg::noSysuserDomain);
        return nullptr;
    }
    const char* home = user->pw_dir;
    const size_t prefix = std::strlen(vhosts_dir);
    // The home must extend past vhosts_dir with a '/' right after it: with vhosts_dir
    // "/var/www/vhosts", "/var/www/vhosts/example.com/site" gives "example.com", while
    // "/var/www/vhostsX/a" is refused without a log line.
    if (std::strlen(home) <= prefix || std::strncmp(home, vhosts_dir, prefix) != 0 || home[prefix] != '/')
        return nullptr;
    const char* domain = home + prefix + 1;
    const size_t length = std::strcspn(domain, "/");
    if (length > kDomainMax) {
        log_hooks.log(LOG_ERR, msg::domainTooLong);
        log_hooks.log(LOG_ERR, msg::noSysuserDomain);
        return nullptr;
    }
    // A home such as "/var/www/vhosts//x" yields an empty component and gives null without a log
    // line.
    if (length == 0)
        return nullptr;
    return printf_alloc("%s@%.*s", user_name, static_cast<int>(length), domain);
}

char* settle_sender(const header_list_t* headers, Caller caller, const char* user_name)
{
    vantor::HeapText from;
    if (const char* value = header_value(headers, "from")) {
        const size_t size = std::strlen(value) + 1;
        // An address extracted from the value cannot need more than the value's own length plus
        // the terminator; if it comes out empty, from stays unset.
        vantor::HeapText buffer(static_cast<char*>(std::malloc(size)));
        if (!buffer)
            log_hooks.log(LOG_ERR, msg::fromNoMemory);
        else if (extract_header_address(value, buffer.get(), size) && buffer.get()[0])
            from = std::move(buffer);
    }
    // popuser and www-data get the From address, or null, with no database check.
    if (caller != Caller::system_user)
        return from.release();

    if (from) {
        // The domain is whatever follows the last '@'; a From without any '@' goes straight to the
        // home-directory fallback.
        if (const char* at = std::strrchr(from.get(), '@')) {
            // 2 keeps the From address; 1 falls back without a log line; 0 (the database could not
            // be asked) logs a warning and then falls back too.
            const int allowed = outgoing_domain_allowed(user_name, at + 1);
            if (allowed == 2)
                return from.release();
            if (allowed == 0)
                log_hooks.log(LOG_WARNING, msg::outgoingRequestFailed);
        }
    }
    if (!user_name) {
        log_hooks.log(LOG_ERR, msg::noSysuserName);
        return nullptr;
    }
    return sysuser_sender(user_name, vnt_conf_get(HTTPD_VHOSTS_D));
}
