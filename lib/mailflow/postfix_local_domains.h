// The domains that Postfix delivers to on this host itself (mydestination, as
// Postfix expands it from main.cf, and the host's own addresses written as
// domain literals). An address such as user%elsewhere@localhost is routed on
// by Postfix once the local domain is stripped, so whoever selects handlers
// for an address must know which domains those are.
#pragma once

#include <string>
#include <vector>

class postfix_local_domains {
public:
    postfix_local_domains() = default;
    // The names given (tests; lower case, without a trailing dot).
    explicit postfix_local_domains(std::vector<std::string> names) : names_(std::move(names)) {}

    // mydestination of the main.cf at path with $myhostname, $mydomain and
    // other main.cf parameters expanded; lookup tables in it are not
    // consulted. An unreadable main.cf gives Postfix's defaults; no memory,
    // no domains (logged).
    static postfix_local_domains from_main_cf(const char* path);

    // domain in lower case without a trailing dot. A domain literal ([addr]
    // or [IPv6:addr]) is local when it is an address of this host.
    bool contains(const std::string& domain) const;

    const std::vector<std::string>& names() const { return names_; }

private:
    static postfix_local_domains read_local_domains(const char* path);
    std::vector<std::string> names_;
};
