// Recipients come from the SMTP envelope or a local sender's command line, so
// their local parts and domains are outside text: one that is empty, holds
// '/' or is "." or ".." would lead out of its place in the mailbox tree and
// never becomes a path component. postalias's error output is logged, never
// passed on: our standard error carries the handler's answer.
#include "maildir_resolve.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "brenquill_messages.h"
#include "mailflow/mail_address.h"
#include "mailflow/maildir_path.h"
#include "postfix-server/proc-exec/proc_exec.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/text_trim.h"

namespace bq = vantor::brenquill;
namespace msg = vantor::brenquill::msg;

namespace {

bool usable_component(const char* name)
{
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

vantor::HeapText copy_or_die(const char* text)
{
    char* copy = strdup(text);
    if (copy == nullptr)
        fatal_errno(msg::outOfMemory);
    return vantor::HeapText(copy);
}

// The map's value for key with trailing white space removed; null when
// postalias finds nothing or fails.
vantor::HeapText lookup(const char* key, const char* map)
{
    char* out = nullptr;
    char* err = nullptr;
    // key is an argument of -q, so a key that starts with '-' is still a key.
    const int status = fork_execl_getouterr(&out, &err, bq::postaliasPath, bq::postaliasPath, "-q", key, map,
                                            static_cast<char*>(nullptr));
    vantor::HeapText value(out);
    vantor::HeapText errors(err);
    if (errors && *rtrim_space(errors.get()) != '\0')
        log_hooks.log(LOG_WARNING, msg::lookupFailed, key, map, errors.get());
    if (status != 0 || !value)
        return nullptr;
    rtrim_space(value.get());
    return value;
}

// The Maildir of mailname@domain: false when either cannot be a folder name.
bool maildir_of(char* address, char* buffer, size_t size, const char* failure)
{
    char* local = nullptr;
    char* domain = nullptr;
    split_address(address, &local, &domain);
    if (!usable_component(local) || !usable_component(domain))
        return false;
    if (get_maildir_path(buffer, size, local, domain) != 0) {
        errno = ENAMETOOLONG;
        fatal_errno(failure);
    }
    return true;
}

} // namespace

void fatal_errno(const char* text)
{
    const int error = errno;
    log_hooks.log(LOG_ERR, msg::fatalFormat, text, strerror(error), error);
    exit(bq::exitFailure);
}

char* resolve_local_alias(const char* text)
{
    if (std::strchr(text, '@') != nullptr) {
        char* copy = strdup(text);
        if (copy == nullptr)
            log_hooks.log(LOG_ERR, msg::systemError, strerror(errno));
        return copy;
    }
    vantor::HeapText name = copy_or_die(text);
    for (int lookups = 0; lookups < bq::maxAliasLookups; ++lookups) {
        vantor::HeapText value = lookup(name.get(), bq::aliasesMap);
        if (!value || *value == '\0')
            return nullptr;
        if (std::strchr(value.get(), '@') != nullptr)
            return value.release();
        name = std::move(value);
    }
    log_hooks.log(LOG_WARNING, msg::aliasLoop, text, bq::maxAliasLookups);
    return nullptr;
}

char* resolve_virtual_address(const char* address)
{
    vantor::HeapText local(resolve_local_alias(address));
    if (!local)
        return nullptr;
    vantor::HeapText real = lookup(local.get(), bq::virtualMap);
    if (real && *real != '\0')
        return real.release();
    return local.release();
}

bool resolve_maildir(const char* recipient, char* buffer, size_t size)
{
    vantor::HeapText own = copy_or_die(recipient);
    if (std::strchr(own.get(), '@') == nullptr)
        return false;
    if (maildir_of(own.get(), buffer, size, msg::assembleFailed)) {
        struct stat st;
        if (stat(buffer, &st) == 0) {
            if (S_ISDIR(st.st_mode))
                return true;
        } else if (errno != ENOENT) {
            log_hooks.log(LOG_WARNING, msg::statFailed, buffer, strerror(errno), errno);
        }
    } else {
        // Not a mailbox of ours by its own name; the maps may still know it.
        log_hooks.log(LOG_WARNING, msg::unsafeAddress, recipient);
    }

    vantor::HeapText real(resolve_virtual_address(recipient));
    if (!real || std::strcmp(real.get(), recipient) == 0 || std::strchr(real.get(), '@') == nullptr)
        return false;
    if (!maildir_of(real.get(), buffer, size, msg::assembleRealFailed))
        return false;
    struct stat st;
    if (stat(buffer, &st) != 0) {
        if (errno == ENOTDIR || errno == ENOENT)
            return false;
        fatal_errno(msg::statRealFailed);
    }
    return true;
}
