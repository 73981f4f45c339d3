// The domain_info document as mail-provision reads it from standard input:
// cut at the first NUL, bound, and turned into the records a run applies.
// A refused document must give one of the reader's error codes and a
// message; an accepted one must convert without a throw, satisfy the checks
// the binding promises, and come back the same when written out as JSON and
// bound again.
#include "fuzz_input.h"
#include "json_text.h"
#include "mail-provision/domain_info.h"
#include "mail-provision/mail_config.h"
#include "runtime/json_reader.h"
#include "runtime/name_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using fuzz::fail;

// One binding's outcome: the reader's code and message, and, only when the code is 0, the two
// configs converted from the record and the record written back, so a refused binding leaves them
// default and empty.
struct Bound {
    int code;
    std::string message;
    DomainMailConfig domain;
    SubscriptionMailConfig subscription;
    std::string written; // the record as JSON, after success only
};

// Writes each field the binding reads back into the same nested shape, so binding the result again
// must give an equal record; limits go out as plain integers through std::to_string.
std::string writeDocument(const domain_info& info)
{
    std::string out = "{\"domain\": {\"name\": " + fuzz::jsonString(info.domain_name) +
                      ", \"aliases\": " + fuzz::jsonStringArray(info.aliases) + ", \"certificates\": [";
    // Entries after the first are preceded by ", ", so an empty list comes out as "[]".
    for (size_t i = 0; i < info.certificates.count; ++i)
        out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + fuzz::jsonString(info.certificates.items[i].name) +
               ", \"certfile\": " + fuzz::jsonString(info.certificates.items[i].certfile) + "}";
    out += std::string("], \"enabled\": ") + fuzz::jsonBool(info.enabled) +
           ", \"non_existent\": {\"type\": " + fuzz::jsonString(info.non_existent_type) +
           ", \"arg\": " + fuzz::jsonString(info.non_existent_arg) +
           "}, \"vhost_id\": " + fuzz::jsonString(info.vhost_id) +
           ", \"outgoing_limit\": " + std::to_string(info.domain_outgoing_limit) +
           ", \"is_main\": " + fuzz::jsonBool(info.is_main) +
           ", \"transport\": {\"type\": " + fuzz::jsonString(info.transport_type) +
           ", \"ipv4\": " + fuzz::jsonString(info.transport_ipv4) +
           ", \"ipv6\": " + fuzz::jsonString(info.transport_ipv6) +
           "}}, \"subscription\": {\"name\": " + fuzz::jsonString(info.subscription_name) +
           ", \"sysusers\": " + fuzz::jsonStringArray(info.sysusers) +
           ", \"outgoing_limit\": " + std::to_string(info.subscription_outgoing_limit) +
           ", \"allow_sendmail\": " + fuzz::jsonBool(info.allow_sendmail) + "}}";
    return out;
}

// What the binding promises of an accepted record, beyond the conversion.
void checkAccepted(const domain_info& info)
{
    if (!is_valid_domain_name(info.domain_name) || !is_valid_domain_name(info.subscription_name))
        fail("accepted a domain or subscription name that is not valid");
    for (size_t i = 0; i < info.aliases.count; ++i)
        if (!is_valid_domain_name(info.aliases.items[i]))
            fail("accepted an alias that is not valid");
    for (size_t i = 0; i < info.certificates.count; ++i) {
        const domain_info_certificate& certificate = info.certificates.items[i];
        // Wrapping certfile in slashes lets one "/../" search also catch ".." at either end:
        // "../x" becomes "/../x/" and is refused, while "a..b" stays "/a..b/" and passes.
        if (certificate.name == nullptr || certificate.certfile == nullptr || *certificate.name == '-' ||
            std::strstr((std::string("/") + certificate.certfile + "/").c_str(), "/../") != nullptr)
            fail("accepted a certificate the tools must not see");
    }
    // Only emptiness is checked here; the strings themselves are compared after the second
    // binding.
    for (size_t i = 0; i < info.sysusers.count; ++i)
        if (*info.sysusers.items[i] == '\0')
            fail("accepted an empty system user");
    if (*info.vhost_id == '\0')
        fail("accepted an empty vhost id");
}

// Binds text once and returns its outcome; any broken property goes through fail, which aborts
// instead of returning.
Bound bindDocument(const std::string& text)
{
    // As mail-provision: the document ends at the first NUL byte.
    std::vector<char> document(text.c_str(), text.c_str() + std::strlen(text.c_str()) + 1);
    // The reader gets a NUL-terminated copy that stops at the first NUL byte of text.
    std::unique_ptr<json_reader, decltype(&json_reader_free)> reader(json_reader_new(document.data(), nullptr),
                                                                     json_reader_free);
    domain_info* info = reader ? domain_info_new(reader.get()) : nullptr;
    if (info == nullptr)
        fail("no reader or record");
    // The record's release needs the live reader; owned is declared after reader, so it is
    // destroyed first and the record is freed before the reader.
    auto release = [&reader](domain_info* record) { domain_info_free(reader.get(), record); };
    std::unique_ptr<domain_info, decltype(release)> owned(info, release);

    // Code and message are captured before any check, so a refused document still returns both to
    // the caller.
    Bound bound{domain_info_parse(reader.get(), info), json_error_message(reader.get()), {}, {}, {}};
    // The returned code and the reader's stored error must agree.
    if (bound.code != reader->error)
        fail("returned code " + std::to_string(bound.code) + " but the reader holds " + std::to_string(reader->error));
    // Accepted range: 0 through JSON_ERR_CONSTRAINT, except JSON_ERR_ENDED.
    if (bound.code < 0 || bound.code > JSON_ERR_CONSTRAINT || bound.code == JSON_ERR_ENDED)
        fail("code outside the reader's codes: " + std::to_string(bound.code));
    if (bound.code != 0)
        return bound;
    // The promises are checked only for an accepted record, before conversion, so a broken promise
    // is reported as such rather than as a conversion error.
    checkAccepted(*info);
    try {
        bound.domain = makeDomainMailConfig(*info);
        bound.subscription = makeSubscriptionMailConfig(*info);
    } catch (const std::exception& e) {
        fail(std::string("an accepted document failed to convert: ") + e.what());
    }
    // Written from the parsed record, not from the input text, so the second binding tests what
    // the reader kept.
    bound.written = writeDocument(*info);
    return bound;
}

// Field-by-field equality of everything the domain config holds.
bool sameDomain(const DomainMailConfig& a, const DomainMailConfig& b)
{
    return a.name == b.name && a.aliases == b.aliases && a.certificates == b.certificates &&
           a.nonExistentMode == b.nonExistentMode && a.nonExistentArg == b.nonExistentArg && a.vhostId == b.vhostId &&
           a.outgoingLimit == b.outgoingLimit && a.isMain == b.isMain && a.transportType == b.transportType &&
           a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.enabled == b.enabled;
}

bool sameSubscription(const SubscriptionMailConfig& a, const SubscriptionMailConfig& b)
{
    return a.name == b.name && a.outgoingLimit == b.outgoingLimit && a.sysusers == b.sysusers &&
           a.allowSendmail == b.allowSendmail;
}

} // namespace

// A refused input ends the run with no check beyond the code; an accepted one is written, bound
// again, and must be accepted, give equal configs and write the same text, so one round trip is a
// fixed point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bound first = bindDocument(fuzz::asText(data, size));
    if (first.code != 0)
        return 0;
    const Bound second = bindDocument(first.written);
    // The written document is printed so the refused text can be seen at once.
    if (second.code != 0)
        fail("the record written back is refused: " + second.message + "\n" + first.written);
    if (!sameDomain(first.domain, second.domain) || !sameSubscription(first.subscription, second.subscription) ||
        second.written != first.written)
        fail("the record written back binds differently:\n" + first.written + "\n" + second.written);
    return 0;
}
