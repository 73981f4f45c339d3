// Entry of a provisioning run: the domain_info document from standard input,
// bound, checked and applied. Failures are exceptions for main to report.
#pragma once

#include <istream>
#include <string>

#include "mail_config.h"

// Reads the whole document from input, binds it and applies it.
unsigned provisionFromStream(std::istream& input);
unsigned provisionFromStdin();

// The steps of a run, each usable alone.
// The domain's mailbox directory, and its map entries added (or removed).
void updateDomainMaps(const std::string& domain, bool enabled);
// The bounce or catch-all entries of one name; reject writes nothing.
void writeNonExistentMode(const std::string& name, NonExistentMode mode, const std::string& arg);
// One run of ortix-transport; the addresses are passed only when set.
void addToSenderTransport(const std::string& name, const std::string& transportType, const std::string& ipv4,
                          const std::string& ipv6);
// ortix-transport for the domain, then for each alias.
void addSenderTransports(const DomainMailConfig& domain);

// Brings the domain, its aliases, certificates and subscription into the
// mail system; returns 0, throws on the first failed step.
unsigned applyDomainMailConfig(DomainMailConfig& domain, SubscriptionMailConfig& subscription);
