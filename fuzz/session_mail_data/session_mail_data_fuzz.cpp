// The session mail data document as the mail programs read it from a
// stream, and the queries the record then answers. A refused document must
// give one of the reader's error codes and leave no record; an accepted one
// must hold names and quotas as the reading promises, answer every query
// from its own contents, and come back the same when written out as JSON and
// read again. No quota is stored: those calls write into mailboxes.
#include "fuzz_input.h"
#include "json_text.h"
#include "mail/mail_data.h"
#include "mail/session/mail_db_data.h"
#include "mail/session/session_mail_data.h"
#include "runtime/json_reader.h"
#include "runtime/log.h"
#include "runtime/name_check.h"
#include "runtime/strarray.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using fuzz::fail;

using Strings = std::vector<std::string>;

Strings taken(char** list)
{
    Strings strings;
    for (char** item = list; item != nullptr && *item != nullptr; ++item)
        strings.emplace_back(*item);
    strarray_free(list);
    return strings;
}

template <class List>
Strings texts(const List& list)
{
    Strings strings;
    for (uint64_t i = 0; i < list.count; ++i)
        strings.emplace_back(list.items[i]);
    return strings;
}

bool isLower(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z')
            return false;
    return true;
}

// The record as JSON, quotas in bytes: reading it again must give the same
// record.
std::string writeRecord(const mail_db_data_t& record)
{
    std::string out = "{\"domain\": {\"name\": " + fuzz::jsonString(record.name) +
                      ", \"dom_aliases\": " + fuzz::jsonStringArray(record.dom_aliases) +
                      ", \"maillists\": " + fuzz::jsonStringArray(record.maillists) + ", \"mails\": [";
    for (uint64_t i = 0; i < record.mails.count; ++i) {
        const mail_db_mail_t& mail = record.mails.items[i];
        out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + fuzz::jsonString(mail.name) +
               ", \"mbox_quota\": " + std::to_string(mail.mbox_quota) + ", \"mbox_quota_unit\": \"B\"" +
               ", \"aliases\": " + fuzz::jsonStringArray(mail.aliases) + "}";
    }
    out += "]}, \"certificates\": [";
    for (uint64_t i = 0; i < record.certificates.count; ++i)
        out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + fuzz::jsonString(record.certificates.items[i].name) +
               ", \"certfile\": " + fuzz::jsonString(record.certificates.items[i].certfile) + "}";
    return out + "]}";
}

void checkRecord(const mail_db_data_t& record)
{
    if (record.name == nullptr || !is_valid_domain_name(record.name) || !isLower(record.name))
        fail("accepted domain name not valid or not lower case");
    for (uint64_t i = 0; i < record.dom_aliases.count; ++i)
        if (!is_valid_domain_name(record.dom_aliases.items[i]) || !isLower(record.dom_aliases.items[i]))
            fail("accepted domain alias not valid or not lower case");
    for (uint64_t i = 0; i < record.maillists.count; ++i)
        if (!is_valid_mailname(record.maillists.items[i]))
            fail("accepted mailing list not valid");
    for (uint64_t i = 0; i < record.mails.count; ++i) {
        const mail_db_mail_t& mail = record.mails.items[i];
        if (mail.name == nullptr || !is_valid_mailname(mail.name) || !isLower(mail.name))
            fail("accepted mail name not valid or not lower case");
        if (!mbox_quota_is_valid(mail.mbox_quota) || !is_valid_quota_unit(mail.mbox_quota_unit))
            fail("accepted quota not valid: " + std::to_string(mail.mbox_quota));
        for (uint64_t j = 0; j < mail.aliases.count; ++j)
            if (!is_valid_mailname(mail.aliases.items[j]) || !isLower(mail.aliases.items[j]))
                fail("accepted mail alias not valid or not lower case");
    }
    for (uint64_t i = 0; i < record.certificates.count; ++i)
        if (record.certificates.items[i].name == nullptr || record.certificates.items[i].certfile == nullptr ||
            !isLower(record.certificates.items[i].name))
            fail("accepted certificate incomplete or not lower case");
}

// Every query answers from the record: its own domain gets its lists, any
// other domain nothing.
void checkQueries(const mail_db_data_t& record)
{
    const std::string other = std::string("x") + record.name;
    char** list = nullptr;
    if (get_mailnames_by_domain(nullptr, &list, record.name) != 0)
        fail("mail names not answered");
    Strings names;
    for (uint64_t i = 0; i < record.mails.count; ++i)
        names.emplace_back(record.mails.items[i].name);
    if (taken(list) != names)
        fail("mail names answered differently");
    if (get_mailnames_by_domain(nullptr, &list, other.c_str()) != 0 || !taken(list).empty())
        fail("mail names of another domain");

    for (uint64_t i = 0; i < record.mails.count; ++i) {
        const mail_db_mail_t& mail = record.mails.items[i];
        // The first mailbox of a name answers for it.
        const mail_db_mail_t* first = &mail;
        for (uint64_t j = 0; j < i; ++j)
            if (std::strcmp(record.mails.items[j].name, mail.name) == 0) {
                first = &record.mails.items[j];
                break;
            }
        if (get_aliases_by_mailname(nullptr, &list, mail.name, record.name) != 0 ||
            taken(list) != texts(first->aliases))
            fail("mail aliases answered differently");
    }
    if (get_domaliases_by_domain(nullptr, &list, record.name) != 0 || taken(list) != texts(record.dom_aliases))
        fail("domain aliases answered differently");
    if (get_maillists_by_domain(nullptr, &list, record.name) != 0 || taken(list) != texts(record.maillists))
        fail("mailing lists answered differently");
    for (uint64_t i = 0; i < record.dom_aliases.count; ++i) {
        char* domain = nullptr;
        if (get_domain_by_domainalias(nullptr, &domain, record.dom_aliases.items[i]) != 0 || domain == nullptr ||
            std::strcmp(domain, record.name) != 0)
            fail("domain of an alias answered differently");
        std::free(domain);
    }
}

struct Read {
    int code;
    std::string written;
};

Read readDocument(const std::string& text)
{
    // A NUL after the text, so that an empty input still makes a stream;
    // the reader ends the document there as at any other NUL.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    FILE* stream = fmemopen(buffer.data(), text.size() + 1, "r");
    if (stream == nullptr)
        fail("fmemopen");
    const int code = read_session_mail_db_info(stream, false);
    std::fclose(stream);
    Read read{code, {}};
    if (code < 0 || code > JSON_ERR_CONSTRAINT || code == JSON_ERR_ENDED)
        fail("code outside the reader's codes: " + std::to_string(code));
    if (code != 0) {
        // Nothing is kept: the next read starts afresh.
        const mail_db_data_t* empty = get_session_mail_db_info();
        if (empty == nullptr || empty->name != nullptr || empty->mails.count != 0)
            fail("a refused document left a record");
        free_session_mail_db_info();
        return read;
    }
    const mail_db_data_t* record = get_session_mail_db_info();
    checkRecord(*record);
    checkQueries(*record);
    char* dump = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&dump, &length);
    if (out == nullptr)
        fail("open_memstream");
    print_mail_db_data(out, record);
    std::fclose(out);
    std::free(dump);
    read.written = writeRecord(*record);
    free_session_mail_db_info();
    return read;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogHooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Read first = readDocument(fuzz::asText(data, size));
    if (first.code != 0)
        return 0;
    const Read second = readDocument(first.written);
    if (second.code != 0 || second.written != first.written)
        fail("the record written back reads differently:\n" + first.written + "\n" + second.written);
    return 0;
}
