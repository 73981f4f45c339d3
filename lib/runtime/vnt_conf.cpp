// Reader of /etc/vnt/vnt.conf: loaded once per process on the first lookup
// that needs it, never freed or reloaded. Its problems are logged at LOG_CONF
// (user.warning), which the console hook never shows, so a broken file only
// means the compile-time defaults apply.
#include "runtime/vnt_conf.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/errno_keeper.h"
#include "runtime/log.h"

namespace {

// Facility user with priority warning: syslog keeps it apart from the mail
// log, and the console's threshold (at most 7) never reaches it.
constexpr int LOG_CONF = LOG_USER | LOG_WARNING;
// Size of the first entry table, and the step that growth falls back to when doubling would
// overflow. Doubling from it gives 20, 40, 80 and so on.
constexpr size_t FIRST_CAPACITY = 20;

struct known_var {
    const char* name;
    const char* fallback;
};

// Indexed by vnt_conf_var, so each row must stand at its enum value's position. The static_assert
// below checks only the row count, not the order.
constexpr known_var known_vars[] = {
    {"_MIN_POSSIBLE_VNT_CONF_VAR_NAME", "_MIN_POSSIBLE_VNT_CONF_VAR_VALUE"},
    {"VANTOR_MAILNAMES_D", "/var/qmail/mailnames"},
    {"RBLSMTPD", "/usr/sbin/rblsmtpd"},
    {"CLIENT_PHP_BIN", "/opt/vnt/bin/php-cli"},
    {"LIB_CRYPTO_PATH", "/lib/libcrypto.so"},
    {"LIB_SSL_PATH", "/lib/libssl.so"},
    {"AWSTATS_DOC_D", "/usr/share/awstats"},
    {"AWSTATS_TOOLS_D", "/usr/share/awstats/tools"},
    {"AWSTATS_BIN_D", "/usr/lib/cgi-bin"},
    {"AWSTATS_ETC_D", "/etc/awstats"},
    {"MAILMAN_VAR_D", "/var/lib/mailman"},
    {"MAILMAN_ROOT_D", "/usr/lib/mailman"},
    {"PGSQL_DATA_D", "/var/lib/postgresql/12/main"},
    {"PGSQL_BIN_D", "/usr/lib/postgresql/12/bin"},
    {"MYSQL_BIN_D", "/usr/bin"},
    {"MYSQL_VAR_D", "/var/lib/mysql"},
    {"WEB_STAT", "/usr/bin/webalizer"},
    {"DUMP_D", "/var/lib/vnt/dumps"},
    {"DUMP_TMP_D", "/tmp"},
    {"NAMED_RUN_ROOT_D", "/var/named/run-root"},
    {"HTTPD_BIN", "/usr/sbin/apache2"},
    {"HTTPD_SERVICE", "apache2"},
    {"HTTPD_LOG_D", "/var/log/apache2"},
    {"HTTPD_INCLUDE_D", "/etc/apache2/conf-enabled"},
    {"HTTPD_CONF_D", "/etc/apache2"},
    {"HTTPD_VHOSTS_D", "/var/www/vhosts"},
    {"MYSQL_SOCKET", "/var/run/mysqld/mysqld.sock"},
    {"SA_MAX_MAIL_SIZE", "256000"},
    {"SNI_SUPPORT", "true"},
    {"PRODUCT_ROOT_D", "/opt/vnt"},
    {"_MAX_POSSIBLE_VNT_CONF_VAR_NAME", "_MAX_POSSIBLE_VNT_CONF_VAR_VALUE"},
};
constexpr int known_count = sizeof known_vars / sizeof known_vars[0];
static_assert(known_count == _MAX_POSSIBLE_VNT_CONF_VAR_NAME + 1);

// Null until a load succeeds, and never freed after that. A failed load leaves it null, so the
// next lookup tries to read the file again.
vnt_conf_t* loaded_conf;
// A null slot means the file's value has not been found yet. Such a slot is searched again on each
// call, so a variable the file lacks costs a search every time.
const char* cached_values[known_count];

// Accepts 0 through _MAX_POSSIBLE_VNT_CONF_VAR_NAME inclusive, both sentinel rows among them.
bool known_index(vnt_conf_var index)
{
    return index >= 0 && index < known_count;
}

bool is_name_char(char c)
{
    // The cast to unsigned char keeps a byte above 0x7F from reaching isalnum as a negative value.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c));
}

// Stores the definition on one line, or logs why it is skipped. -1 only when
// the table cannot take it.
int parse_line(char* line, vnt_conf_t* conf)
{
    char* name = line;
    while (is_space(*name))
        ++name;
    if (*name == '\0' || *name == '#')
        return 0;
    char* p = name;
    while (is_name_char(*p))
        ++p;
    // The name must be followed by blank space. "A=B" fails here, and so does a line that starts
    // with "=" (an empty name). A last line holding only a name and no line feed also fails,
    // because *p is then '\0'.
    if (!is_space(*p)) {
        // Cuts the line feed only so that the logged line ends cleanly.
        name[std::strcspn(name, "\n")] = '\0';
        log_hooks.log(LOG_CONF, "Invalid variable definition %s\nExpected a space after variable name\n", name);
        return 0;
    }
    *p++ = '\0';
    while (is_space(*p))
        ++p;
    char* value = p;
    // A '#' anywhere after the name ends the value, so a value can never contain '#'. Example:
    // "HTTPD_BIN  /usr/sbin/apache2  # x\n" gives the value "/usr/sbin/apache2", because the
    // trailing blanks and line feed are trimmed below.
    value[std::strcspn(value, "#")] = '\0';
    size_t n = std::strlen(value);
    while (n > 0 && is_space(value[n - 1]))
        --n;
    value[n] = '\0';
    // A definition with no value is skipped, and reading goes on with the next line.
    if (n == 0) {
        log_hooks.log(LOG_CONF, "Invalid variable definition %s\nExpected a value", name);
        return 0;
    }
    // vnt_conf_set fails only for want of memory, and that failure ends the whole parse.
    return vnt_conf_set(name, value, conf);
}

} // namespace

const char* vnt_conf_get(vnt_conf_var index)
{
    if (!known_index(index))
        return nullptr;
    const char* value = vnt_conf_get_cached(index);
    return value ? value : known_vars[index].fallback;
}

const char* vnt_conf_get_by_name(const char* name)
{
    // The upper sentinel is not a variable, only the end of the table.
    for (int i = 0; name && i < _MAX_POSSIBLE_VNT_CONF_VAR_NAME; ++i) {
        if (std::strcmp(name, known_vars[i].name) == 0)
            return vnt_conf_get(static_cast<vnt_conf_var>(i));
    }
    // Reached for a null name and for any name not in the table.
    log_hooks.log(LOG_ERR, "variable '%s' was found neither in %s, nor in compile-time defaults",
                  name ? name : "(null)", VNT_CONF_PATH);
    return nullptr;
}

const char* vnt_conf_get_cached(vnt_conf_var index)
{
    if (!known_index(index))
        return nullptr;
    if (!cached_values[index])
        cached_values[index] = vnt_conf_lookup(known_vars[index].name);
    return cached_values[index];
}

const char* vnt_conf_lookup(const char* name)
{
    if (vnt_conf_load() != 0)
        return nullptr;
    return vnt_conf_find(name, loaded_conf);
}

int vnt_conf_load()
{
    if (loaded_conf)
        return 0;
    // Zeroed, so entries is null and the first reserve makes the first allocation.
    auto* conf = static_cast<vnt_conf_t*>(std::calloc(1, sizeof(vnt_conf_t)));
    if (!conf) {
        log_hooks.log(LOG_ERR, "Not enough memory to allocate Vantor runtime configuration structure");
        return -1;
    }
    if (vnt_conf_parse(VNT_CONF_PATH, conf) != 0) {
        vantor::ErrnoKeeper keep;
        vnt_conf_free(conf);
        return -1;
    }
    loaded_conf = conf;
    return 0;
}

int vnt_conf_parse(const char* path, vnt_conf_t* conf)
{
    // Reserving up front means an empty file still leaves an allocated, sorted, empty table.
    if (vnt_conf_reserve(conf) != 0)
        return -1;
    // The "e" mode, a glibc extension, opens the file with close-on-exec.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path, "re"), &std::fclose);
    if (!file) {
        const vantor::ErrnoKeeper keep;
        log_hooks.log(LOG_CONF, "unable to open configuration file %s: %s\n", path, std::strerror(keep.saved()));
        return -1;
    }
    char* line = nullptr;
    size_t capacity = 0;
    // Frees getline's buffer on every return. It holds a reference, so it frees the buffer as
    // getline last reallocated it.
    struct LineBuffer {
        char*& text;
        ~LineBuffer() { std::free(text); }
    } buffer{line};
    for (;;) {
        // getline leaves errno as it was at end of file, so errno is cleared first to tell end of
        // file from a failure.
        errno = 0;
        if (getline(&line, &capacity, file.get()) < 0) {
            if (errno == EINTR) {
                // The interrupted read set the stream's error flag. Clearing it lets the next
                // getline go on, and stops the ferror test below from taking the interruption for
                // a failure.
                std::clearerr(file.get());
                continue;
            }
            if (std::ferror(file.get()) || errno == ENOMEM) {
                const vantor::ErrnoKeeper keep;
                log_hooks.log(LOG_CONF, "Unable to read configuration file: %s", std::strerror(keep.saved()));
                return -1;
            }
            break;
        }
        if (parse_line(line, conf) != 0)
            return -1;
    }
    // Sorting once, after the last set, lets vnt_conf_find use bsearch.
    vnt_conf_sort(conf);
    return 0;
}

int vnt_conf_set(const char* name, const char* value, vnt_conf_t* conf)
{
    // Reserving before the copies leaves room for an append. A name that turns out to be a
    // duplicate still makes the table grow when it is full.
    if (vnt_conf_reserve(conf) != 0)
        return -1;
    char* name_copy = strdup(name);
    char* value_copy = strdup(value);
    if (!name_copy || !value_copy) {
        std::free(name_copy);
        std::free(value_copy);
        log_hooks.log(LOG_CONF, "Unable to form configuration: %s", std::strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < conf->count; ++i) {
        vnt_conf_entry& entry = conf->entries[i];
        // A name that is already present has its value replaced, so the last definition in the
        // file wins.
        if (std::strcmp(entry.name, name) == 0) {
            std::free(entry.value);
            std::free(name_copy);
            entry.value = value_copy;
            return 0;
        }
    }
    conf->entries[conf->count++] = {name_copy, value_copy};
    // An append can break the order, so lookups fall back to a linear scan until vnt_conf_sort
    // runs again.
    conf->sorted = 0;
    return 0;
}

const char* vnt_conf_find(const char* name, const vnt_conf_t* conf)
{
    if (!name || !conf || !conf->entries)
        return nullptr;
    if (!conf->sorted) {
        for (size_t i = 0; i < conf->count; ++i) {
            if (std::strcmp(conf->entries[i].name, name) == 0)
                return conf->entries[i].value;
        }
        return nullptr;
    }
    // The key needs only a name, because vnt_conf_compare looks at nothing else.
    vnt_conf_entry key{const_cast<char*>(name), nullptr};
    const auto* found = static_cast<const vnt_conf_entry*>(
        std::bsearch(&key, conf->entries, conf->count, sizeof(vnt_conf_entry), vnt_conf_compare));
    return found ? found->value : nullptr;
}

void vnt_conf_sort(vnt_conf_t* conf)
{
    if (conf->entries)
        std::qsort(conf->entries, conf->count, sizeof(vnt_conf_entry), vnt_conf_compare);
    conf->sorted = 1;
}

int vnt_conf_reserve(vnt_conf_t* conf)
{
    if (!conf->entries) {
        conf->entries = static_cast<vnt_conf_entry*>(std::calloc(FIRST_CAPACITY, sizeof(vnt_conf_entry)));
        if (!conf->entries) {
            errno = ENOMEM;
            return -1;
        }
        conf->capacity = FIRST_CAPACITY;
        conf->count = 0;
        // An empty table counts as sorted.
        conf->sorted = 1;
        return 0;
    }
    if (conf->count < conf->capacity)
        return 0;
    // Doubles the capacity, giving 0 when doubling would overflow. Example: capacity 20 with count
    // 20 becomes 40.
    size_t capacity = conf->capacity <= SIZE_MAX / 2 ? conf->capacity * 2 : 0;
    // When doubling gave 0 or no room, the table grows by FIRST_CAPACITY instead; 0 again means
    // the size cannot be represented.
    if (capacity <= conf->count)
        capacity = conf->count <= SIZE_MAX - FIRST_CAPACITY ? conf->count + FIRST_CAPACITY : 0;
    auto* grown = capacity != 0 && capacity <= SIZE_MAX / sizeof(vnt_conf_entry)
                      ? static_cast<vnt_conf_entry*>(std::realloc(conf->entries, capacity * sizeof(vnt_conf_entry)))
                      : nullptr;
    if (!grown) {
        log_hooks.log(LOG_CONF, "Unable to read configuration: %s", std::strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    // Zeroes the new slots, for example 20 through 39 after growing from 20 to 40, so unused
    // entries hold null pointers.
    std::memset(grown + conf->capacity, 0, (capacity - conf->capacity) * sizeof(vnt_conf_entry));
    conf->entries = grown;
    conf->capacity = capacity;
    return 0;
}

void vnt_conf_free(vnt_conf_t* conf)
{
    if (!conf)
        return;
    // Only the first count entries own strings; the slots after them were zeroed and are never
    // freed one by one.
    for (size_t i = 0; i < conf->count; ++i) {
        std::free(conf->entries[i].name);
        std::free(conf->entries[i].value);
    }
    std::free(conf->entries);
    std::free(conf);
}

int vnt_conf_compare(const void* a, const void* b)
{
    // Orders entries by name alone, and is used both for qsort in vnt_conf_sort and for bsearch in
    // vnt_conf_find.
    return std::strcmp(static_cast<const vnt_conf_entry*>(a)->name, static_cast<const vnt_conf_entry*>(b)->name);
}
