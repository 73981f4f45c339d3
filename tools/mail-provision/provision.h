// Entry of a provisioning run: the domain_info document from standard input,
// bound, checked and applied. Failures are exceptions for main to report.
#pragma once

#include <istream>

#include "mail_config.h"

// Reads the whole document from input, binds it and applies it.
unsigned provisionFromStream(std::istream &input);
unsigned provisionFromStdin();

// Brings the domain, its aliases, certificates and subscription into the
// mail system; returns 0, throws on the first failed step.
unsigned applyDomainMailConfig(DomainMailConfig &domain, SubscriptionMailConfig &subscription);
