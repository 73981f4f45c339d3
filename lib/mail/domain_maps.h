// Domain-level lookup-table edits, each on a direct incremental MapEditor of
// its own, and the names they build records from. Failures are the map
// store's PostfixError kinds; a name that could not form a sound key or value
// throws std::invalid_argument before any table changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantor::mail {

inline constexpr char panelIniPath[] = "/opt/vnt/admin/conf/panel.ini";

// The local parts every domain answers for: adminAliases of the "mail"
// section of panel.ini when the key is there (even empty), else the built-in
// list; split at white space and lower-cased.
std::vector<std::string> adminAliasNames(bool extended);

namespace postfix {

// Admin aliases and bounces are delivered locally on this host.
inline constexpr char localDomain[] = "localhost.localdomain";
inline constexpr char bounceAliasPrefix[] = "_vantor_bounce_";
inline constexpr char bounceProgram[] = "/usr/lib/vantor-9.0/kestrow";

void setDomainCatchAll(const std::string& domain, const std::string& address);
void setDomainBounce(const std::string& domain, const std::string& message);
void addDomain(const std::string& domain);
void addAdminAliases(const std::string& domain);
void removeAdminAliases(const std::string& domain);
void removeDomainAliasKeys(const std::string& domain);
void addDomainAlias(const std::string& domain, const std::string& alias);
// Every record addDomainAlias writes to the virtual table, read from the
// mail data and checked without changing anything, so that a caller can
// find a name the table would refuse before its first change.
std::vector<std::pair<std::string, std::string>> aliasDomainRecords(const std::string& domain,
                                                                    const std::string& alias);

// The mail alias records of the domain's mailboxes.
void addMailAliasRecords(const std::string& domain);
void removeMailAliasRecords(const std::string& domain);

void removeDomainCertificate(const std::string& domain);
// Stores the certificate of a PEM file without its signing request blocks; a
// file that cannot be opened gives an empty text, which the store refuses.
void putDomainCertificate(const std::string& domain, const std::string& pemPath);

} // namespace postfix

} // namespace vantor::mail
