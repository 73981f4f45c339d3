// Domain-level lookup-table edits: domain, admin alias, alias domain,
// catch-all, bounce and certificate records, built from the caller's names and
// the mail-data queries and handed to a MapEditor. Names are checked before
// the first change, so a bad one throws std::invalid_argument and leaves every
// table as it was; table failures propagate from the store.
#include "mail/domain_maps.h"

#include "mail/mail_data.h"
#include "mail/mailbox_maps.h"
#include "mail/map_editor.h"
#include "mail/maildir_quota_messages.h"
#include "runtime/heap_text.h"
#include "runtime/ini.h"
#include "runtime/name_check.h"
#include "runtime/shell_quote.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vantor::mail {

namespace {

constexpr char builtinAdminAliases[] = "anonymous drweb kluser mailer-daemon postmaster root";
constexpr char builtinExtendedAdminAliases[] =
    "anonymous drweb drweb-daemon kluser mailer-daemon mailman postmaster root";

} // namespace

std::vector<std::string> adminAliasNames(bool extended)
{
    std::string text = extended ? builtinExtendedAdminAliases : builtinAdminAliases;
    const vantor::HeapText configured(ini_get_value(panelIniPath, "mail", "adminAliases"));
    if (configured)
        text = configured.get();

    std::vector<std::string> names;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        for (char& c : word)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(std::move(word));
    }
    return names;
}

namespace postfix {

namespace {

using Record = MapEditor::Record;
using Records = std::vector<Record>;
using Names = std::vector<std::string>;

// Names reach keys and values unchanged: a blank, comma or control byte would
// split a record or add a destination to it, so only names that pass the
// panel's checks go on. The checks read C strings, so a NUL is refused first.
void checkName(const std::string& name, int (*valid)(const char*), const char* refusal)
{
    if (name.find('\0') != std::string::npos || !valid(name.c_str()))
        throw std::invalid_argument(refusal + name + "'");
}

void requireDomain(const std::string& domain)
{
    checkName(domain, is_valid_domain_name, quota_msg::invalidDomain);
}

void requireDomains(const Names& domains)
{
    for (const std::string& domain : domains)
        requireDomain(domain);
}

void requireMailname(const std::string& mailname)
{
    checkName(mailname, is_valid_mailname, quota_msg::invalidMailname);
}

std::string mailAddress(const std::string& name, const std::string& domain)
{
    return name + "@" + domain;
}

// Mail names and their aliases of the domain, every name checked.
std::vector<MailnameAliases> checkedMailnamesWithAliases(const std::string& domain)
{
    std::vector<MailnameAliases> entries = list_mailnames_with_aliases(domain);
    for (const MailnameAliases& entry : entries) {
        requireMailname(entry.mailname);
        for (const std::string& alias : entry.aliases)
            requireMailname(alias);
    }
    return entries;
}

// The alias domain record and the addresses of the domain's mailboxes and
// their aliases under alias, every mail name checked.
Records aliasAddressRecords(const std::string& domain, const std::string& alias)
{
    Records records = {{alias, "1"}};
    for (const MailnameAliases& entry : checkedMailnamesWithAliases(domain)) {
        const std::string target = mailAddress(entry.mailname, domain);
        for (const std::string& mailAlias : entry.aliases)
            records.emplace_back(mailAddress(mailAlias, alias), target);
        records.emplace_back(mailAddress(entry.mailname, alias), target);
    }
    return records;
}

Names checkedAdminAliasNames()
{
    Names names = adminAliasNames(false);
    for (const std::string& name : names)
        requireMailname(name);
    return names;
}

// The admin aliases of the domain, delivered locally.
Records adminAliasRecords(const std::string& domain)
{
    Records records;
    for (const std::string& name : checkedAdminAliasNames())
        records.emplace_back(mailAddress(name, domain), mailAddress(name, localDomain));
    return records;
}

Names checkedDomainWithAliases(const std::string& domain)
{
    requireDomain(domain);
    Names domains = list_domaliases_by_domain(domain, true);
    requireDomains(domains);
    return domains;
}

// kestrow gets the message as one shell word inside a quoted alias value, so
// its blanks and shell characters are escaped for both readers: the first
// pass for the shell, the second for the alias value's own quoting. Newlines
// become blanks first, since a record is one line.
std::string bounceCommand(std::string message)
{
    std::string command = std::string("\"|") + bounceProgram;
    if (!message.empty()) {
        for (char& c : message) {
            if (c == '\n')
                c = ' ';
        }
        command += ' ';
        command += shellEscape(shellEscape(message));
    }
    return command + '"';
}

std::string base64(const std::string& data)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t left = data.size() - i;
        unsigned long group = static_cast<unsigned char>(data[i]) << 16;
        if (left > 1)
            group |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(data[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// True when line is marker followed by nothing but white space. The set is
// spelled out rather than taken from isspace(), whose answer depends on the
// locale.
bool isMarkerLine(std::string_view line, std::string_view marker)
{
    return line.starts_with(marker) && line.find_first_not_of(" \t\n\v\f\r", marker.size()) == std::string_view::npos;
}

// The file's lines without its certificate signing request blocks, each
// ending in a newline; empty when the file cannot be opened.
std::string certificateText(const std::string& pemPath)
{
    std::ifstream file(pemPath);
    std::string text;
    bool inRequest = false;
    for (std::string line; std::getline(file, line);) {
        if (isMarkerLine(line, "-----BEGIN CERTIFICATE REQUEST-----"))
            inRequest = true;
        else if (isMarkerLine(line, "-----END CERTIFICATE REQUEST-----"))
            inRequest = false;
        else if (!inRequest)
            text += line + '\n';
    }
    return text;
}

} // namespace

void MapEditor::setCatchAll(const std::vector<std::string>& domains, const std::string& address)
{
    requireDomains(domains);
    Records records;
    for (const std::string& domain : domains)
        records.emplace_back("@" + domain, address);
    putRecords(virtualMap, records.begin(), records.end());
}

void MapEditor::setDomainCatchAll(const std::string& domain, const std::string& address)
{
    setCatchAll(checkedDomainWithAliases(domain), address);
}

void MapEditor::setBounce(const std::vector<std::string>& domains, const std::string& message)
{
    requireDomains(domains);
    const std::string command = bounceCommand(message);
    Records redirects;
    for (const std::string& domain : domains) {
        const std::string alias = bounceAliasPrefix + domain;
        putRecord(aliasesMap, alias, command);
        redirects.emplace_back("@" + domain, mailAddress(alias, localDomain));
    }
    putRecords(virtualMap, redirects.begin(), redirects.end());
}

void MapEditor::setDomainBounce(const std::string& domain, const std::string& message)
{
    setBounce(checkedDomainWithAliases(domain), message);
}

void MapEditor::addAdminAliases(const std::string& domain)
{
    requireDomain(domain);
    const Records records = adminAliasRecords(domain);
    putRecords(virtualMap, records.begin(), records.end());
}

void MapEditor::removeAdminAliases(const std::string& domain)
{
    requireDomain(domain);
    Names keys;
    for (const std::string& name : checkedAdminAliasNames())
        keys.push_back(mailAddress(name, domain));
    deleteKeys(virtualMap, keys.begin(), keys.end());
}

void MapEditor::addDomain(const std::string& domain)
{
    requireDomain(domain);
    checkedAdminAliasNames();
    const Names mailnames = list_mailnames_by_domain(domain);
    for (const std::string& mailname : mailnames)
        requireMailname(mailname);

    putRecord(virtualDomainsMap, domain, domain + "/");
    addAdminAliases(domain);
    for (const std::string& mailname : mailnames)
        addMailboxToMaps(*this, domain, mailname);
}

void MapEditor::removeDomain(const std::string& domain)
{
    requireDomain(domain);
    checkedAdminAliasNames();
    requireDomains(list_domaliases_by_domain(domain, false));
    const Names mailnames = list_mailnames_by_domain(domain);
    for (const std::string& mailname : mailnames)
        requireMailname(mailname);

    MapEditor editor(true, true);
    editor.deleteKey(virtualDomainsMap, domain);
    editor.removeAdminAliases(domain);
    editor.removeDomainAliasKeys(domain);
    for (const std::string& mailname : mailnames)
        removeMailboxFromMaps(domain, mailname, keepMailboxDir);
}

void MapEditor::addOrRemoveDomain(const std::string& domain, bool remove)
{
    if (remove)
        removeDomain(domain);
    else
        addDomain(domain);
}

void MapEditor::addDomainAlias(const std::string& domain, const std::string& alias)
{
    requireDomain(domain);
    requireDomain(alias);
    checkedAdminAliasNames();
    const Records records = aliasAddressRecords(domain, alias);

    addAdminAliases(alias);
    putRecords(virtualMap, records.begin(), records.end());
}

void MapEditor::removeDomainAliasKeys(const std::string& domain)
{
    requireDomain(domain);
    Names keys = list_domaliases_by_domain(domain, false);
    requireDomains(keys);
    keys.push_back(domain);
    for (std::string& key : keys)
        key.insert(0, "@");
    deleteKeys(virtualMap, keys.begin(), keys.end());
}

void setDomainCatchAll(const std::string& domain, const std::string& address)
{
    MapEditor(true, true).setDomainCatchAll(domain, address);
}

void setDomainBounce(const std::string& domain, const std::string& message)
{
    MapEditor(true, true).setDomainBounce(domain, message);
}

void addDomain(const std::string& domain)
{
    MapEditor(true, true).addDomain(domain);
}

void addAdminAliases(const std::string& domain)
{
    MapEditor(true, true).addAdminAliases(domain);
}

void removeAdminAliases(const std::string& domain)
{
    MapEditor(true, true).removeAdminAliases(domain);
}

void removeDomainAliasKeys(const std::string& domain)
{
    MapEditor(true, true).removeDomainAliasKeys(domain);
}

void addDomainAlias(const std::string& domain, const std::string& alias)
{
    MapEditor(true, true).addDomainAlias(domain, alias);
}

std::vector<std::pair<std::string, std::string>> aliasDomainRecords(const std::string& domain, const std::string& alias)
{
    requireDomain(domain);
    requireDomain(alias);
    Records records = adminAliasRecords(alias);
    for (Record& record : aliasAddressRecords(domain, alias))
        records.push_back(std::move(record));
    for (const Record& record : records)
        checkMapRecord(record.first, record.second);
    return records;
}

void addMailAliasRecords(const std::string& domain)
{
    requireDomain(domain);
    Records records;
    for (const MailnameAliases& entry : checkedMailnamesWithAliases(domain)) {
        for (const std::string& alias : entry.aliases)
            records.emplace_back(mailAddress(alias, domain), mailAddress(entry.mailname, domain));
    }
    MapEditor(true, true).putRecords(virtualMap, records.begin(), records.end());
}

void removeMailAliasRecords(const std::string& domain)
{
    requireDomain(domain);
    Names keys;
    for (const MailnameAliases& entry : checkedMailnamesWithAliases(domain)) {
        for (const std::string& alias : entry.aliases)
            keys.push_back(mailAddress(alias, domain));
    }
    MapEditor(true, true).deleteKeys(virtualMap, keys.begin(), keys.end());
}

void removeDomainCertificate(const std::string& domain)
{
    requireDomain(domain);
    MapEditor(true, true).deleteKey(certsMap, domain);
}

void putDomainCertificate(const std::string& domain, const std::string& pemPath)
{
    requireDomain(domain);
    MapEditor(true, true).putRecord(certsMap, domain, base64(certificateText(pemPath)));
}

} // namespace postfix

} // namespace vantor::mail
