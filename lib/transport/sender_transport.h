// Sender-dependent transports: an smtp service of its own in master.cf that
// binds outgoing connections to chosen addresses, and a record of
// sdd_transport_maps that sends a hosted domain's mail through it. IP-based
// transports are shared by every domain with the same address pair;
// domain-based ones belong to one domain and announce it as the HELO name.
//
// Failures: vantor::SystemError for a missing domain or address,
// std::invalid_argument for a domain or address that is not one, and the
// errors of the master.cf model and the map store below.
#pragma once

#include "transport/master_cf.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace vantor::mail::postfix {

// Every service name of these transports starts with it.
inline constexpr char senderTransportPrefix[] = "vantor-";

namespace msg {
inline constexpr char emptyDomain[] = "Empty domain name specified";
inline constexpr char noAddress[] = "You should specify at least one non-empty ip adress";
inline constexpr char ipMatchWithoutAddress[] = "failed to check transport match if domain name not specified";
inline constexpr char domainMatchWithoutDomain[] = "Failed to check transport match if domain name not specified";
// boost::format texts; the argument is the value refused.
inline constexpr char invalidSenderDomain[] = "invalid sender domain name '%1%'";
inline constexpr char invalidIpv4Address[] = "invalid IPv4 address '%1%'";
// What does not parse as an IPv6 address, a zone ("%eth0") included.
inline constexpr char invalidIpv6Address[] = "invalid IPv6 address '%1%' (not an IPv6 address, or one with a zone)";
// An address in a spelling other than canonicalIpv6Address's (the second
// argument), which every caller gives it first.
inline constexpr char ipv6NotCanonical[] = "IPv6 address '%1%' is not spelt as inet_ntop spells it: '%2%'";
inline constexpr char serviceNameTooLong[] = "sender transport service name '%1%' is longer than Postfix can listen on";
} // namespace msg

// Postfix's master listens on "private/<service name>", and a unix socket
// path longer than the address field takes stops the whole mail system at
// its next start: no service name of ours may be longer.
inline constexpr std::size_t senderTransportNameMax = 99;

// The map record: "@domain" to "service:".
using SenderTransportRecord = std::pair<std::string, std::string>;

// Whatever is given must be sound before it becomes a service name, an
// option value or a map key: a domain that passes is_valid_domain_name, an
// IPv4 address in dotted form, an IPv6 address without a zone spelt as
// canonicalIpv6Address gives it (master.cf names have no capitals, and one
// address must name one service). Empty texts pass: whether one is required
// is the caller's business.
void checkSenderTransportValues(const std::string& domain, const std::string& ip4, const std::string& ip6);

// An IPv6 address in the one spelling inet_ntop gives it ("2001:DB8:0::10"
// becomes "2001:db8::10"), so that every way of writing an address names one
// service and one record. Anything else, an address with a zone included,
// comes back unchanged for checkSenderTransportValues to refuse.
std::string canonicalIpv6Address(const std::string& text);

// The ASCII lower-case copy of a domain name.
std::string lowerCaseDomain(const std::string& domain);

// The transport of an address pair.
class IpSenderTransport : public MasterCfModule {
public:
    IpSenderTransport(const std::string& ip4, const std::string& ip6);

    // A unix service named for the same IPv4 address (whatever its IPv6
    // part) or, without one, for the same IPv6 address (the services of
    // domain transports included).
    bool matches(const MasterCfModule& service) const;

    std::string ip4;
    std::string ip6;
};

// The transport of one domain and address pair.
class DomainSenderTransport : public MasterCfModule {
public:
    DomainSenderTransport(const std::string& domain, const std::string& ip4, const std::string& ip6);

    // A service named for this domain and any address pair.
    bool matches(const MasterCfModule& service) const;

    std::string domain; // lower case
};

class BaseSenderTransportManager {
public:
    virtual ~BaseSenderTransportManager() = default;
    // Creates or replaces the transport's service and maps the domain to it.
    virtual void add() = 0;
    // Deletes the domain's map record; master.cf stays as it is.
    virtual void removeDomain() = 0;
    // Removes every unix service of the transport; the map stays as it is.
    virtual void removeTransport() = 0;
    // What add refuses, before anything is changed.
    virtual void check() const = 0;
};

// T is IpSenderTransport or DomainSenderTransport.
template <class T>
class SenderTransportManager : public BaseSenderTransportManager {
public:
    SenderTransportManager(const std::string& domain, const std::string& ip4, const std::string& ip6);

    void add() override;
    void removeDomain() override;
    void removeTransport() override;

    // What add refuses, before anything is changed: a missing domain or
    // address, one that is not sound, and a service name too long.
    void check() const override;
    // add's master.cf half on a loaded configuration that the caller saves,
    // so that many transports cost one write of master.cf and one postmap
    // run; the record to put into the map.
    SenderTransportRecord addService(MasterCf& config);

    std::string domain;
    std::string ip4;
    std::string ip6;
    std::unique_ptr<T> transport;
};

using IpSenderTransportManager = SenderTransportManager<IpSenderTransport>;
using DomainSenderTransportManager = SenderTransportManager<DomainSenderTransport>;

extern template class SenderTransportManager<IpSenderTransport>;
extern template class SenderTransportManager<DomainSenderTransport>;

// The manager of a domain-based transport type, "domain-ip" or
// "domain-name", for one domain as ortix-transport builds it and as
// mail-provision checks it before its first change: the domain in lower case,
// the IPv6 address in canonicalIpv6Address's spelling. Null for any other
// type.
std::unique_ptr<BaseSenderTransportManager> makeSenderTransportManager(const std::string& type,
                                                                       const std::string& domain,
                                                                       const std::string& ip4, const std::string& ip6);

} // namespace vantor::mail::postfix
