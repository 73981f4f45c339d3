// transport-sync's run. The whole input is read and checked, and master.cf
// read and parsed, before anything changes; then the new set is put in with
// one write of master.cf and one rewrite of sdd_transport_maps, so Postfix
// never sees a half-built map, and the old services are taken out with a
// second write. IPv6 addresses are taken in inet_ntop's spelling.
#include "transport_sync.h"

#include "transport_info.h"

#include "mail/map_store.h"
#include "postfix-server/postfix-control/main_cf.h"
#include "postfix-server/postfix-control/service_control.h"
#include "runtime/exceptions.h"
#include "runtime/json_reader.h"
#include "transport/master_cf.h"
#include "transport/sender_transport.h"

#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace po = boost::program_options;
namespace postfix = vantor::mail::postfix;

using Records = std::vector<postfix::SenderTransportRecord>;

constexpr char kUnknownType[] = "Unknown transport-type argument";
constexpr char kNoRecord[] = "can not create transport_info object";
constexpr char kParseFailed[] = "can not parse data from stdin : ";
constexpr char kNoAddress[] = "either ipv4 and ip6 empty";
// boost::format text; the argument is the domain in lower case.
constexpr char kDomainTwice[] = "sender domain '%1%' is given twice with different addresses";

// One element of the document: domain, IPv4 and IPv6 address.
struct Entry {
    std::string domain;
    std::string ip4;
    std::string ip6;
};

std::vector<Entry> readTransportInfo(std::istream& input)
{
    std::string document{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    // The document ends at the first NUL byte, whatever follows it.
    document.resize(std::strlen(document.c_str()));

    std::unique_ptr<json_reader, decltype(&json_reader_free)> reader(json_reader_new(document.data(), nullptr),
                                                                     json_reader_free);
    transport_info* info = reader ? transport_info_new(reader.get()) : nullptr;
    if (info == nullptr)
        throw std::runtime_error(kNoRecord);
    auto release = [&reader](transport_info* record) { transport_info_free(reader.get(), record); };
    std::unique_ptr<transport_info, decltype(release)> owned(info, release);

    if (transport_info_parse(reader.get(), info) != 0)
        throw std::runtime_error(std::string(kParseFailed) + json_error_message(reader.get()));

    std::vector<Entry> entries;
    entries.reserve(info->count);
    for (size_t i = 0; i < info->count; ++i)
        entries.push_back({info->domains[i].domain, info->domains[i].ip4_addr, info->domains[i].ip6_addr});
    return entries;
}

// Every element is checked before the first change: a bad one further down
// must not leave the host with its transports reset and only some made again.
// A domain given twice would make a service for each pair and keep one
// record: the repeat of the same pair counts once, two pairs are refused.
template <class Manager>
std::vector<Manager> checkedManagers(const std::vector<Entry>& entries)
{
    std::vector<Manager> managers;
    managers.reserve(entries.size());
    std::map<std::string, std::pair<std::string, std::string>> pairs;
    for (const Entry& entry : entries) {
        Manager manager(postfix::lowerCaseDomain(entry.domain), entry.ip4, postfix::canonicalIpv6Address(entry.ip6));
        manager.check();
        const auto [known, added] = pairs.try_emplace(manager.domain, manager.ip4, manager.ip6);
        if (!added) {
            if (known->second != std::pair(manager.ip4, manager.ip6))
                throw std::invalid_argument((boost::format(kDomainTwice) % manager.domain).str());
            continue;
        }
        managers.push_back(std::move(manager));
    }
    return managers;
}

// The new set: its records, and the services they name.
struct NewSet {
    Records records;
    std::set<std::string> services;
};

template <class Manager>
std::function<void(postfix::MasterCf&, NewSet&)> creator(std::vector<Manager>& managers)
{
    return [&managers](postfix::MasterCf& config, NewSet& set) {
        set.records.reserve(managers.size());
        for (Manager& manager : managers) {
            set.records.push_back(manager.addService(config));
            set.services.insert(manager.transport->name);
        }
    };
}

// The reset, with the services that create adds and its records making up
// the new map. master.cf is parsed first, so a file Postfix could not have
// read stops the run before any change. Every state a kill can leave must
// let Postfix deliver: a record must never name a service master.cf lacks,
// so the new services are written beside the old ones, then the map is
// rewritten, and only then do the old services go.
void replaceSenderTransports(const std::function<void(postfix::MasterCf&, NewSet&)>& create)
{
    postfix::MasterCf& config = postfix::MasterCf::instance();
    config.load(false);

    // Names only: the services themselves change below.
    std::vector<std::string> old;
    for (const auto& [key, service] : config.services())
        if (service.type == postfix::ModuleType::Unix && service.name.starts_with(postfix::senderTransportPrefix))
            old.push_back(service.name);
    NewSet set;
    create(config, set);
    config.save(false);
    postfix::replaceMapRecords(postfix::sddTransportMap, set.records.begin(), set.records.end());
    for (const std::string& name : old)
        if (!set.services.contains(name))
            config.remove(name, postfix::ModuleType::Unix);
    config.save(false);

    // main.cf last: postmap reads it, and a main.cf changed within the current
    // second is read again and again until that second has passed.
    const std::string& mainCf = postfix::mainCfPath();
    postfix::removeMainCfParameter(mainCf, "smtp_bind_address");
    postfix::removeMainCfParameter(mainCf, "smtp_bind_address6");
}

} // namespace

void resetSenderTransports()
{
    replaceSenderTransports([](postfix::MasterCf&, NewSet&) {});
}

int syncSenderTransports(int argc, char** argv, std::istream& input)
{
    po::options_description options("Options");
    options.add_options()("transport-type,t", po::value<std::string>(),
                          "Type of transport. Should be explicit-ip, domain-ip, domain-name")(
        "ip4-addr,4", po::value<std::string>(),
        "IP v4 address")("ip6-addr,6", po::value<std::string>(),
                         "IP v6 address")("help,h", "Show usage message")("verbose,v", "Verbose output");
    po::variables_map values;
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);

    if (values.count("help")) {
        std::clog << options << std::endl;
        return 1;
    }
    // Without the option this is Boost's bad-cast failure.
    const std::string type = values["transport-type"].as<std::string>();
    const bool explicitIp = type == "explicit-ip";
    if (!explicitIp && type != "domain-ip" && type != "domain-name") {
        errno = 0;
        throw vantor::SystemError(kUnknownType, 0);
    }

    if (explicitIp) {
        const std::string ip4 = values.count("ip4-addr") ? values["ip4-addr"].as<std::string>() : "";
        const std::string ip6 =
            postfix::canonicalIpv6Address(values.count("ip6-addr") ? values["ip6-addr"].as<std::string>() : "");
        if (ip4.empty() && ip6.empty())
            throw std::runtime_error(kNoAddress);
        postfix::checkSenderTransportValues("", ip4, ip6);
        resetSenderTransports();
        const std::string& mainCf = postfix::mainCfPath();
        if (!ip4.empty())
            postfix::setMainCfParameter(mainCf, "smtp_bind_address", ip4);
        if (!ip6.empty())
            postfix::setMainCfParameter(mainCf, "smtp_bind_address6", ip6);
    } else if (type == "domain-ip") {
        auto managers = checkedManagers<postfix::IpSenderTransportManager>(readTransportInfo(input));
        replaceSenderTransports(creator(managers));
    } else {
        auto managers = checkedManagers<postfix::DomainSenderTransportManager>(readTransportInfo(input));
        replaceSenderTransports(creator(managers));
    }

    // The files are written: other transport runs need not wait for the
    // restart, and whether Postfix came back is not this run's to judge.
    postfix::MasterCf::instance().release();
    postfix_restart();
    return 0;
}

int syncSenderTransports(int argc, char** argv)
{
    // Not std::cin: kept in step with stdio, it takes the document one
    // getc at a time, a tenth of a run's own time for 1,000 domains.
    __gnu_cxx::stdio_filebuf<char> buffer(stdin, std::ios::in);
    std::istream input(&buffer);
    return syncSenderTransports(argc, argv, input);
}
