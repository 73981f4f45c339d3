// Subaddress removal for recipients, and the reading of one main.cf
// parameter. The local part and the domain come from the SMTP client: they
// become parts of a path that is tested for a mailbox, so a name holding '/'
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

#include "mailflow/control_flag.h"
#include "milter_messages.h"
#include "runtime/log.h"
#include "milter_conn.h"

namespace milter = vantor::milter;
namespace msg = vantor::milter::msg;

namespace {

constexpr size_t kDelimiterSize = 32;
char delimiter[kDelimiterSize];
std::once_flag delimiter_once;

void read_delimiter()
{
    delimiter[0] = '\0';
    if (!control_flag_exists(milter::subaddressFlag))
        return;
    if (read_main_cf_param(milter::mainCfPath, "recipient_delimiter", delimiter, sizeof delimiter, "") != 0) {
        delimiter[0] = '\0';
        log_hooks.log(LOG_ERR, msg::noDelimiter);
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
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

} // namespace

int read_main_cf_param(const char* path, const char* name, char* buffer, size_t size, const char* default_value)
{
    FILE* file = std::fopen(path, "re");
    if (!file) {
        log_hooks.log(LOG_ERR, msg::mainCfOpen, path, std::strerror(errno));
        return 1;
    }
    const size_t name_length = std::strlen(name);
    bool found = false;
    int result = 0;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, file) >= 0) {
        const char* text = line;
        while (is_blank(*text))
            ++text;
        if (std::strncmp(text, name, name_length) != 0)
            continue;
        text += name_length;
        while (is_blank(*text))
            ++text;
        if (*text != '=')
            continue;
        ++text;
        while (is_blank(*text))
            ++text;
        size_t length = std::strlen(text);
        while (length > 0 && is_blank(text[length - 1]))
            --length;
        if (found)
            log_hooks.log(LOG_WARNING, msg::mainCfOverride, path, name);
        found = true;
        if (length >= size) {
            log_hooks.log(LOG_ERR, msg::mainCfTooLong, path, name);
            result = 1;
            continue;
        }
        std::memcpy(buffer, text, length);
        buffer[length] = '\0';
        result = 0;
    }
    std::free(line);
    std::fclose(file);
    if (!found && size > 0)
        std::snprintf(buffer, size, "%s", default_value);
    return result;
}

void strip_subaddress_with(char* address, const char* delimiters, const char* mailnames_root)
{
    if (!delimiters[0])
        return;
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
