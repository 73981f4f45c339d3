// Applies a checked domain to the mail system.
// The map, mailbox and panel-tool steps are not wired in yet: a valid domain
// is accepted and nothing on the host changes.
#include "provision.h"

unsigned applyDomainMailConfig(DomainMailConfig &, SubscriptionMailConfig &)
{
    return 0;
}
