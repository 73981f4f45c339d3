// Conversion of the bound document into the records the driver applies.
// Only ASCII letters are lower-cased: the program never sets a locale. The
// IPv6 address is given inet_ntop's spelling.
#include "mail_config.h"

#include <algorithm>
#include <cctype>

#include "domain_info.h"
#include "transport/sender_transport.h"

namespace {

std::string lower(const char* text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

NonExistentMode parseNonExistentMode(const std::string& type)
{
    if (type == "bounce")
        return NonExistentMode::bounce;
    if (type == "catchall")
        return NonExistentMode::catchall;
    if (type == "reject")
        return NonExistentMode::reject;
    throw std::invalid_argument(
        "Non-existent mail type is not valid, should be either `reject`, `bounce` or `catchall`");
}

DomainMailConfig makeDomainMailConfig(const domain_info& info)
{
    DomainMailConfig config;
    config.name = lower(info.domain_name);
    for (size_t i = 0; i < info.aliases.count; ++i)
        config.aliases.push_back(lower(info.aliases.items[i]));
    for (size_t i = 0; i < info.certificates.count; ++i) {
        const domain_info_certificate& certificate = info.certificates.items[i];
        config.certificates[certificate.name] = std::string(CERTIFICATES_DIR) + certificate.certfile;
    }
    config.enabled = info.enabled != 0;
    config.nonExistentMode = parseNonExistentMode(info.non_existent_type);
    config.nonExistentArg = info.non_existent_arg;
    config.vhostId = info.vhost_id;
    config.outgoingLimit = info.domain_outgoing_limit;
    config.isMain = info.is_main != 0;
    config.transportType = info.transport_type;
    config.ipv4 = info.transport_ipv4;
    // One spelling, as ortix-transport takes it: the service names and
    // records of the domain and its aliases are those of any other spelling.
    config.ipv6 = vantor::mail::postfix::canonicalIpv6Address(info.transport_ipv6);
    return config;
}

SubscriptionMailConfig makeSubscriptionMailConfig(const domain_info& info)
{
    SubscriptionMailConfig config;
    config.name = lower(info.subscription_name);
    config.outgoingLimit = info.subscription_outgoing_limit;
    for (size_t i = 0; i < info.sysusers.count; ++i)
        config.sysusers.emplace_back(info.sysusers.items[i]);
    config.allowSendmail = info.allow_sendmail != 0;
    return config;
}
