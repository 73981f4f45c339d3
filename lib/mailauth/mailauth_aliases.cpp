// Mail authentication across domain aliases and mail aliases, over the
// mail-data queries (null connection: the implementation that the program
// links opens its own where it needs one).
#include "mailauth/mailauth_aliases.h"

#include <cstdlib>
#include <memory>

#include "mail/mail_data.h"
#include "mailauth/mailauth.h"
#include "mailauth/mailauth_messages.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/strarray.h"

namespace msg = vantor::mailauth::msg;

namespace {

// A list from the mail-data queries, released with strarray_free.
class NameList {
public:
    // Starts with no list, so the destructor is harmless when a query never filled it or returned
    // null.
    NameList() = default;
    ~NameList() { strarray_free(names_); }
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    // Passed to a mail-data query, which stores its newly built list here for the destructor to
    // release.
    char*** out() { return &names_; }
    char* const* get() const { return names_; }
    // Treats both a null pointer and a list whose first entry is null as having no names.
    bool empty() const { return !names_ || !names_[0]; }

private:
    char** names_ = nullptr;
};

// Runs step on each name of a null-terminated list (none when names is null)
// until one fails; a failing step has logged why. -1 then, 0 when the list
// was empty, 1 when every step succeeded: callers tell "nothing to do" from
// "done" by the last two.
template <class Step>
int for_each_name(char* const* names, Step step)
{
    if (!names || !*names)
        return 0;
    for (; *names; ++names)
        if (!step(*names))
            return -1;
    return 1;
}

// Sets or removes the user through mailauth_set_or_remove_user and adds a message naming the
// mailname and domain when that call does not return 0.
bool set_logged(const char* mailname, const char* domain, const char* password, int flags)
{
    if (mailauth_set_or_remove_user(mailname, domain, password, flags) == 0)
        return true;
    log_hooks.log(LOG_ERR, msg::setFailed, mailname, domain);
    return false;
}

bool remove_logged(const char* mailname, const char* domain)
{
    if (mailauth_remove_user(mailname, domain) == 0)
        return true;
    log_hooks.log(LOG_ERR, msg::removeMailnameFailed, mailname, domain);
    return false;
}

// Copies the user under the same mailname from domain into newDomain.
bool copy_logged(const char* mailname, const char* domain, const char* newDomain)
{
    if (mailauth_copy_user(mailname, domain, mailname, newDomain) == 0)
        return true;
    log_hooks.log(LOG_ERR, msg::cloneFailed, mailname, newDomain);
    return false;
}

// The domain aliases of domain into list; false after logging the failure.
bool list_domain_aliases(NameList& list, const char* domain)
{
    if (get_domaliases_by_domain(nullptr, list.out(), domain) == 0)
        return true;
    log_hooks.log(LOG_ERR, msg::domainAliasesFailed, domain);
    return false;
}

} // namespace

// The domain is written first, and a failure there returns -1 without touching any alias; both 0
// and 1 from the alias walk become 0.
int mailauth_set_user_in_domains(const char* mailname, const char* domain, const char* password, int flags,
                                 char* const* domainAliases)
{
    const auto set = [&](const char* where) { return set_logged(mailname, where, password, flags); };
    if (!set(domain))
        return -1;
    return for_each_name(domainAliases, set) < 0 ? -1 : 0;
}

// Example: mailname "anna", mail aliases {"info","sales"}, one domain alias gives six writes:
// anna, info and sales, each in the domain and then in the alias. The first failure stops the run,
// and writes already made are kept.
int mailauth_set_user_and_mail_aliases(const char* mailname, const char* domain, const char* password, int flags,
                                       char* const* domainAliases, char* const* mailAliases)
{
    if (mailauth_set_user_in_domains(mailname, domain, password, flags, domainAliases) != 0)
        return -1;
    const int status = for_each_name(mailAliases, [&](const char* alias) {
        return mailauth_set_user_in_domains(alias, domain, password, flags, domainAliases) == 0;
    });
    return status < 0 ? -1 : 0;
}

// Returns the walk's own result: 0 when the domain has no aliases, 1 when every alias was written,
// -1 on a failure. The alias step calls mailauth_set_or_remove_user directly, so only mailauth's
// own log covers it.
int mailauth_set_user_in_domain_and_aliases(const char* mailname, const char* domain, const char* password, int flags)
{
    if (!set_logged(mailname, domain, password, flags))
        return -1;
    NameList aliases;
    if (!list_domain_aliases(aliases, domain))
        return -1;
    return for_each_name(aliases.get(), [&](const char* alias) {
        return mailauth_set_or_remove_user(mailname, alias, password, flags) == 0;
    });
}

int mailauth_set_user_with_mail_aliases(const char* mailname, const char* domain, const char* password, int flags)
{
    // Checked with < 0 because 0 and 1 from the call both mean success.
    if (mailauth_set_user_in_domain_and_aliases(mailname, domain, password, flags) < 0)
        return -1;
    NameList aliases;
    // A failed alias query returns -1 here without a message of its own.
    if (get_aliases_by_mailname(nullptr, aliases.out(), mailname, domain) != 0)
        return -1;
    return for_each_name(aliases.get(), [&](const char* alias) {
        return mailauth_set_user_in_domain_and_aliases(alias, domain, password, flags) >= 0;
    });
}

int mailauth_remove_user_in_domain_and_aliases(const char* mailname, const char* domain)
{
    if (!remove_logged(mailname, domain))
        return -1;
    NameList aliases;
    if (!list_domain_aliases(aliases, domain))
        return -1;
    return for_each_name(aliases.get(), [&](const char* alias) { return remove_logged(mailname, alias); });
}

int mailauth_remove_user_with_mail_aliases(const char* mailname, const char* domain)
{
    // Removes a name from the domain and all its domain aliases, adding a general message on top
    // of the inner one when that fails.
    const auto removeEverywhere = [&](const char* name) {
        if (mailauth_remove_user_in_domain_and_aliases(name, domain) >= 0)
            return true;
        log_hooks.log(LOG_ERR, msg::removeFromAliasesFailed);
        return false;
    };
    // The short-circuit means a failed first removal skips removeEverywhere, and removeEverywhere
    // starts with the domain itself again.
    if (!remove_logged(mailname, domain) || !removeEverywhere(mailname))
        return -1;
    NameList aliases;
    if (get_aliases_by_mailname(nullptr, aliases.out(), mailname, domain) != 0) {
        log_hooks.log(LOG_ERR, msg::mailnameAliasesFailed, mailname, domain);
        return -1;
    }
    // Like the other walks, 0 means the mailname has no aliases and 1 means each was removed.
    return for_each_name(aliases.get(), removeEverywhere);
}

// action returns 0 for success; it runs on the domain before any alias, and a domain failure skips
// the alias query.
int mailauth_for_domain_and_aliases(const char* domain, int (*action)(const char* name), const char* description)
{
    if (action(domain) != 0) {
        log_hooks.log(LOG_ERR, msg::forDomainFailed, description, domain);
        return -1;
    }
    NameList aliases;
    if (get_domaliases_by_domain(nullptr, aliases.out(), domain) != 0) {
        log_hooks.log(LOG_ERR, msg::aliasesFailed, domain);
        return -1;
    }
    return for_each_name(aliases.get(), [&](const char* alias) {
        if (action(alias) == 0)
            return true;
        log_hooks.log(LOG_ERR, msg::forAliasFailed, description, alias);
        return false;
    });
}

// name is handled as a domain alias: it is removed as a domain, then every mail alias of its
// owning domain's mailnames is removed under name.
int mailauth_remove_domain_alias(const char* name)
{
    if (mailauth_remove_domain(name) != 0) {
        log_hooks.log(LOG_ERR, msg::removeDomainFailed, name);
        return -1;
    }
    char* owner = nullptr;
    if (get_domain_by_domainalias(nullptr, &owner, name) != 0) {
        log_hooks.log(LOG_ERR, msg::domainByAliasFailed, name);
        return -1;
    }
    // HeapText takes ownership of the strdup'ed owner, so it is released on every return below.
    const vantor::HeapText domain{owner};
    // No owning domain, as when the mail data does not list name as an alias, leaves nothing more
    // to remove.
    if (!domain)
        return 0;
    NameList mailnames;
    if (get_mailnames_by_domain(nullptr, mailnames.out(), domain.get()) != 0) {
        log_hooks.log(LOG_ERR, msg::mailnamesFailed, name);
        return -1;
    }
    const int status = for_each_name(mailnames.get(), [&](const char* mailname) {
        NameList aliases;
        if (get_aliases_by_mailname(nullptr, aliases.out(), mailname, domain.get()) != 0) {
            log_hooks.log(LOG_ERR, msg::mailnameAliasesFailed, mailname, domain.get());
            return false;
        }
        return for_each_name(aliases.get(), [&](const char* alias) {
                   // Removes the alias under the alias domain name, not under the owning domain.
                   if (mailauth_remove_user(alias, name) == 0)
                       return true;
                   log_hooks.log(LOG_ERR, msg::removeMailAliasFailed, alias, name);
                   return false;
               }) >= 0;
    });
    // Folds 0 and 1 into 0, so callers see only success or -1.
    return status < 0 ? -1 : 0;
}

int mailauth_copy_domain_users(const char* domain, const char* newDomain)
{
    NameList mailnames;
    if (get_mailnames_by_domain(nullptr, mailnames.out(), domain) != 0) {
        log_hooks.log(LOG_ERR, msg::mailnamesFailed, domain);
        return -1;
    }
    // Each mailname's aliases are copied before the mailname itself.
    return for_each_name(mailnames.get(), [&](const char* mailname) {
        NameList aliases;
        if (get_aliases_by_mailname(nullptr, aliases.out(), mailname, domain) != 0) {
            log_hooks.log(LOG_ERR, msg::mailAliasesFailed, mailname, domain);
            return false;
        }
        const auto copy = [&](const char* name) { return copy_logged(name, domain, newDomain); };
        // The && makes a failed alias copy skip the mailname; the whole call returns 0 when domain
        // has no mailnames, 1 when all were copied, and -1 on the first failure.
        return for_each_name(aliases.get(), copy) >= 0 && copy(mailname);
    });
}
