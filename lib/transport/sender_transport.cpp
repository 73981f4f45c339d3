// Sender transports: their smtp service in master.cf (through the process's
// MasterCf, whose locks are held from the load on) and their record in
// sdd_transport_maps (through postmap under the map's lock). Service names
// put the domain and the addresses side by side with "-" between them and
// in place of every ":", so a name is matched by taking it apart again, not
// by its first or last characters alone: the transports of shop and of
// shop-x, or of 2001:db8::1 and db8::1, share those.
#include "transport/sender_transport.h"

#include "mail/map_editor.h"
#include "mail/map_store.h"
#include "runtime/exceptions.h"
#include "runtime/name_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vantor::mail::postfix {

namespace {

// These failures carry no system error; errno is cleared so that the report
// does not show a stale one.
[[noreturn]] void refuse(const char* text)
{
    errno = 0;
    throw SystemError(text, 0);
}

[[noreturn]] void refuseValue(const char* format, const std::string& value)
{
    throw std::invalid_argument((boost::format(format) % value).str());
}

bool isIpv4(const std::string& text)
{
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Any spelling in lower case: the services named before every address was
// given one spelling are still ours to remove.
bool isLowerCaseIpv6(const std::string& text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1 &&
           std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isIpv6(const std::string& text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string dashed(std::string text)
{
    std::replace(text.begin(), text.end(), ':', '-');
    return text;
}

std::string undashed(std::string_view text)
{
    std::string result(text);
    std::replace(result.begin(), result.end(), '-', ':');
    return result;
}

// The IPv6 part of a service name: nothing or a dashed address.
bool isIpv6Part(std::string_view text)
{
    return text.empty() || isLowerCaseIpv6(undashed(text));
}

bool isIpv4Part(std::string_view text)
{
    return text.empty() || isIpv4(std::string(text));
}

// "<IPv4>-<dashed IPv6>", either part possibly empty. An IPv4 address has no
// "-", so the first one ends it.
bool isAddressPart(std::string_view text)
{
    const std::size_t dash = text.find('-');
    return dash != std::string_view::npos && isIpv4Part(text.substr(0, dash)) && isIpv6Part(text.substr(dash + 1));
}

const char* preference(const std::string& ip4, const std::string& ip6)
{
    if (!ip4.empty())
        return "ipv4";
    return ip6.empty() ? "any" : "ipv6";
}

std::string ipServiceName(const std::string& ip4, const std::string& ip6)
{
    return dashed(senderTransportPrefix + ip4 + "-" + ip6);
}

std::string domainServiceName(const std::string& domain, const std::string& ip4, const std::string& ip6)
{
    return dashed(senderTransportPrefix + domain + "-" + ip4 + "-" + ip6);
}

void fillService(MasterCfModule& service, std::string name, const std::string& ip4, const std::string& ip6)
{
    service.name = std::move(name);
    service.type = ModuleType::Unix;
    service.chroot = false;
    service.command = {"smtp", "-o smtp_bind_address=" + ip4, "-o smtp_bind_address6=" + ip6,
                       std::string("-o smtp_address_preference=") + preference(ip4, ip6)};
    if (ip4.empty() != ip6.empty())
        service.command.push_back(ip4.empty() ? "-o inet_protocols=ipv6" : "-o inet_protocols=ipv4");
}

std::unique_ptr<IpSenderTransport> makeTransport(const IpSenderTransportManager& manager)
{
    return std::make_unique<IpSenderTransport>(manager.ip4, manager.ip6);
}

std::unique_ptr<DomainSenderTransport> makeTransport(const DomainSenderTransportManager& manager)
{
    return std::make_unique<DomainSenderTransport>(manager.domain, manager.ip4, manager.ip6);
}

// The name makeTransport's service gets, without building the service:
// check runs for every domain of a document before anything is made.
std::string serviceName(const IpSenderTransportManager& manager)
{
    return ipServiceName(manager.ip4, manager.ip6);
}

std::string serviceName(const DomainSenderTransportManager& manager)
{
    return domainServiceName(manager.domain, manager.ip4, manager.ip6);
}

} // namespace

void checkSenderTransportValues(const std::string& domain, const std::string& ip4, const std::string& ip6)
{
    if (!domain.empty() && !is_valid_domain_name(domain.c_str()))
        refuseValue(msg::invalidSenderDomain, domain);
    if (!ip4.empty() && !isIpv4(ip4))
        refuseValue(msg::invalidIpv4Address, ip4);
    if (ip6.empty())
        return;
    if (!isIpv6(ip6))
        refuseValue(msg::invalidIpv6Address, ip6);
    // Only the canonical spelling: another one would name a second service
    // for the same address.
    if (const std::string spelt = canonicalIpv6Address(ip6); spelt != ip6)
        throw std::invalid_argument((boost::format(msg::ipv6NotCanonical) % ip6 % spelt).str());
}

std::string canonicalIpv6Address(const std::string& text)
{
    in6_addr address;
    char spelt[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1 ||
        inet_ntop(AF_INET6, &address, spelt, sizeof spelt) == nullptr)
        return text;
    return spelt;
}

std::string lowerCaseDomain(const std::string& domain)
{
    std::string lower = domain;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

IpSenderTransport::IpSenderTransport(const std::string& ip4, const std::string& ip6) : ip4(ip4), ip6(ip6)
{
    fillService(*this, ipServiceName(ip4, ip6), ip4, ip6);
}

bool IpSenderTransport::matches(const MasterCfModule& service) const
{
    const std::string_view name = service.name;
    if (!ip4.empty()) {
        const std::string prefix = dashed(senderTransportPrefix + ip4 + "-");
        return name.starts_with(prefix) && isIpv6Part(name.substr(prefix.size()));
    }
    if (ip6.empty())
        refuse(msg::ipMatchWithoutAddress);
    // What comes before the IPv6 part must end in a whole IPv4 part:
    // "vantor-<IPv4>" or "vantor-<domain>-<IPv4>".
    const std::string suffix = dashed("-" + ip6);
    if (!name.ends_with(suffix))
        return false;
    const std::string_view head = name.substr(0, name.size() - suffix.size());
    if (!head.starts_with(senderTransportPrefix))
        return false;
    return isIpv4Part(head.substr(head.rfind('-') + 1));
}

DomainSenderTransport::DomainSenderTransport(const std::string& domain, const std::string& ip4, const std::string& ip6)
    : domain(lowerCaseDomain(domain))
{
    fillService(*this, domainServiceName(domain, ip4, ip6), ip4, ip6);
    command.push_back("-o smtp_helo_name=" + domain);
}

bool DomainSenderTransport::matches(const MasterCfModule& service) const
{
    if (domain.empty())
        refuse(msg::domainMatchWithoutDomain);
    const std::string prefix = dashed(senderTransportPrefix + domain + "-");
    const std::string_view name = service.name;
    return name.starts_with(prefix) && isAddressPart(name.substr(prefix.size()));
}

template <class T>
SenderTransportManager<T>::SenderTransportManager(const std::string& domain, const std::string& ip4,
                                                  const std::string& ip6)
    : domain(domain), ip4(ip4), ip6(ip6)
{
}

template <class T>
void SenderTransportManager<T>::check() const
{
    if (domain.empty())
        refuse(msg::emptyDomain);
    if (ip4.empty() && ip6.empty())
        refuse(msg::noAddress);
    checkSenderTransportValues(domain, ip4, ip6);
    // A long domain fits a domain name but not a socket path.
    if (const std::string name = serviceName(*this); name.size() > senderTransportNameMax)
        refuseValue(msg::serviceNameTooLong, name);
}

template <class T>
SenderTransportRecord SenderTransportManager<T>::addService(MasterCf& config)
{
    check();
    transport = makeTransport(*this);
    config.add(*transport, true);
    return {"@" + domain, transport->name + ":"};
}

template <class T>
void SenderTransportManager<T>::add()
{
    check();
    MasterCf& config = MasterCf::instance();
    config.load(false);
    const SenderTransportRecord record = addService(config);
    // Before the map: a domain mapped to a service Postfix does not have
    // would have its mail deferred.
    config.save(false);
    MapEditor editor(true, true);
    editor.putRecord(sddTransportMap, record.first, record.second);
}

template <class T>
void SenderTransportManager<T>::removeDomain()
{
    checkSenderTransportValues(domain, ip4, ip6);
    deleteMapKey(sddTransportMap, "@" + domain);
}

template <class T>
void SenderTransportManager<T>::removeTransport()
{
    checkSenderTransportValues(domain, ip4, ip6);
    MasterCf& config = MasterCf::instance();
    config.load(false);
    transport = makeTransport(*this);
    for (const MasterCfModule& service : config.list())
        if (service.type == ModuleType::Unix && transport->matches(service))
            config.remove(service.name, ModuleType::Unix);
    config.save(false);
}

template class SenderTransportManager<IpSenderTransport>;
template class SenderTransportManager<DomainSenderTransport>;

std::unique_ptr<BaseSenderTransportManager> makeSenderTransportManager(const std::string& type,
                                                                       const std::string& domain,
                                                                       const std::string& ip4, const std::string& ip6)
{
    const std::string lower = lowerCaseDomain(domain);
    const std::string spelt = canonicalIpv6Address(ip6);
    if (type == "domain-ip")
        return std::make_unique<IpSenderTransportManager>(lower, ip4, spelt);
    if (type == "domain-name")
        return std::make_unique<DomainSenderTransportManager>(lower, ip4, spelt);
    return nullptr;
}

} // namespace vantor::mail::postfix
