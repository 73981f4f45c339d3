// Binding of the session mail data document onto mail_db_data_t: one walk
// with the pull reader, checking each value as it is read. The first failure
// is left as the reader's error code and ends the walk.
#include "mail/session/mail_db_data.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/json_members.h"
#include "runtime/json_reader.h"
#include "runtime/json_walk.h"
#include "runtime/name_check.h"

namespace {

// A unit name and its size in bytes. quota_unit_factor matches names exactly, so "kb" is unknown.
struct QuotaUnit {
    std::string_view name;
    uint64_t factor;
};

// These are powers of 1024. The largest, 2^40, fits an int64_t, so the first test in
// quota_to_bytes never fires for these units.
constexpr QuotaUnit QUOTA_UNITS[] = {
    {"B", 1}, {"KB", 1ULL << 10}, {"MB", 1ULL << 20}, {"GB", 1ULL << 30}, {"TB", 1ULL << 40},
};

// parse_mail stores this static text as the unit of every mail that gives none, so the field does
// not always point into the reader's allocations.
constexpr const char DEFAULT_QUOTA_UNIT[] = "B";

// Elements are parsed into the next free slot and counted once complete. A
// slot may come back from an earlier read of the same member; parse() resets
// what it must and reuses the slot's arrays.
template <class Item, class Parse>
void read_object_list(json_reader* reader, mail_db_array<Item>* list, Parse parse)
{
    // Only the count is reset, so a repeated member replaces the earlier list but keeps its
    // capacity and slots.
    list->count = 0;
    json_for_each_element(reader, [&] {
        // A full array is grown before the next slot is used. When growth fails, the reader fails
        // and this element is not parsed.
        if (list->count == list->capacity && !json_grow(reader, list->items, list->capacity)) {
            json_fail(reader, JSON_ERR_NO_MEMORY);
            return;
        }
        // Only an element whose parse returns 0 is counted. A failed one stays in the slot past
        // count, and mail_db_data_clear still frees its aliases.
        if (parse(reader, &list->items[list->count]) == 0)
            ++list->count;
    });
}

void read_mail_name(json_reader* reader, mail_db_mail_t* mail)
{
    // The name stays in the mail even when the check fails; only the reader's error marks it
    // invalid.
    if (json_read_string_field(reader, &mail->name) && !is_valid_mailname(mail->name))
        json_fail(reader, JSON_ERR_CONSTRAINT, MAIL_DB_MAILNAME_INVALID);
}

void read_mbox_quota(json_reader* reader, mail_db_mail_t* mail)
{
    mail->mbox_quota = json_read_int64(reader);
    // The check runs only after a good read, so a read error is not replaced by the constraint
    // error.
    if (reader->error == 0 && !mbox_quota_is_valid(mail->mbox_quota))
        json_fail(reader, JSON_ERR_CONSTRAINT, MAIL_DB_QUOTA_OUT_OF_BOUNDS);
}

void read_mbox_quota_unit(json_reader* reader, mail_db_mail_t* mail)
{
    char* unit;
    if (!json_read_string_field(reader, &unit))
        return;
    // The unit is stored before the check, as the name is, so a rejected unit is still what the
    // mail holds.
    mail->mbox_quota_unit = unit;
    if (!is_valid_quota_unit(unit))
        json_fail(reader, JSON_ERR_CONSTRAINT, MAIL_DB_QUOTA_UNIT_INVALID);
}

void read_mail_aliases(json_reader* reader, mail_db_mail_t* mail)
{
    json_read_string_list(reader, &mail->aliases, is_valid_mailname, MAIL_DB_MAIL_ALIAS_INVALID);
}

constexpr json_member<mail_db_mail_t> MAIL_MEMBERS[] = {
    {"name", read_mail_name, true},
    {"mbox_quota", read_mbox_quota, false},
    {"mbox_quota_unit", read_mbox_quota_unit, false},
    {"aliases", read_mail_aliases, true},
};

int parse_mail(json_reader* reader, mail_db_mail_t* mail)
{
    // The slot may come from an earlier read, so each field that a missing member would leave
    // alone is reset: no name, quota -1, the default unit, and an empty alias list whose array is
    // reused.
    mail->name = nullptr;
    mail->mbox_quota = -1;
    mail->mbox_quota_unit = DEFAULT_QUOTA_UNIT;
    mail->aliases.count = 0;
    return json_read_members(reader, mail, MAIL_MEMBERS);
}

constexpr json_member<mail_db_certificate_t> CERTIFICATE_MEMBERS[] = {
    {"name", json_store_string<&mail_db_certificate_t::name>, true},
    {"certfile", json_store_string<&mail_db_certificate_t::certfile>, true},
};

int parse_certificate(json_reader* reader, mail_db_certificate_t* certificate)
{
    return json_read_members(reader, certificate, CERTIFICATE_MEMBERS);
}

void read_domain_name(json_reader* reader, mail_db_data_t* data)
{
    if (json_read_string_field(reader, &data->name) && !is_valid_domain_name(data->name))
        json_fail(reader, JSON_ERR_CONSTRAINT, MAIL_DB_DOMAIN_NAME_INVALID);
}

void read_domain_aliases(json_reader* reader, mail_db_data_t* data)
{
    json_read_string_list(reader, &data->dom_aliases, is_valid_domain_name, MAIL_DB_DOMAIN_ALIAS_INVALID);
}

void read_maillists(json_reader* reader, mail_db_data_t* data)
{
    json_read_string_list(reader, &data->maillists, is_valid_mailname, MAIL_DB_MAILLIST_INVALID);
}

void read_mails(json_reader* reader, mail_db_data_t* data)
{
    read_object_list(reader, &data->mails, parse_mail);
}

constexpr json_member<mail_db_data_t> DOMAIN_MEMBERS[] = {
    {"name", read_domain_name, true},
    {"dom_aliases", read_domain_aliases, true},
    {"maillists", read_maillists, true},
    {"mails", read_mails, true},
};

void read_domain(json_reader* reader, mail_db_data_t* data)
{
    json_read_members(reader, data, DOMAIN_MEMBERS);
}

void read_certificates(json_reader* reader, mail_db_data_t* data)
{
    read_object_list(reader, &data->certificates, parse_certificate);
}

constexpr json_member<mail_db_data_t> DOCUMENT_MEMBERS[] = {
    {"domain", read_domain, true},
    {"certificates", read_certificates, true},
};

// The empty record of a session has no name yet; printf must not see NULL.
const char* printable(const char* text)
{
    return text != nullptr ? text : "(null)";
}

void print_list(FILE* out, const mail_db_array<char*>& list)
{
    std::fputs("[ ", out);
    for (uint64_t i = 0; i < list.count; ++i)
        std::fprintf(out, "%s\"%s\"", i == 0 ? "" : ", ", printable(list.items[i]));
    std::fputs(" ]", out);
}

} // namespace

mail_db_data_t* mail_db_data_new(json_reader* reader)
{
    // The block is zeroed so every array starts with no items, no count and no capacity, which is
    // the state mail_db_data_clear frees from and returns to.
    return static_cast<mail_db_data_t*>(json_alloc_zeroed(reader, sizeof(mail_db_data_t)));
}

int mail_db_data_parse(json_reader* reader, mail_db_data_t* data)
{
    return json_read_members(reader, data, DOCUMENT_MEMBERS);
}

void mail_db_data_clear(json_reader* reader, mail_db_data_t* data)
{
    const json_allocator& allocator = reader->allocator;
    // Slots past the count may hold alias arrays of an element that failed
    // or of an earlier read; unused slots were zeroed when grown.
    for (uint64_t i = 0; i < data->mails.capacity; ++i)
        allocator.free(allocator.user, data->mails.items[i].aliases.items);
    allocator.free(allocator.user, data->dom_aliases.items);
    allocator.free(allocator.user, data->maillists.items);
    allocator.free(allocator.user, data->mails.items);
    allocator.free(allocator.user, data->certificates.items);
    // The arrays are emptied so a cleared object can be parsed again like a new one. The name and
    // the strings in the lists are not freed here.
    data->dom_aliases = {};
    data->maillists = {};
    data->mails = {};
    data->certificates = {};
}

void mail_db_data_free(json_reader* reader, mail_db_data_t* data)
{
    // A null object is accepted and nothing is freed.
    if (data == nullptr)
        return;
    mail_db_data_clear(reader, data);
    // Clearing first frees the arrays before the block that holds their pointers.
    reader->allocator.free(reader->allocator.user, data);
}

bool mbox_quota_is_valid(int64_t value)
{
    // -1 is the value parse_mail gives a mail without a quota, and any value from -1 up is
    // accepted.
    return value >= -1;
}

bool is_valid_quota_unit(const char* unit)
{
    return quota_unit_factor(unit) != 0;
}

// 0 stands for an unknown or missing unit, which is what is_valid_quota_unit tests against.
uint64_t quota_unit_factor(const char* unit)
{
    if (unit == nullptr)
        return 0;
    for (const QuotaUnit& known : QUOTA_UNITS)
        if (known.name == unit)
            return known.factor;
    return 0;
}

int64_t quota_to_bytes(int64_t value, const char* unit)
{
    // A product that wrapped could land on 0 or a small number and shut the
    // mailbox; a quota too big to count in bytes is as good as no limit.
    const uint64_t factor = quota_unit_factor(unit);
    int64_t bytes;
    // For example, 5 with "MB" gives 5 * 1048576 = 5242880. 2^40 with "TB" would be 2^80, which
    // overflows and returns INT64_MAX, while -2^40 with "TB" returns INT64_MIN. An unknown unit
    // has factor 0 and gives 0.
    if (factor > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(value, static_cast<int64_t>(factor), &bytes))
        return value < 0 ? INT64_MIN : INT64_MAX;
    return bytes;
}

void print_mail_db_data(FILE* out, const mail_db_data_t* data)
{
    // A null stream means the output goes to standard error.
    if (out == nullptr)
        out = stderr;
    if (data == nullptr) {
        std::fputs("mail_db_data_t = (null)\n", out);
        return;
    }
    std::fputs("mail_db_data_t = {\n  \"domain\": {\n", out);
    std::fprintf(out, "    \"name\": \"%s\",\n", printable(data->name));
    std::fputs("    \"dom_aliases\": ", out);
    print_list(out, data->dom_aliases);
    std::fputs(",\n    \"mails\": [\n", out);
    // Each mail shows its name, quota and aliases; its unit is not printed.
    for (uint64_t i = 0; i < data->mails.count; ++i) {
        const mail_db_mail_t& mail = data->mails.items[i];
        std::fprintf(out, "      {\n        \"name\": \"%s\",\n        \"mbox_quota\": %ld,\n        \"aliases\": ",
                     printable(mail.name), static_cast<long>(mail.mbox_quota));
        print_list(out, mail.aliases);
        // The count decides the separator, so every mail but the last is followed by a comma.
        std::fputs(i + 1 < data->mails.count ? "\n  },\n" : "\n  }\n", out);
    }
    std::fputs("    ]\n  },\n  \"certificates\": [\n", out);
    for (uint64_t i = 0; i < data->certificates.count; ++i) {
        const mail_db_certificate_t& certificate = data->certificates.items[i];
        // Certificates follow the same rule, with a comma after all but the last.
        std::fprintf(out, "  {\n    \"name\": \"%s\",\n    \"certfile\": \"%s\",\n  }%s\n", printable(certificate.name),
                     printable(certificate.certfile), i + 1 < data->certificates.count ? "," : "");
    }
    std::fputs("  ]\n}\n", out);
}
