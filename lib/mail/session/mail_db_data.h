// The session mail data record, its binding from JSON with the pull reader,
// and the mailbox quota units. Texts point into the reader's buffer and are
// never freed one by one; arrays come from the reader's allocator and grow by
// one element per item read. Binding failures are reader error codes.
#pragma once

#include <cstdint>
#include <cstdio>

struct json_reader;

template <class Item>
struct mail_db_array {
    uint64_t count;
    uint64_t capacity;
    Item* items;
};

struct mail_db_mail_t {
    char* name;
    // -1 is the domain's default; once the record has been read, any positive
    // value is in bytes.
    int64_t mbox_quota;
    const char* mbox_quota_unit;
    mail_db_array<char*> aliases;
};

struct mail_db_certificate_t {
    char* name;
    char* certfile;
};

struct mail_db_data_t {
    char* name;
    mail_db_array<char*> dom_aliases;
    mail_db_array<char*> maillists;
    mail_db_array<mail_db_mail_t> mails;
    mail_db_array<mail_db_certificate_t> certificates;
};

// Constraint texts reported with error code 23.
inline constexpr const char MAIL_DB_DOMAIN_NAME_INVALID[] = "Domain name is not valid";
inline constexpr const char MAIL_DB_DOMAIN_ALIAS_INVALID[] = "Domain alias is not valid";
inline constexpr const char MAIL_DB_MAILLIST_INVALID[] = "Maillist is not valid";
inline constexpr const char MAIL_DB_MAILNAME_INVALID[] = "Mailname is not valid";
inline constexpr const char MAIL_DB_QUOTA_OUT_OF_BOUNDS[] = "Mailbox quota value is out of bounds";
inline constexpr const char MAIL_DB_QUOTA_UNIT_INVALID[] = "Mailbox quota unit value is invalid";
inline constexpr const char MAIL_DB_MAIL_ALIAS_INVALID[] = "Mail alias is not valid";

// An empty record (all counts 0, name NULL) from the reader's allocator; NULL
// when the allocation fails.
mail_db_data_t* mail_db_data_new(json_reader* reader);
// Binds the whole document; returns the reader's error code (0 on success).
// Parsing stops at the first error; the counts then cover what was stored.
int mail_db_data_parse(json_reader* reader, mail_db_data_t* data);
// Releases the arrays through the reader's allocator and zeroes the counts.
void mail_db_data_clear(json_reader* reader, mail_db_data_t* data);
// Clears and releases the record (NULL allowed).
void mail_db_data_free(json_reader* reader, mail_db_data_t* data);

// Debug dump of a record (NULL allowed) to out, or to standard error when out
// is NULL. Mailing lists and quota units are left out.
void print_mail_db_data(FILE* out, const mail_db_data_t* data);

// -1 (the domain's default) or any value not below 0.
bool mbox_quota_is_valid(int64_t value);
// One of "B", "KB", "MB", "GB", "TB", case-sensitive.
bool is_valid_quota_unit(const char* unit);
// Bytes per unit, 0 for any other text.
uint64_t quota_unit_factor(const char* unit);
// value times the unit's factor; a product beyond 64 bits saturates at
// INT64_MAX (INT64_MIN for a negative value) instead of wrapping round.
int64_t quota_to_bytes(int64_t value, const char* unit);
