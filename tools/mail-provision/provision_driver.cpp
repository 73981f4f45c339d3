// Applies one checked domain to the mail system in a fixed order: its mailbox
// directory and map entries first, then the panel's tools, each waited for.
// There is no rollback: the first failure ends the run and what was done
// stays done (every step can be run again).
#include "provision.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/domain_keys.h"
#include "mail/maildir_manager.h"
#include "mail/map_editor.h"
#include "mail/session/session_mail_data.h"
#include "process/exec_cmd.h"
#include "runtime/exceptions.h"

namespace {

// The panel's tools live at a fixed place, not under a configurable root.
const std::string kToolDir = std::string("/opt/vnt") + "/admin/sbin/";

// One command line of a panel tool: its full path, then the arguments.
class Tool {
public:
    Tool(const char* name, std::initializer_list<std::string> args) : command(kToolDir + name)
    {
        // The output is kept only for the failure report: a tool that writes
        // without end must not fill memory, nor the report twice over.
        command.keepOutputTail(vantor::ExecCmd::reportTail);
        for (const std::string& arg : args)
            command.addArg(arg);
    }
    Tool& arg(const std::string& value)
    {
        command.addArg(value);
        return *this;
    }
    void run() { command.run(); }
    void runIgnoringFailure() { command.runNoThrow(); }

private:
    vantor::ExecCmd command;
};

std::string flag(bool value)
{
    return value ? "1" : "0";
}

// Map steps run with the session mail data emptied, so the map code finds
// no mailboxes or aliases to write for the domain: provisioning writes only
// the domain's own entries.
class EmptySessionMailData {
public:
    EmptySessionMailData()
    {
        mail_db_data_t* data = get_session_mail_db_info();
        if (data == nullptr)
            throw vantor::VantorUtilException("Unable to create or obtain session mail data object");
        static char empty[] = "";
        data->name = empty;
        data->mails.count = 0;
    }
    ~EmptySessionMailData() { free_session_mail_db_info(); }
    EmptySessionMailData(const EmptySessionMailData&) = delete;
    EmptySessionMailData& operator=(const EmptySessionMailData&) = delete;
};

void addSubscription(const SubscriptionMailConfig& subscription)
{
    const std::string mainDomain = "--main-domain-name=" + subscription.name;
    const std::string limit = "--out-limit=" + std::to_string(subscription.outgoingLimit);
    const std::string sendmail = "--allow-sendmail=" + flag(subscription.allowSendmail);
    try {
        Tool("ortix-outgoing", {"--add-subscription", mainDomain, limit, sendmail}).run();
    } catch (const std::exception&) {
        // The subscription is already known to the tool: update its limits.
        Tool("ortix-outgoing", {"--set-subscription-limits", mainDomain, limit, sendmail}).run();
    }
}

void addSystemUsers(const SubscriptionMailConfig& subscription)
{
    // A system user the tool cannot take does not stop the domain's set-up.
    for (const std::string& user : subscription.sysusers)
        Tool("ortix-outgoing", {"--add-sysuser", "--main-domain-name=" + subscription.name, "--sysuser=" + user})
            .runIgnoringFailure();
}

void addDomainToOutgoing(const DomainMailConfig& domain, const SubscriptionMailConfig& subscription)
{
    const std::string name = "--domain-name=" + domain.name;
    const std::string limit = "--out-limit=" + std::to_string(domain.outgoingLimit);
    if (domain.isMain) {
        Tool("ortix-outgoing", {"--set-domain-limits", name, limit}).run();
    } else {
        Tool("ortix-outgoing", {"--remove-domain", name}).run();
        Tool("ortix-outgoing", {"--add-domain", name, "--main-domain-name=" + subscription.name, limit}).run();
    }
    Tool("ortix-outgoing", {"--unregister-vhost-id", "--vhost-id=" + domain.vhostId}).run();
    Tool("ortix-outgoing", {"--register-vhost-id", name, "--vhost-id=" + domain.vhostId}).run();
}

void provisionDomainAlias(const DomainMailConfig& domain, const std::string& alias, NonExistentMode mode)
{
    writeNonExistentMode(alias, mode, domain.nonExistentArg);
    vantor::mail::copyDomainKeys(domain.name, alias);
    Tool("ortix-outgoing", {"--remove-domain-alias", "--domain-alias-name=" + alias}).run();
    Tool("ortix-outgoing", {"--add-domain-alias", "--domain-name=" + domain.name, "--domain-alias-name=" + alias})
        .run();
}

void installCertificates(const DomainMailConfig& domain)
{
    for (const auto& [name, path] : domain.certificates) {
        for (const char* tool : {"ortix-domain", "ortix-imap"})
            Tool(tool, {"--install-certificate", "--names", name, "--certfile", path}).run();
    }
}

} // namespace

void updateDomainMaps(const std::string& domain, bool enabled)
{
    MaildirPPManager::instance().createDomainDir(domain);
    EmptySessionMailData session;
    vantor::mail::postfix::MapEditor(true, true).addOrRemoveDomain(domain, !enabled);
}

void writeNonExistentMode(const std::string& name, NonExistentMode mode, const std::string& arg)
{
    const std::vector<std::string> names{name};
    EmptySessionMailData session;
    vantor::mail::postfix::MapEditor editor(true, true);
    switch (mode) {
    case NonExistentMode::catchall:
        editor.setCatchAll(names, arg);
        return;
    case NonExistentMode::bounce:
        editor.setBounce(names, arg);
        return;
    case NonExistentMode::reject:
        return;
    }
    throw std::invalid_argument(
        "Non-existent mail type is not valid, should be either `reject`, `bounce` or `catchall`");
}

void addToSenderTransport(const std::string& name, const std::string& transportType, const std::string& ipv4,
                          const std::string& ipv6)
{
    Tool tool("ortix-transport", {"--add-domain-to-sender-transport", "--domain-name", name});
    if (!ipv4.empty())
        tool.arg("--ip4-addr").arg(ipv4);
    if (!ipv6.empty())
        tool.arg("--ip6-addr").arg(ipv6);
    tool.arg("--transport-type").arg(transportType).run();
}

void addSenderTransports(const DomainMailConfig& domain)
{
    addToSenderTransport(domain.name, domain.transportType, domain.ipv4, domain.ipv6);
    for (const std::string& alias : domain.aliases)
        addToSenderTransport(alias, domain.transportType, domain.ipv4, domain.ipv6);
}

unsigned applyDomainMailConfig(DomainMailConfig& domain, SubscriptionMailConfig& subscription)
{
    // A disabled domain keeps no bounce or catch-all entries.
    const NonExistentMode mode = domain.enabled ? domain.nonExistentMode : NonExistentMode::reject;

    updateDomainMaps(domain.name, domain.enabled);
    writeNonExistentMode(domain.name, mode, domain.nonExistentArg);
    addSubscription(subscription);
    addSystemUsers(subscription);
    addDomainToOutgoing(domain, subscription);
    for (const std::string& alias : domain.aliases)
        provisionDomainAlias(domain, alias, mode);
    installCertificates(domain);
    addSenderTransports(domain);
    return 0;
}
