// The transport_info document as transport-sync reads it from standard
// input, then the checks it runs on every element before any change. A
// refused document must give one of the reader's error codes; an accepted
// one must come back the same when written out as JSON and bound again. An
// element that passes the checks must give a service line that the
// master.cf grammar reads back as the same service, one its own transport
// recognises: otherwise transport-sync would write a master.cf that it, or
// Postfix, could not read.
#include "fuzz_input.h"
#include "json_text.h"
#include "master_cf_service.h"
#include "runtime/exceptions.h"
#include "runtime/json_reader.h"
#include "transport-sync/transport_info.h"
#include "transport/master_cf.h"
#include "transport/master_cf_parser.h"
#include "transport/sender_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using fuzz::fail;
using fuzz::sameService;

namespace postfix = vantor::mail::postfix;

struct Entry {
    std::string domain;
    std::string ip4;
    std::string ip6;
    bool operator==(const Entry&) const = default;
};

struct Bound {
    int code;
    std::vector<Entry> entries;
    std::string written;
};

Bound bindDocument(const std::string& text)
{
    // As transport-sync: the document ends at the first NUL byte.
    std::string document = text;
    document.resize(std::strlen(document.c_str()));
    std::unique_ptr<json_reader, decltype(&json_reader_free)> reader(json_reader_new(document.data(), nullptr),
                                                                     json_reader_free);
    transport_info* info = reader ? transport_info_new(reader.get()) : nullptr;
    if (info == nullptr)
        fail("no reader or record");
    auto release = [&reader](transport_info* record) { transport_info_free(reader.get(), record); };
    std::unique_ptr<transport_info, decltype(release)> owned(info, release);

    Bound bound{transport_info_parse(reader.get(), info), {}, {}};
    json_error_message(reader.get());
    if (bound.code != reader->error)
        fail("returned code " + std::to_string(bound.code) + " but the reader holds " + std::to_string(reader->error));
    if (bound.code < 0 || bound.code > JSON_ERR_CONSTRAINT || bound.code == JSON_ERR_ENDED)
        fail("code outside the reader's codes: " + std::to_string(bound.code));
    if (info->count > info->capacity)
        fail("more elements counted than allocated");
    if (bound.code != 0)
        return bound;
    bound.written = "{\"domains\": [";
    for (size_t i = 0; i < info->count; ++i) {
        const transport_info_domain& element = info->domains[i];
        if (element.domain == nullptr || element.ip4_addr == nullptr || element.ip6_addr == nullptr)
            fail("an accepted element lacks a member");
        bound.entries.push_back({element.domain, element.ip4_addr, element.ip6_addr});
        bound.written += std::string(i == 0 ? "" : ", ") + "{\"domain\": " + fuzz::jsonString(element.domain) +
                         ", \"ip4_addr\": " + fuzz::jsonString(element.ip4_addr) +
                         ", \"ip6_addr\": " + fuzz::jsonString(element.ip6_addr) + "}";
    }
    bound.written += "]}";
    return bound;
}

// The element as one manager kind checks and writes it.
template <class Manager>
void checkElement(const Entry& entry)
{
    Manager manager(entry.domain, entry.ip4, entry.ip6);
    manager.domain = postfix::lowerCaseDomain(manager.domain);
    try {
        manager.check();
    } catch (const std::invalid_argument&) {
        return;
    } catch (const vantor::SystemError&) {
        return;
    }
    // check() refuses only what it should; what passes must make a sound
    // service.
    using Transport = typename std::remove_reference_t<decltype(*manager.transport)>;
    std::unique_ptr<Transport> transport;
    if constexpr (std::is_same_v<Transport, postfix::IpSenderTransport>)
        transport = std::make_unique<Transport>(manager.ip4, manager.ip6);
    else
        transport = std::make_unique<Transport>(manager.domain, manager.ip4, manager.ip6);
    std::string line;
    try {
        line = postfix::masterCfLine(*transport);
    } catch (const std::exception& e) {
        fail(std::string("a checked element has no service line: ") + e.what());
    }
    if (transport->name.size() > postfix::senderTransportNameMax)
        fail("a checked element has a service name too long: " + transport->name);
    postfix::MasterCfModel model;
    if (postfix::recognizeMasterCf(line, model) != line.size())
        fail("the grammar stops inside a written service line: " + line);
    const auto found = model.has(transport->name, postfix::ModuleType::Unix)
                           ? model.get(transport->name, postfix::ModuleType::Unix)
                           : std::pair<const postfix::MasterCfModule*, const std::string*>{nullptr, nullptr};
    if (found.first == nullptr || !sameService(*found.first, *transport) || *found.second != line)
        fail("the written service line reads back differently: " + line);
    if (!transport->matches(*found.first))
        fail("a transport does not recognise its own service: " + line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bound first = bindDocument(fuzz::asText(data, size));
    if (first.code != 0)
        return 0;
    const Bound second = bindDocument(first.written);
    if (second.code != 0 || second.entries != first.entries)
        fail("the record written back binds differently:\n" + first.written);
    for (const Entry& entry : first.entries) {
        checkElement<postfix::IpSenderTransportManager>(entry);
        checkElement<postfix::DomainSenderTransportManager>(entry);
    }
    return 0;
}
