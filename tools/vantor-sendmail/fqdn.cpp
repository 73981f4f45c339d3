// detect_fqdn: gethostname, then the canonical name the resolver gives for
// it; a name without a dot is refused, it would not make a mail domain.
#include "fqdn.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"
#include "sendmail_messages.h"

namespace msg = vantor::sendmail::msg;

namespace {

// Returns 0 with the canonical name in buffer, or -1 after logging why; size counts the
// terminating NUL.
int find_fqdn(char* buffer, size_t size)
{
    // Zeroed, with one byte kept from gethostname, so host stays NUL-terminated even if the name
    // was cut short.
    char host[65] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        log_hooks.log(LOG_ERR, msg::hostnameFailed, std::strerror(errno));
        return -1;
    }
    addrinfo hints = {};
    // AI_CANONNAME makes the resolver fill ai_canonname of the first result.
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host, nullptr, &hints, &found); error != 0) {
        log_hooks.log(LOG_ERR, msg::resolveFailed, gai_strerror(error));
        return -1;
    }
    if (!found) {
        log_hooks.log(LOG_ERR, msg::resolveEmpty);
        return -1;
    }
    const char* name = found->ai_canonname;
    int result = -1;
    // A name such as "web1" is refused; "web1.example.org" passes.
    if (!name || !std::strchr(name, '.'))
        log_hooks.log(LOG_ERR, msg::canonnameNotFqdn);
    else if (std::strlen(name) > size - 1)
        log_hooks.log(LOG_ERR, msg::hostnameTooLong);
    else {
        // The length check above guarantees the name and its NUL fit, e.g. 255 characters when
        // size is 256.
        std::strcpy(buffer, name);
        result = 0;
    }
    // name points into found, so it must be copied before this free.
    freeaddrinfo(found);
    return result;
}

} // namespace

int detect_fqdn(char* buffer, size_t size)
{
    if (find_fqdn(buffer, size) == 0)
        return 0;
    // Added after the specific error find_fqdn already logged.
    log_hooks.log(LOG_ERR, msg::fqdnHelp);
    return -1;
}
