// Whether a domain is one the host's Postfix delivers to itself, decided as
// its resolver decides it: mydestination's names, files and tables, then an
// address literal that names one of the host's own addresses (an interface
// Postfix listens on, or one of proxy_interfaces). A verdict Postfix could
// not reach either (a table or file it cannot read, a pattern list it stops
// on, more look-ups than an address may cost) is undecided: logged at
// LOG_ERR and returned as nullopt, for the caller to defer the message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mailflow/postfix_settings.h"

namespace vantor::mailflow {

// Postfix's test of a host address: an IPv6 address when the text holds
// ':', else a dotted quad.
bool validHostAddress(std::string_view text);

// Whether domain is one Postfix's resolver takes for a domain: a host name
// (labels of letters, digits, '_' and inner '-', not digits alone) or an
// address literal in brackets.
bool validDomainSyntax(std::string_view domain);

// Whether domain is an address literal ("[192.0.2.1]", "[IPv6:::1]") that
// names an address the host's Postfix counts as its own under settings.
bool ownAddressLiteral(std::string_view domain, const PostfixSettings& settings);

// The local domains of one configuration, each verdict reached once however
// often it is asked, with a bound on the table look-ups one address and all
// the addresses together may cost.
class LocalDomains {
public:
    // A name as Postfix's look-ups fold it; nullopt when that cannot be
    // told (logged).
    using Fold = std::function<std::optional<std::string>(std::string_view)>;

    LocalDomains(PostfixLookups& lookups, Fold fold);
    ~LocalDomains();
    LocalDomains(const LocalDomains&) = delete;
    LocalDomains& operator=(const LocalDomains&) = delete;

    // Gives the next address its own share of look-ups.
    void startAddress();
    // Whether domain (one trailing dot ignored) is local; nullopt when
    // undecided.
    std::optional<bool> contains(const std::string& domain);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vantor::mailflow
