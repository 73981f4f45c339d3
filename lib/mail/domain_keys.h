// DomainKeys signing keys of the mail domains: one directory per domain under
// /etc/domainkeys, one file per key. File-system failures throw
// std::filesystem::filesystem_error; a name that is not a domain name (or a
// key name that is not a single path component) throws std::invalid_argument
// before any path is built.
#pragma once

#include <string>

namespace vantor::mail {

inline constexpr char DOMAIN_KEYS_ROOT[] = "/etc/domainkeys";

namespace domain_keys_msg {
// The std::invalid_argument texts, followed by the name and "'".
inline constexpr char invalidDomainName[] = "invalid domain name '";
inline constexpr char invalidKeyName[] = "invalid key name '";
} // namespace domain_keys_msg

// Copies the source domain's keys over the target's (same names replaced,
// others kept); what lies below the target then belongs to root and
// popuser's group, files 0640 and directories 0755. Both names are
// lower-cased. True when there was nothing to copy or the owners and modes
// were set; false when popuser does not exist (nothing is copied then).
bool copyDomainKeys(const std::string& sourceDomain, const std::string& targetDomain);

// The domain's whole key directory; true when anything was removed.
bool removeDomainKeys(const std::string& domain);
// One key file; true when it was removed.
bool removeDomainKey(const std::string& domain, const std::string& keyName);
// Creates the domain directory (root, 0755) when missing and copies the
// source file to the key atomically (root, popuser's group, 0640). True when
// the copy succeeded.
bool installDomainKey(const std::string& domain, const std::string& sourceFile, const std::string& keyName);
// Renames the old domain's directory, when there is one, to the new name.
// Both names are lower-cased. Always true.
bool renameDomainKeys(const std::string& oldDomain, const std::string& newDomain);

} // namespace vantor::mail
