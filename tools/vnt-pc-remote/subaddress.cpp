// Subaddress removal for recipients. The local part and the domain come from
// the SMTP client: they become parts of a path that is tested for a mailbox, so a name holding '/'
// or being "." or ".." is never looked up (it names no mailbox).
#include "subaddress.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "mailflow/address_tokens.h"
#include "mailflow/control_flag.h"
#include "mailflow/postfix_settings.h"
#include "daemon_setup.h"
#include "milter_messages.h"
#include "runtime/log.h"

namespace milter = vantor::milter;
namespace msg = vantor::milter::msg;

namespace {

constexpr size_t kDelimiterSize = 32;
char delimiter[kDelimiterSize];
std::once_flag delimiter_once;

// The delimiter as Postfix reads it ($name expanded), from the settings
// the addresses are read with.
void read_delimiter()
{
    delimiter[0] = '\0';
    if (!control_flag_exists(milter::subaddressFlag))
        return;
    const vantor::mailflow::PostfixRoutingSettings* settings =
        vantor::mailflow::processPostfixLookups().settings();
    if (!settings || settings->recipientDelimiter.size() >= sizeof delimiter) {
        log_hooks.log(LOG_ERR, msg::noDelimiter);
        return;
    }
    std::memcpy(delimiter, settings->recipientDelimiter.c_str(), settings->recipientDelimiter.size() + 1);
}

// A name that can be one component of a path below the mailbox root.
bool usable_component(const char* begin, size_t length)
{
    if (length == 0 || std::memchr(begin, '/', length))
        return false;
    return !(length == 1 && begin[0] == '.') && !(length == 2 && begin[0] == '.' && begin[1] == '.');
}

bool mailbox_exists(const char* root, const char* domain, const char* local, size_t local_length)
{
    if (!usable_component(domain, std::strlen(domain)) || !usable_component(local, local_length))
        return false;
    char path[PATH_MAX];
    const int length =
        std::snprintf(path, sizeof path, "%s/%s/%.*s/", root, domain, static_cast<int>(local_length), local);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path)
        return false;
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The closing quote of a quoted local part that a domain follows
// ("a b+tag"@example.org, as a canonical address writes a local part that
// needs quotes), or null.
char* closing_quote(char* address)
{
    if (address[0] != '"')
        return nullptr;
    const size_t close = vantor::mailflow::quotedStringEnd(address, 0);
    return close != std::string_view::npos && address[close + 1] == '@' ? address + close : nullptr;
}

} // namespace

void strip_subaddress_with(char* address, const char* delimiters, const char* mailnames_root)
{
    if (!delimiters[0])
        return;
    if (char* quote = closing_quote(address)) {
        // The tag is cut inside the quotes, which stay.
        char* local = address + 1;
        const size_t length = static_cast<size_t>(quote - local);
        const size_t tag = std::strcspn(local, delimiters);
        if (tag >= length || mailbox_exists(mailnames_root, quote + 2, local, length))
            return;
        std::memmove(local + tag, quote, std::strlen(quote) + 1);
        return;
    }
    char* mark = std::strpbrk(address, delimiters);
    if (!mark)
        return;
    char* at = std::strchr(mark, '@');
    if (!at) {
        log_hooks.log(LOG_ERR, msg::shortSubaddress, address);
        return;
    }
    if (mailbox_exists(mailnames_root, at + 1, address, static_cast<size_t>(at - address)))
        return;
    std::memmove(mark, at, std::strlen(at) + 1);
}

int strip_subaddress(char* address)
{
    std::call_once(delimiter_once, read_delimiter);
    strip_subaddress_with(address, delimiter, milter_options.mailnames_root);
    return 0;
}
