// The mail-data queries over the panel database. Every value reaches the
// SQL text escaped on the connection in use and inside single quotes; the
// texts grow as needed, so a long name is never cut out of its query. A
// call given no connection opens one for itself (one, not one per value)
// and closes it however the call ends. Failed list queries leave their
// output untouched, are logged and counted; the quota functions report and
// return 0.
#include "postfix-server/mysql-mail/mysql_mail_data.h"

#include <mysql.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "mail/maildir_quota.h"
#include "postfix-server/panel-db/panel_db.h"
#include "postfix-server/panel-db/panel_db_call.h"
#include "runtime/heap_text.h"
#include "runtime/idn.h"
#include "runtime/log.h"
#include "runtime/strarray.h"

namespace {

using panel_db_call::CallConnection;
using panel_db_call::ResultPtr;

namespace msg = mysql_mail_msg;

unsigned long failed_queries = 0;

struct Presets {
    char* domain = nullptr;
    char** mailboxes = nullptr;
    char** mail_aliases = nullptr;
    char** dom_aliases = nullptr;
    char** maillists = nullptr;

    bool any() const
    {
        return domain != nullptr || mailboxes != nullptr || mail_aliases != nullptr || dom_aliases != nullptr ||
               maillists != nullptr;
    }
};
Presets presets;

using vantor::HeapText;

int failed()
{
    ++failed_queries;
    return -1;
}

bool contains(char** list, const char* text)
{
    for (char** item = list; item != nullptr && *item != nullptr; ++item)
        if (text != nullptr && std::strcmp(*item, text) == 0)
            return true;
    return false;
}

// A copy of list (NULL stays NULL); -1 when an append failed.
int answer_copy(char** list, char*** out)
{
    char** copy = nullptr;
    for (char** item = list; item != nullptr && *item != nullptr; ++item) {
        char** grown = strarray_append(copy, *item);
        if (grown == nullptr) {
            strarray_free(copy);
            return failed();
        }
        copy = grown;
    }
    *out = copy;
    return 0;
}

// The first column of every row of sql, in the server's order; SQL NULLs
// are left out, since no name can be made of them.
int query_string_list(MYSQL* conn, const std::string& sql, char*** out)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        log_hooks.log(LOG_ERR, msg::noConnection);
        return -1;
    }
    if (mysql_real_query(call.get(), sql.data(), sql.size()) != 0) {
        log_hooks.log(LOG_ERR, msg::noData);
        return -1;
    }
    ResultPtr result(mysql_store_result(call.get()));
    if (!result) {
        log_hooks.log(LOG_ERR, msg::noData);
        return -1;
    }
    char** list = nullptr;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (mysql_num_fields(result.get()) == 0 || row[0] == nullptr)
            continue;
        char** grown = strarray_append(list, row[0]);
        if (grown == nullptr) {
            log_hooks.log(LOG_ERR, msg::queryError, mysql_error(call.get()));
            strarray_free(list);
            return -1;
        }
        list = grown;
    }
    *out = list;
    return 0;
}

// value escaped on conn inside single quotes; false for a NULL value.
bool quote(MYSQL* conn, const char* value, std::string& out)
{
    HeapText escaped(escape_for_db(conn, value));
    if (!escaped)
        return false;
    out += '\'';
    out += escaped.get();
    out += '\'';
    return true;
}

// One list query: a connection for the whole call, the SQL built on it by
// build(conn, sql), which answers false when a value cannot be escaped.
template <class Build>
int list_query(MYSQL* conn, char*** out, Build build)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        log_hooks.log(LOG_ERR, msg::noConnection);
        return -1;
    }
    std::string sql;
    try {
        if (!build(call.get(), sql))
            return -1;
    } catch (const std::bad_alloc&) {
        log_hooks.log(LOG_ERR, msg::noQuery);
        return -1;
    }
    return query_string_list(call.get(), sql, out);
}

const char* shown(const char* text)
{
    return text != nullptr ? text : "(null)";
}

int query_domaliases(MYSQL* conn, char*** out, const char* domain, bool activeOnly)
{
    if (presets.any())
        return answer_copy(presets.dom_aliases, out);
    const int result = list_query(conn, out, [&](MYSQL* c, std::string& sql) {
        sql = "SELECT da.name FROM domain_aliases da JOIN domains d ON da.dom_id=d.id WHERE d.name=";
        if (!quote(c, domain, sql))
            return false;
        if (activeOnly)
            sql += " AND da.status=0";
        return true;
    });
    if (result != 0) {
        log_hooks.log(LOG_ERR, msg::domaliases, shown(domain));
        return failed();
    }
    return 0;
}

// The ASCII form of domain escaped on conn; null after a report.
HeapText escape_domain_for_query(MYSQL* conn, const char* domain)
{
    HeapText ascii(domain != nullptr ? idn_toascii(domain) : nullptr);
    if (!ascii) {
        errno = 0;
        print_error(0, msg::idnFailed, shown(domain), idn_error_text(idn_last_result()));
        return nullptr;
    }
    const size_t length = std::strlen(ascii.get());
    HeapText escaped(static_cast<char*>(std::malloc(2 * length + 1)));
    if (!escaped) {
        errno = ENOMEM;
        print_error(0, msg::escapeMemory, domain);
        return nullptr;
    }
    if (mysql_real_escape_string(conn, escaped.get(), ascii.get(), length) == static_cast<unsigned long>(-1))
        escaped.get()[0] = '\0';
    return escaped;
}

void report(const char* format, const char* text)
{
    errno = 0;
    print_error(0, format, text);
}

// set_mbox_quota, answering 0 after a report where it would throw for a
// domain or mail name that cannot be a path component: the names come from
// the panel database, and the quota functions report every failure and
// return 0 rather than end the calling program. The refused name is shown
// escaped: one with a newline must not make the report two lines.
int set_quota_reported(const char* domain, const char* mailname, long quota)
{
    try {
        return set_mbox_quota(domain, mailname, quota);
    } catch (const std::invalid_argument& refused) {
        report("%s", escape_controls(refused.what()).c_str());
        return 0;
    }
}

// The rows of head + 'domain' + tail (domain escaped on call's connection),
// each of two columns at least; null after reporting the missing
// connection, queryFailed or resultFailed.
ResultPtr select_for_domain(const CallConnection& call, const char* domain, const char* head, const char* tail,
                            const char* queryFailed, const char* resultFailed)
{
    if (call.get() == nullptr) {
        report(msg::quotaNoConnection, "");
        return nullptr;
    }
    const HeapText escaped = escape_domain_for_query(call.get(), domain);
    if (!escaped)
        return nullptr;
    const std::string sql = std::string(head) + "'" + escaped.get() + "'" + tail;
    if (mysql_real_query(call.get(), sql.data(), sql.size()) != 0) {
        report(queryFailed, mysql_error(call.get()));
        return nullptr;
    }
    ResultPtr result(mysql_store_result(call.get()));
    if (!result || mysql_num_fields(result.get()) < 2) {
        report(resultFailed, mysql_error(call.get()));
        return nullptr;
    }
    return result;
}

// The words of a preset line: from the second character after its first
// ':' up to the first ';', split at blanks. A newline not preceded by ';'
// stays in the last word, as the line was written.
char** preset_read_list(const char* line)
{
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr || colon[1] == '\0')
        return nullptr;
    char** words = nullptr;
    const char* p = colon + 2;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0' || *p == ';')
            break;
        const size_t length = std::strcspn(p, " \t;");
        const std::string word(p, length);
        char** grown = strarray_append(words, word.c_str());
        if (grown == nullptr) {
            strarray_free(words);
            return nullptr;
        }
        words = grown;
        p += length;
    }
    return words;
}

void replace_list(char**& slot, char** words)
{
    strarray_free(slot);
    slot = words;
}

// A microsecond at most: the reader must never wait for input that may
// not come.
bool stdin_ready()
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    timeval timeout{0, 1};
    return select(1, &readable, nullptr, nullptr, &timeout) == 1;
}

} // namespace

unsigned long mail_db_query_failures()
{
    return failed_queries;
}

int get_domain_by_domainalias(MYSQL* conn, char** domain, const char* domain_alias)
{
    if (presets.any()) {
        char* answer = nullptr;
        if (presets.domain != nullptr && contains(presets.dom_aliases, domain_alias)) {
            answer = strdup(presets.domain);
            if (answer == nullptr)
                return failed();
        }
        *domain = answer;
        return 0;
    }
    char** names = nullptr;
    const int result = list_query(conn, &names, [&](MYSQL* c, std::string& sql) {
        sql = "SELECT d.name FROM domains d JOIN domain_aliases da ON d.id=da.dom_id WHERE da.name=";
        return quote(c, domain_alias, sql);
    });
    if (result != 0) {
        log_hooks.log(LOG_ERR, msg::domainByAlias, shown(domain_alias));
        return failed();
    }
    char* answer = nullptr;
    if (names != nullptr && names[0] != nullptr) {
        answer = strdup(names[0]);
        if (answer == nullptr) {
            strarray_free(names);
            log_hooks.log(LOG_ERR, msg::domainByAlias, shown(domain_alias));
            return failed();
        }
    }
    strarray_free(names);
    *domain = answer;
    return 0;
}

int get_mailnames_by_domain(MYSQL* conn, char*** mailnames, const char* domain)
{
    if (presets.any()) {
        if (presets.domain != nullptr && domain != nullptr && std::strcmp(presets.domain, domain) == 0)
            return answer_copy(presets.mailboxes, mailnames);
        *mailnames = nullptr;
        return 0;
    }
    const int result = list_query(conn, mailnames, [&](MYSQL* c, std::string& sql) {
        sql = "SELECT m.mail_name FROM mail m JOIN domains d ON m.dom_id=d.id WHERE d.name=";
        return quote(c, domain, sql);
    });
    if (result != 0) {
        log_hooks.log(LOG_ERR, msg::mailnames, shown(domain));
        return failed();
    }
    return 0;
}

int get_aliases_by_mailname(MYSQL* conn, char*** aliases, const char* mailname, const char* domain)
{
    if (presets.any()) {
        if (contains(presets.mailboxes, mailname))
            return answer_copy(presets.mail_aliases, aliases);
        *aliases = nullptr;
        return 0;
    }
    const int result = list_query(conn, aliases, [&](MYSQL* c, std::string& sql) {
        sql = "SELECT ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE ma.mn_id=m.id AND m.mail_name=";
        if (!quote(c, mailname, sql))
            return false;
        sql += " AND m.dom_id=d.id AND d.name=";
        return quote(c, domain, sql);
    });
    if (result != 0) {
        log_hooks.log(LOG_ERR, msg::aliases, shown(mailname), shown(domain));
        return failed();
    }
    return 0;
}

int get_domaliases_by_domain(MYSQL* conn, char*** domaliases, const char* domain)
{
    return query_domaliases(conn, domaliases, domain, false);
}

int get_active_domaliases_by_domain(MYSQL* conn, char*** domaliases, const char* domain)
{
    return query_domaliases(conn, domaliases, domain, true);
}

int store_default_mbox_quota(const char* domain, long quota)
{
    static const char head[] =
        "SELECT m.mail_name, m.mbox_quota FROM mail m, domains d WHERE d.id = m.dom_id AND d.name=";
    CallConnection call(nullptr);
    const ResultPtr result = select_for_domain(call, domain, head, " ", msg::queryMailnames, msg::queryMailnames);
    if (!result)
        return 0;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (row[0] == nullptr)
            continue;
        long own = 0;
        if (row[1] != nullptr && std::sscanf(row[1], "%ld", &own) == 1 && own != -1)
            continue;
        if (!set_quota_reported(domain, row[0], quota)) {
            errno = 0;
            print_error(0, msg::defaultQuotaFailed, domain, escape_controls(row[0]).c_str());
            return 0;
        }
    }
    return 1;
}

int rm_default_mbox_quota(const char* domain)
{
    return store_default_mbox_quota(domain, -1);
}

int store_domain_quota(const char* domain, long quota)
{
    return store_default_mbox_quota(domain, quota);
}

int rm_domain_quota(const char* domain)
{
    return rm_default_mbox_quota(domain);
}

int rm_mbox_quota(const char* domain, const char* mailname)
{
    long quota = -1;
    {
        CallConnection call(nullptr);
        const ResultPtr result = select_for_domain(call, domain, "SELECT id, webspace_id FROM domains WHERE name=", "",
                                                   msg::queryDomainId, msg::domainIdResult);
        if (!result)
            return 0;
        MYSQL_ROW row = mysql_fetch_row(result.get());
        if (row == nullptr || row[0] == nullptr) {
            report(msg::noSuchDomain, domain);
            return 0;
        }
        // A subdomain takes the default of the webspace it belongs to.
        const bool own = row[1] == nullptr || std::strcmp(row[1], "0") == 0;
        const std::string owner = own ? row[0] : row[1];
        const char* limit = get_domain_limit(owner.c_str(), "mbox_quota", call.get());
        // Without the limit the mailbox keeps the quota it has: resetting it
        // to "unlimited" on a failed read would lift a limit silently.
        if (limit == nullptr)
            return 0;
        if (std::sscanf(limit, "%ld", &quota) != 1)
            quota = -1;
    }
    return set_quota_reported(domain, mailname, quota);
}

void append_maillists_by_domain(std::vector<std::string>&, const std::string&)
{
    throw std::runtime_error(msg::maillistsUnsupported);
}

void append_active_domaliases_by_domain(std::vector<std::string>& out, const std::string& domain)
{
    append_mail_db_list(get_active_domaliases_by_domain, out, domain);
}

void free_mail_db_presets()
{
    std::free(presets.domain);
    strarray_free(presets.mailboxes);
    strarray_free(presets.mail_aliases);
    strarray_free(presets.dom_aliases);
    strarray_free(presets.maillists);
    presets = Presets();
}

void read_mail_db_presets()
{
    if (!stdin_ready())
        return;
    free_mail_db_presets();
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, stdin) >= 0) {
        char** words = preset_read_list(line);
        if (words == nullptr)
            continue;
        if (std::strstr(line, "domain:") != nullptr) {
            std::free(presets.domain);
            presets.domain = strdup(words[0]);
            strarray_free(words);
        } else if (std::strstr(line, "mailbox_list:") != nullptr) {
            replace_list(presets.mailboxes, words);
        } else if (std::strstr(line, "mail_aliases:") != nullptr) {
            replace_list(presets.mail_aliases, words);
        } else if (std::strstr(line, "dom_aliases:") != nullptr) {
            replace_list(presets.dom_aliases, words);
        } else if (std::strstr(line, "maillists:") != nullptr) {
            replace_list(presets.maillists, words);
        } else {
            strarray_free(words);
        }
    }
    std::free(line);
}
