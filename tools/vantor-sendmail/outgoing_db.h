// Whether a system user's subscription owns a domain, from the panel's
// outgoing-mail database (read-only). Failures are logged at LOG_ERR.
#pragma once

// 2 when the subscription of sysuser holds domain as a domain or a domain
// alias, 1 when it does not, 0 when the database could not be asked.
int outgoing_domain_allowed(const char* sysuser, const char* domain);
