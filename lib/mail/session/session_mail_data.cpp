// The session implementation of the mail-data queries: one process-wide
// record, with the input text its strings point into, answers every query
// and quota function. Failures are logged at LOG_ERR through the log hooks;
// set_mbox_quota may throw for a name that cannot be a path component.
#include "mail/session/session_mail_data.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "mail/mail_data.h"
#include "mail/maildir_quota.h"
#include "runtime/json_reader.h"
#include "runtime/log.h"
#include "runtime/strarray.h"
#include "runtime/stream_io.h"
#include "runtime/text_trim.h"

namespace {

mail_db_data_t* session_record = nullptr;
char* session_input = nullptr;

// The record comes from the default allocator (an empty record directly, a
// read one through a reader with default hooks), so the static reader with
// the same hooks can release it.
json_reader* default_reader()
{
    return json_reader_static(nullptr);
}

mail_db_data_t* current_record(const char* function)
{
    if (session_record == nullptr)
        log_hooks.log(LOG_ERR, SESSION_NOT_FILLED, function);
    return session_record;
}

bool is_record_domain(const mail_db_data_t* record, const char* domain)
{
    return record->name != nullptr && std::strcmp(record->name, domain) == 0;
}

bool contains(const mail_db_array<char*>& list, const char* text)
{
    for (uint64_t i = 0; i < list.count; ++i)
        if (std::strcmp(list.items[i], text) == 0)
            return true;
    return false;
}

const mail_db_mail_t* find_mail(const mail_db_data_t* record, const char* mailname)
{
    for (uint64_t i = 0; i < record->mails.count; ++i)
        if (std::strcmp(record->mails.items[i].name, mailname) == 0)
            return &record->mails.items[i];
    return nullptr;
}

int answer_nothing(char*** list)
{
    *list = nullptr;
    return 0;
}

// strarray_append has logged an append that failed; the query then fails as
// a whole rather than passing a lost list off as "no entries".
template <class Item, class Text>
int answer_list(char*** list, const mail_db_array<Item>& items, Text text)
{
    char** built = nullptr;
    for (uint64_t i = 0; i < items.count; ++i) {
        char** grown = strarray_append(built, text(items.items[i]));
        if (grown == nullptr) {
            strarray_free(built);
            return -1;
        }
        built = grown;
    }
    *list = built;
    return 0;
}

int answer_strings(char*** list, const mail_db_array<char*>& items)
{
    return answer_list(list, items, [](const char* item) { return item; });
}

int apply_default_quota(const mail_db_data_t* record, const char* domain, long quota)
{
    if (!is_record_domain(record, domain)) {
        log_hooks.log(LOG_ERR, SESSION_WRONG_DOMAIN, domain, record->name != nullptr ? record->name : "(null)");
        return 0;
    }
    for (uint64_t i = 0; i < record->mails.count; ++i) {
        const mail_db_mail_t& mail = record->mails.items[i];
        if (!set_mbox_quota(domain, mail.name, mail.mbox_quota == -1 ? quota : mail.mbox_quota)) {
            log_hooks.log(LOG_ERR, SESSION_DEFAULT_QUOTA_FAILED, domain, mail.name);
            return 0;
        }
    }
    return 1;
}

// Waits at most a microsecond, so a caller can offer a stream that may have
// nothing to say without blocking on it.
bool is_readable_now(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    const timespec timeout{0, 1000};
    return ppoll(&watched, 1, &timeout, nullptr) == 1 && (watched.revents & POLLIN) != 0;
}

// Names are compared exactly by the queries, so they are lower-cased once
// here; quotas become bytes so that set_mbox_quota gets them as it wants.
void normalise(mail_db_data_t* record)
{
    str_tolower(record->name);
    for (uint64_t i = 0; i < record->dom_aliases.count; ++i)
        str_tolower(record->dom_aliases.items[i]);
    for (uint64_t i = 0; i < record->mails.count; ++i) {
        mail_db_mail_t& mail = record->mails.items[i];
        str_tolower(mail.name);
        for (uint64_t j = 0; j < mail.aliases.count; ++j)
            str_tolower(mail.aliases.items[j]);
        if (mail.mbox_quota > 0)
            mail.mbox_quota = quota_to_bytes(mail.mbox_quota, mail.mbox_quota_unit);
        if (!mbox_quota_is_valid(mail.mbox_quota))
            log_hooks.log(LOG_WARNING, SESSION_QUOTA_INVALID, static_cast<long>(mail.mbox_quota), mail.mbox_quota_unit);
    }
    for (uint64_t i = 0; i < record->certificates.count; ++i)
        str_tolower(record->certificates.items[i].name);
}

} // namespace

mail_db_data_t* get_session_mail_db_info()
{
    if (session_record == nullptr)
        session_record = mail_db_data_new(default_reader());
    return session_record;
}

void free_session_mail_db_info()
{
    mail_db_data_free(default_reader(), session_record);
    session_record = nullptr;
    std::free(session_input);
    session_input = nullptr;
}

int read_session_mail_db_info(FILE* input, bool checkReady)
{
    if (session_record != nullptr || session_input != nullptr) {
        log_hooks.log(LOG_ERR, SESSION_ALREADY_INITIALIZED);
        return -2;
    }
    const int fd = fileno(input);
    if (checkReady && !is_readable_now(fd))
        return -1;
    session_input = read_stream_text(input);
    if (session_input == nullptr) {
        const int error = errno;
        log_hooks.log(LOG_ERR, SESSION_READ_FAILED, fd, std::strerror(error), error);
        return -3;
    }
    json_reader* reader = json_reader_new(session_input, nullptr);
    if (reader != nullptr) {
        errno = 0;
        session_record = mail_db_data_new(reader);
    }
    if (session_record == nullptr) {
        const int error = errno;
        log_hooks.log(LOG_ERR, SESSION_ALLOCATION_FAILED, std::strerror(error), error);
        json_reader_free(reader);
        free_session_mail_db_info();
        return -3;
    }
    const int code = mail_db_data_parse(reader, session_record);
    if (code != 0) {
        log_hooks.log(LOG_ERR, SESSION_PARSE_FAILED, json_error_message(reader));
        free_session_mail_db_info();
    }
    json_reader_free(reader);
    if (code != 0)
        return code;
    normalise(session_record);
    return 0;
}

int get_domain_by_domainalias(st_mysql*, char** domain, const char* domain_alias)
{
    const mail_db_data_t* record = current_record(__func__);
    if (record == nullptr)
        return -1;
    char* found = nullptr;
    if (record->name != nullptr && contains(record->dom_aliases, domain_alias)) {
        found = strdup(record->name);
        if (found == nullptr) {
            log_hooks.log(LOG_ERR, SESSION_COPY_FAILED, record->name, std::strerror(errno));
            return -1;
        }
    }
    *domain = found;
    return 0;
}

int get_mailnames_by_domain(st_mysql*, char*** mailnames, const char* domain)
{
    const mail_db_data_t* record = current_record(__func__);
    if (record == nullptr)
        return -1;
    if (!is_record_domain(record, domain))
        return answer_nothing(mailnames);
    return answer_list(mailnames, record->mails, [](const mail_db_mail_t& mail) { return mail.name; });
}

int get_aliases_by_mailname(st_mysql*, char*** aliases, const char* mailname, const char* domain)
{
    const mail_db_data_t* record = current_record(__func__);
    if (record == nullptr)
        return -1;
    const mail_db_mail_t* mail = is_record_domain(record, domain) ? find_mail(record, mailname) : nullptr;
    if (mail == nullptr)
        return answer_nothing(aliases);
    return answer_strings(aliases, mail->aliases);
}

int get_domaliases_by_domain(st_mysql*, char*** domaliases, const char* domain)
{
    const mail_db_data_t* record = current_record(__func__);
    if (record == nullptr)
        return -1;
    if (record->name == nullptr) {
        log_hooks.log(LOG_ERR, SESSION_MISSING_DOMAIN, __func__);
        return -1;
    }
    if (!is_record_domain(record, domain))
        return answer_nothing(domaliases);
    return answer_strings(domaliases, record->dom_aliases);
}

int get_maillists_by_domain(st_mysql*, char*** maillists, const char* domain)
{
    const mail_db_data_t* record = current_record(__func__);
    if (record == nullptr)
        return -1;
    if (!is_record_domain(record, domain))
        return answer_nothing(maillists);
    return answer_strings(maillists, record->maillists);
}

int store_default_mbox_quota(const char* domain, long quota)
{
    const mail_db_data_t* record = current_record(__func__);
    return record != nullptr ? apply_default_quota(record, domain, quota) : 0;
}

int rm_default_mbox_quota(const char* domain)
{
    const mail_db_data_t* record = current_record(__func__);
    return record != nullptr ? apply_default_quota(record, domain, -1) : 0;
}

int store_domain_quota(const char* domain, long quota)
{
    const mail_db_data_t* record = current_record(__func__);
    return record != nullptr ? apply_default_quota(record, domain, quota) : 0;
}

int rm_domain_quota(const char* domain)
{
    const mail_db_data_t* record = current_record(__func__);
    return record != nullptr ? apply_default_quota(record, domain, -1) : 0;
}

int rm_mbox_quota(const char* domain, const char* mailname)
{
    const mail_db_data_t* record = current_record(__func__);
    if (record == nullptr)
        return 0;
    if (const mail_db_mail_t* mail = find_mail(record, mailname))
        return set_mbox_quota(domain, mailname, mail->mbox_quota);
    // Quota 0 is written as one byte: a mailbox the record does not know
    // admits nothing until its quota is set again.
    log_hooks.log(LOG_ERR, SESSION_MAILBOX_NOT_FOUND, mailname);
    return set_mbox_quota(domain, mailname, 0);
}

void append_maillists_by_domain(std::vector<std::string>& out, const std::string& domain)
{
    append_mail_db_list(get_maillists_by_domain, out, domain);
}

void append_active_domaliases_by_domain(std::vector<std::string>&, const std::string&)
{
    // Thrown, not logged: the vector adapters drop a failed query, and an
    // empty answer would pass for a domain without aliases.
    throw std::runtime_error(SESSION_ACTIVE_DOMALIASES_UNSUPPORTED);
}
