// The domain_info document as a plain record, bound from JSON with the pull
// reader. Texts point into the reader's buffer; item arrays are allocated
// through the reader's allocator. Failures are reader error codes.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_reader;

struct domain_info_string_list {
    size_t count;
    size_t capacity;
    char** items;
};

struct domain_info_certificate {
    char* name;
    char* certfile;
};

struct domain_info_certificate_list {
    size_t count;
    size_t capacity;
    domain_info_certificate* items;
};

struct domain_info {
    char* domain_name;
    domain_info_string_list aliases;
    domain_info_certificate_list certificates;
    int enabled;
    char* non_existent_type;
    char* non_existent_arg;
    char* vhost_id;
    int32_t domain_outgoing_limit;
    int is_main;
    char* transport_type;
    char* transport_ipv4;
    char* transport_ipv6;
    char* subscription_name;
    domain_info_string_list sysusers;
    int32_t subscription_outgoing_limit;
    int allow_sendmail;
};

// Constraint texts reported with error code 23.
inline constexpr const char* DOMAIN_NAME_INVALID = "Domain name is not valid";
inline constexpr const char* DOMAIN_ALIAS_INVALID = "Domain alias name is not valid";
inline constexpr const char* DOMAIN_NAME_RESERVED = "Domain name is reserved";
inline constexpr const char* NON_EXISTENT_TYPE_INVALID =
    "Non-existent mail type is not valid (should be either `reject`, `bounce` or `catchall`)";
inline constexpr const char* CATCH_ALL_INVALID = "Catch-all address is not valid";
inline constexpr const char* BOUNCE_MESSAGE_INVALID = "Bounce message is not valid";
inline constexpr const char* VHOST_ID_EMPTY = "Vhost ID is empty";
inline constexpr const char* TRANSPORT_TYPE_INVALID = "None";
inline constexpr const char* IPV4_INVALID = "IPv4 address is not valid";
inline constexpr const char* IPV6_INVALID = "IPv6 address is not valid";
inline constexpr const char* CERTIFICATE_NAME_INVALID = "Certificate name is not valid";
inline constexpr const char* CERTFILE_INVALID = "Certificate file name is not valid";
inline constexpr const char* SUBSCRIPTION_NAME_INVALID = "Subscription name is not valid";
inline constexpr const char* SYSUSER_EMPTY = "Subscription system user name is empty";

// A zeroed record from the reader's allocator; null when allocation fails.
domain_info* domain_info_new(json_reader* reader);

// Binds the whole document; returns the reader's error code (0 on success).
// For code 23 the constraint text is left in reader->detail.
int domain_info_parse(json_reader* reader, domain_info* info);

// Frees the item arrays (not the texts, which belong to the input buffer).
void domain_info_clear(json_reader* reader, domain_info* info);
void domain_info_free(json_reader* reader, domain_info* info);
