// Binding of the transport_info document: members other than "domains" and,
// in an element, other than its three strings are skipped whatever they
// hold; a member given twice keeps its last value. The first failure is left
// as the reader's error code and ends the walk.
#include "transport_info.h"

#include <string_view>

#include "runtime/json_reader.h"
#include "runtime/json_walk.h"

namespace {

void read_element(json_reader *reader, transport_info_domain *element)
{
    bool empty;
    bool seen_domain = false, seen_ip4 = false, seen_ip6 = false;
    const int code = json_for_each_member(reader, &empty, [&](std::string_view name) {
        if (name == "domain")
            seen_domain = json_read_string_field(reader, &element->domain);
        else if (name == "ip4_addr")
            seen_ip4 = json_read_string_field(reader, &element->ip4_addr);
        else if (name == "ip6_addr")
            seen_ip6 = json_read_string_field(reader, &element->ip6_addr);
        else
            return false;
        return true;
    });
    if (code == 0 && (empty || !seen_domain || !seen_ip4 || !seen_ip6))
        json_fail(reader, JSON_ERR_MISSING_FIELDS);
}

void read_domains(json_reader *reader, transport_info *info)
{
    info->count = 0;
    json_for_each_element(reader, [&] {
        if (info->count == info->capacity && !json_grow(reader, info->domains, info->capacity)) {
            json_fail(reader, JSON_ERR_NO_MEMORY);
            return;
        }
        read_element(reader, &info->domains[info->count]);
        ++info->count;
    });
}

} // namespace

transport_info *transport_info_new(json_reader *reader)
{
    return static_cast<transport_info *>(json_alloc_zeroed(reader, sizeof(transport_info)));
}

int transport_info_parse(json_reader *reader, transport_info *info)
{
    bool empty;
    bool seen_domains = false;
    const int code = json_for_each_member(reader, &empty, [&](std::string_view name) {
        if (name != "domains")
            return false;
        seen_domains = true;
        read_domains(reader, info);
        return true;
    });
    if (code != 0)
        return code;
    if (empty || !seen_domains)
        return json_fail(reader, JSON_ERR_MISSING_FIELDS);
    return 0;
}

void transport_info_clear(json_reader *reader, transport_info *info)
{
    reader->allocator.free(reader->allocator.user, info->domains);
    info->domains = nullptr;
    info->count = 0;
    info->capacity = 0;
}

void transport_info_free(json_reader *reader, transport_info *info)
{
    if (info == nullptr)
        return;
    transport_info_clear(reader, info);
    reader->allocator.free(reader->allocator.user, info);
}
