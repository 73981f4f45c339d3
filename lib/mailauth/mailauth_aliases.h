// One operation of the mail authentication database applied to a domain and
// all its domain aliases, or to a mailbox and all its mail aliases, so that
// every name a mailbox receives mail under authenticates with its password.
// Alias lists come from the caller or from the mail-data queries. Results:
// -1 failure (logged at LOG_ERR), else 0 (nothing beyond the first name) or
// 1 (aliases were reached) as each function says. The first failure stops;
// what was changed before it stays.
#pragma once

// The mailname in the domain, then in each listed domain alias (null list
// allowed): 0 or -1.
int mailauth_set_user_in_domains(const char* mailname, const char* domain, const char* password, int flags,
                                 char* const* domainAliases);
// The above for the mailname, then for each mail alias as the mailname.
int mailauth_set_user_and_mail_aliases(const char* mailname, const char* domain, const char* password, int flags,
                                       char* const* domainAliases, char* const* mailAliases);

// With the aliases that the mail-data queries know: 0 when there were none,
// 1 otherwise.
int mailauth_set_user_in_domain_and_aliases(const char* mailname, const char* domain, const char* password, int flags);
int mailauth_set_user_with_mail_aliases(const char* mailname, const char* domain, const char* password, int flags);
int mailauth_remove_user_in_domain_and_aliases(const char* mailname, const char* domain);
int mailauth_remove_user_with_mail_aliases(const char* mailname, const char* domain);

// action (0 for success) on the domain and each domain alias; description
// names it in the messages, as in "disable mail authentication".
int mailauth_for_domain_and_aliases(const char* domain, int (*action)(const char* name), const char* description);

// Removes the domain alias name and the mail aliases of its owning domain's
// mailboxes under it: 0 or -1.
int mailauth_remove_domain_alias(const char* name);
// Copies every mailbox of domain, with its mail aliases, to newDomain.
int mailauth_copy_domain_users(const char* domain, const char* newDomain);
