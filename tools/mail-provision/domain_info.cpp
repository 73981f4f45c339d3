// Binding of the domain_info document onto its plain record: one walk over
// the document with the pull reader, checking each value as it is read, and
// the sender transport once the domain object is whole. The first failure is
// left as the reader's error code and ends the walk.
#include "domain_info.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "runtime/exceptions.h"
#include "runtime/json_members.h"
#include "runtime/json_reader.h"
#include "runtime/json_walk.h"
#include "runtime/name_check.h"
#include "transport/sender_transport.h"

namespace {

// The longest certificate name or file the panel's tools are given: a path
// no longer than the system takes, far below the kernel's limit for one
// argument. A longer one would fail only at its tool's start, after the maps
// and the other tools were done.
constexpr size_t kToolArgumentMax = 4096;

// Byte by byte in ASCII, whatever the locale.
bool has_control_character(std::string_view text, bool newline_allowed = false)
{
    for (const unsigned char c : text)
        if ((c < 0x20 || c == 0x7f) && !(newline_allowed && c == '\n'))
            return true;
    return false;
}

// The certificate file becomes a path under the certificates folder: a '..'
// component would let the document point the panel's tools anywhere, and a
// control byte would reach them inside the path.
bool is_safe_certfile(const char* certfile)
{
    std::string_view rest(certfile);
    if (rest.empty() || rest.size() > kToolArgumentMax || has_control_character(rest))
        return false;
    for (;;) {
        size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

// The catch-all address ends up as a map value: blanks or control
// characters would split or forge records.
bool is_safe_catch_all(const char* address)
{
    if (*address == '\0')
        return false;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(address); *c != '\0'; ++c)
        if (std::isspace(*c) || std::iscntrl(*c))
            return false;
    return true;
}

// Every hosted domain's admin aliases and bounce targets point into
// localhost.localdomain: a tenant owning that name, or plain localhost, would
// receive the mail of every other domain.
bool is_reserved_domain_name(const char* name)
{
    return strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.localdomain") == 0;
}

// The certificate name is an argument of its own to ortix-domain and
// ortix-imap, which run as root: it must not be read as one of their options.
bool is_safe_certificate_name(const char* name)
{
    const std::string_view text(name);
    return !text.empty() && text.size() <= kToolArgumentMax && !text.starts_with('-') && !has_control_character(text);
}

// The bounce message becomes the argument of kestrow in a command that
// Postfix's local delivery hands to the shell. The newline is turned into an
// escaped blank on the way; other control bytes would reach the map record or
// the shell as they are, a leading '-' would be an option of kestrow, and
// the shell takes only so long a command.
constexpr size_t kBounceMessageMax = 4096;

bool is_safe_bounce_message(const char* message)
{
    const std::string_view text(message);
    return text.size() <= kBounceMessageMax && !text.starts_with('-') && !has_control_character(text, true);
}

bool is_address(int family, const char* text)
{
    unsigned char address[sizeof(in6_addr)];
    return *text == '\0' || inet_pton(family, text, address) == 1;
}

constexpr json_member<domain_info_certificate> kCertificateMembers[] = {
    {"name", json_store_string<&domain_info_certificate::name>, true},
    {"certfile", json_store_string<&domain_info_certificate::certfile>, true},
};

int parse_certificate(json_reader* reader, domain_info_certificate* certificate)
{
    if (const int code = json_read_members(reader, certificate, kCertificateMembers); code != 0)
        return code;
    if (!is_safe_certificate_name(certificate->name))
        return json_fail(reader, JSON_ERR_CONSTRAINT, CERTIFICATE_NAME_INVALID);
    if (!is_safe_certfile(certificate->certfile))
        return json_fail(reader, JSON_ERR_CONSTRAINT, CERTFILE_INVALID);
    return 0;
}

void read_certificates(json_reader* reader, domain_info* info)
{
    domain_info_certificate_list* list = &info->certificates;
    list->count = 0;
    json_for_each_element(reader, [&] {
        if (list->count == list->capacity && !json_grow(reader, list->items, list->capacity))
            json_fail(reader, JSON_ERR_NO_MEMORY);
        else
            parse_certificate(reader, &list->items[list->count++]);
    });
}

void read_non_existent_type(json_reader* reader, domain_info* info)
{
    if (!json_read_string_field(reader, &info->non_existent_type))
        return;
    const std::string_view type(info->non_existent_type);
    if (type != "reject" && type != "bounce" && type != "catchall")
        json_fail(reader, JSON_ERR_CONSTRAINT, NON_EXISTENT_TYPE_INVALID);
}

constexpr json_member<domain_info> kNonExistentMembers[] = {
    {"type", read_non_existent_type, true},
    {"arg", json_store_string<&domain_info::non_existent_arg>, true},
};

// The argument is checked once both members are known, whatever their order.
void read_non_existent(json_reader* reader, domain_info* info)
{
    if (json_read_members(reader, info, kNonExistentMembers) != 0)
        return;
    const std::string_view type(info->non_existent_type);
    if (type == "catchall" && !is_safe_catch_all(info->non_existent_arg))
        json_fail(reader, JSON_ERR_CONSTRAINT, CATCH_ALL_INVALID);
    else if (type == "bounce" && !is_safe_bounce_message(info->non_existent_arg))
        json_fail(reader, JSON_ERR_CONSTRAINT, BOUNCE_MESSAGE_INVALID);
}

void read_transport_type(json_reader* reader, domain_info* info)
{
    if (!json_read_string_field(reader, &info->transport_type))
        return;
    const std::string_view type(info->transport_type);
    if (type != "domain-ip" && type != "domain-name" && type != "explicit-ip")
        json_fail(reader, JSON_ERR_CONSTRAINT, TRANSPORT_TYPE_INVALID);
}

void read_address(json_reader* reader, int family, char** field, const char* invalid)
{
    if (json_read_string_field(reader, field) && !is_address(family, *field))
        json_fail(reader, JSON_ERR_CONSTRAINT, invalid);
}

void read_ipv4(json_reader* reader, domain_info* info)
{
    read_address(reader, AF_INET, &info->transport_ipv4, IPV4_INVALID);
}

void read_ipv6(json_reader* reader, domain_info* info)
{
    read_address(reader, AF_INET6, &info->transport_ipv6, IPV6_INVALID);
}

constexpr json_member<domain_info> kTransportMembers[] = {
    {"type", read_transport_type, true},
    {"ipv4", read_ipv4, true},
    {"ipv6", read_ipv6, true},
};

void read_transport(json_reader* reader, domain_info* info)
{
    json_read_members(reader, info, kTransportMembers);
}

// A domain, alias or subscription name: the syntax first, then the names
// that belong to the mail server itself.
bool check_domain_name(json_reader* reader, const char* name, const char* invalid)
{
    if (!is_valid_domain_name(name))
        json_fail(reader, JSON_ERR_CONSTRAINT, invalid);
    else if (is_reserved_domain_name(name))
        json_fail(reader, JSON_ERR_CONSTRAINT, DOMAIN_NAME_RESERVED);
    return reader->error == 0;
}

void read_domain_aliases(json_reader* reader, domain_info* info)
{
    domain_info_string_list* list = &info->aliases;
    list->count = 0;
    json_for_each_element(reader, [&] {
        char* alias = json_read_string(reader);
        if (alias == nullptr || !check_domain_name(reader, alias, DOMAIN_ALIAS_INVALID))
            return;
        if (list->count == list->capacity && !json_grow(reader, list->items, list->capacity))
            json_fail(reader, JSON_ERR_NO_MEMORY);
        else
            list->items[list->count++] = alias;
    });
}

void read_domain_name(json_reader* reader, domain_info* info)
{
    if (json_read_string_field(reader, &info->domain_name))
        check_domain_name(reader, info->domain_name, DOMAIN_NAME_INVALID);
}

void read_vhost_id(json_reader* reader, domain_info* info)
{
    if (json_read_string_field(reader, &info->vhost_id) && *info->vhost_id == '\0')
        json_fail(reader, JSON_ERR_CONSTRAINT, VHOST_ID_EMPTY);
}

constexpr json_member<domain_info> kDomainMembers[] = {
    {"name", read_domain_name, true},
    {"aliases", read_domain_aliases, true},
    {"certificates", read_certificates, true},
    {"enabled", json_store_bool<&domain_info::enabled>, false},
    {"non_existent", read_non_existent, true},
    {"vhost_id", read_vhost_id, true},
    {"outgoing_limit", json_store_int32<&domain_info::domain_outgoing_limit>, true},
    {"is_main", json_store_bool<&domain_info::is_main>, false},
    {"transport", read_transport, true},
};

void read_subscription_name(json_reader* reader, domain_info* info)
{
    if (json_read_string_field(reader, &info->subscription_name))
        check_domain_name(reader, info->subscription_name, SUBSCRIPTION_NAME_INVALID);
}

void read_sysusers(json_reader* reader, domain_info* info)
{
    json_read_string_list(
        reader, &info->sysusers, [](const char* user) { return *user != '\0'; }, SYSUSER_EMPTY);
}

constexpr json_member<domain_info> kSubscriptionMembers[] = {
    {"name", read_subscription_name, true},
    {"sysusers", read_sysusers, true},
    {"outgoing_limit", json_store_int32<&domain_info::subscription_outgoing_limit>, true},
    {"allow_sendmail", json_store_bool<&domain_info::allow_sendmail>, false},
};

// The transport ortix-transport is run with for the domain and for each
// alias, checked by the code that ortix-transport runs, with the names and
// the IPv6 address as the conversion gives them: a transport it would refuse
// must stop the run before the first change, not after the maps and the
// other tools are done, at every retry again.
void check_transport(json_reader* reader, const domain_info* info)
{
    namespace postfix = vantor::mail::postfix;
    const std::string ip6 = postfix::canonicalIpv6Address(info->transport_ipv6);
    // The constraint text outlives the parse: the reader's message quotes it.
    static std::string refusal;
    try {
        if (std::string_view(info->transport_type) == "explicit-ip") {
            postfix::checkSenderTransportValues("", info->transport_ipv4, ip6);
            return;
        }
        const auto check = [&](const char* name) {
            // Null only for a type the member's own check refused already.
            if (const auto manager =
                    postfix::makeSenderTransportManager(info->transport_type, name, info->transport_ipv4, ip6))
                manager->check();
        };
        check(info->domain_name);
        for (size_t i = 0; i < info->aliases.count; ++i)
            check(info->aliases.items[i]);
    } catch (const vantor::SystemError& e) {
        // Its own text, without the errno report that what() adds.
        refusal = e.std::runtime_error::what();
        json_fail(reader, JSON_ERR_CONSTRAINT, refusal.c_str());
    } catch (const std::exception& e) {
        refusal = e.what();
        json_fail(reader, JSON_ERR_CONSTRAINT, refusal.c_str());
    }
}

// A domain is enabled and not the main one, and its subscription may use
// sendmail, unless the document says otherwise.
void read_domain(json_reader* reader, domain_info* info)
{
    info->enabled = 1;
    info->is_main = 0;
    if (json_read_members(reader, info, kDomainMembers) == 0)
        check_transport(reader, info);
}

void read_subscription(json_reader* reader, domain_info* info)
{
    info->allow_sendmail = 1;
    json_read_members(reader, info, kSubscriptionMembers);
}

constexpr json_member<domain_info> kDocumentMembers[] = {
    {"domain", read_domain, true},
    {"subscription", read_subscription, true},
};

} // namespace

domain_info* domain_info_new(json_reader* reader)
{
    return static_cast<domain_info*>(json_alloc_zeroed(reader, sizeof(domain_info)));
}

int domain_info_parse(json_reader* reader, domain_info* info)
{
    return json_read_members(reader, info, kDocumentMembers);
}

void domain_info_clear(json_reader* reader, domain_info* info)
{
    const json_allocator& allocator = reader->allocator;
    allocator.free(allocator.user, info->aliases.items);
    allocator.free(allocator.user, info->certificates.items);
    allocator.free(allocator.user, info->sysusers.items);
    info->aliases = {};
    info->certificates = {};
    info->sysusers = {};
}

void domain_info_free(json_reader* reader, domain_info* info)
{
    if (info == nullptr)
        return;
    domain_info_clear(reader, info);
    reader->allocator.free(reader->allocator.user, info);
}
