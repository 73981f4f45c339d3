// ortix-transport's run. Every value is checked before the first change, and
// a failed change leaves Postfix without a reload. An IPv6 address is taken
// in inet_ntop's spelling, however it was written, so that one address is
// one service.
#include "transport_command.h"

#include "postfix-server/postfix-control/main_cf.h"
#include "postfix-server/postfix-control/service_control.h"
#include "runtime/exceptions.h"
#include "transport/master_cf.h"
#include "transport/sender_transport.h"

#include <boost/program_options.hpp>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

namespace {

namespace po = boost::program_options;
namespace postfix = vantor::mail::postfix;

constexpr char kUnknownType[] = "Unknown transport-type argument";
constexpr char kNoCommand[] = "No command specified";

[[noreturn]] void refuse(const char* text)
{
    errno = 0;
    throw vantor::SystemError(text, 0);
}

std::string optionText(const po::variables_map& values, const char* name)
{
    return values.count(name) ? values[name].as<std::string>() : std::string();
}

} // namespace

int runTransportCommand(int argc, char** argv)
{
    po::options_description options("Options");
    options.add_options()("transport-type,t", po::value<std::string>(),
                          "Type of transport. Should be explicit-ip, domain-ip, domain-name")(
        "ip4-addr,4", po::value<std::string>(),
        "IP v4 address")("ip6-addr,6", po::value<std::string>(),
                         "IP v6 address")("domain-name,d", po::value<std::string>(), "Domain name")(
        "add-domain-to-sender-transport", "Add domain to sender transport. Also create transport if it not exists")(
        "remove-domain-from-sender-transport", "Remove domain from sender transport")(
        "remove-sender-transport", "Remove sender transport")("help,h", "Show usage message")("verbose,v",
                                                                                              "Verbose output");
    po::variables_map values;
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);

    if (values.count("help")) {
        std::clog << options << std::endl << std::flush;
        return 1;
    }
    const std::string ip4 = optionText(values, "ip4-addr");
    const std::string ip6 = postfix::canonicalIpv6Address(optionText(values, "ip6-addr"));
    const std::string domain = optionText(values, "domain-name");
    // Without the option this is Boost's bad-cast failure.
    const std::string type = values["transport-type"].as<std::string>();

    if (type == "explicit-ip") {
        postfix::checkSenderTransportValues("", ip4, ip6);
        const std::string& mainCf = postfix::mainCfPath();
        if (!ip4.empty())
            postfix::setMainCfParameter(mainCf, "smtp_bind_address", ip4);
        if (!ip6.empty())
            postfix::setMainCfParameter(mainCf, "smtp_bind_address6", ip6);
    } else {
        const std::unique_ptr<postfix::BaseSenderTransportManager> manager =
            postfix::makeSenderTransportManager(type, domain, ip4, ip6);
        if (!manager)
            refuse(kUnknownType);

        // A record removal alone leaves master.cf unread.
        bool masterCfRead = true;
        if (values.count("add-domain-to-sender-transport")) {
            manager->add();
        } else if (values.count("remove-domain-from-sender-transport")) {
            manager->removeDomain();
            masterCfRead = false;
        } else if (values.count("remove-sender-transport")) {
            manager->removeTransport();
        } else {
            refuse(kNoCommand);
        }
        // The files are written: other transport runs need not wait for the
        // reload.
        if (masterCfRead)
            postfix::MasterCf::instance().release();
    }

    // Whether Postfix took the change is not this run's to judge: the files are written.
    postfix_reload();
    return 0;
}
