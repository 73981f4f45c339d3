// Binding of the transport_info document: members other than "domains" and,
// in an element, other than its three strings are skipped whatever they
// hold; a member given twice keeps its last value. The first failure is left
// as the reader's error code and ends the walk.
#include "transport_info.h"

#include "runtime/json_members.h"
#include "runtime/json_reader.h"
#include "runtime/json_walk.h"

namespace {

constexpr json_member<transport_info_domain> kDomainMembers[] = {
    {"domain", json_store_string<&transport_info_domain::domain>, true},
    {"ip4_addr", json_store_string<&transport_info_domain::ip4_addr>, true},
    {"ip6_addr", json_store_string<&transport_info_domain::ip6_addr>, true},
};

void read_domains(json_reader* reader, transport_info* info)
{
    info->count = 0;
    json_for_each_element(reader, [&] {
        if (info->count == info->capacity && !json_grow(reader, info->domains, info->capacity)) {
            json_fail(reader, JSON_ERR_NO_MEMORY);
            return;
        }
        json_read_members(reader, &info->domains[info->count], kDomainMembers);
        ++info->count;
    });
}

constexpr json_member<transport_info> kMembers[] = {
    {"domains", read_domains, true},
};

} // namespace

transport_info* transport_info_new(json_reader* reader)
{
    return static_cast<transport_info*>(json_alloc_zeroed(reader, sizeof(transport_info)));
}

int transport_info_parse(json_reader* reader, transport_info* info)
{
    return json_read_members(reader, info, kMembers);
}

void transport_info_clear(json_reader* reader, transport_info* info)
{
    reader->allocator.free(reader->allocator.user, info->domains);
    info->domains = nullptr;
    info->count = 0;
    info->capacity = 0;
}

void transport_info_free(json_reader* reader, transport_info* info)
{
    if (info == nullptr)
        return;
    transport_info_clear(reader, info);
    reader->allocator.free(reader->allocator.user, info);
}
