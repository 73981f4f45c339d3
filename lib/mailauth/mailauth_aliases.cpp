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
    NameList() = default;
    ~NameList() { strarray_free(names_); }
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    char*** out() { return &names_; }
    char* const* get() const { return names_; }
    bool empty() const { return !names_ || !names_[0]; }

private:
    char** names_ = nullptr;
};

// Sets or removes mailname in each listed domain: 0, or -1 after naming the
// one that failed.
int set_in_each(const char* mailname, const char* password, int flags, char* const* domains)
{
    for (; domains && *domains; ++domains) {
        if (mailauth_set_or_remove_user(mailname, *domains, password, flags) != 0) {
            log_hooks.log(LOG_ERR, msg::setFailed, mailname, *domains);
            return -1;
        }
    }
    return 0;
}

} // namespace

int mailauth_set_user_in_domains(const char* mailname, const char* domain, const char* password, int flags,
                                 char* const* domainAliases)
{
    char* const self[] = {const_cast<char*>(domain), nullptr};
    if (set_in_each(mailname, password, flags, self) != 0)
        return -1;
    return set_in_each(mailname, password, flags, domainAliases);
}

int mailauth_set_user_and_mail_aliases(const char* mailname, const char* domain, const char* password, int flags,
                                       char* const* domainAliases, char* const* mailAliases)
{
    if (mailauth_set_user_in_domains(mailname, domain, password, flags, domainAliases) != 0)
        return -1;
    for (; mailAliases && *mailAliases; ++mailAliases)
        if (mailauth_set_user_in_domains(*mailAliases, domain, password, flags, domainAliases) != 0)
            return -1;
    return 0;
}

int mailauth_set_user_in_domain_and_aliases(const char* mailname, const char* domain, const char* password,
                                            int flags)
{
    if (mailauth_set_or_remove_user(mailname, domain, password, flags) != 0) {
        log_hooks.log(LOG_ERR, msg::setFailed, mailname, domain);
        return -1;
    }
    NameList aliases;
    if (get_domaliases_by_domain(nullptr, aliases.out(), domain) != 0) {
        log_hooks.log(LOG_ERR, msg::domainAliasesFailed, domain);
        return -1;
    }
    if (aliases.empty())
        return 0;
    for (char* const* alias = aliases.get(); *alias; ++alias)
        if (mailauth_set_or_remove_user(mailname, *alias, password, flags) != 0)
            return -1;
    return 1;
}

int mailauth_set_user_with_mail_aliases(const char* mailname, const char* domain, const char* password, int flags)
{
    if (mailauth_set_user_in_domain_and_aliases(mailname, domain, password, flags) < 0)
        return -1;
    NameList aliases;
    if (get_aliases_by_mailname(nullptr, aliases.out(), mailname, domain) != 0)
        return -1;
    if (aliases.empty())
        return 0;
    for (char* const* alias = aliases.get(); *alias; ++alias)
        if (mailauth_set_user_in_domain_and_aliases(*alias, domain, password, flags) < 0)
            return -1;
    return 1;
}

int mailauth_remove_user_in_domain_and_aliases(const char* mailname, const char* domain)
{
    if (mailauth_remove_user(mailname, domain) != 0) {
        log_hooks.log(LOG_ERR, msg::removeMailnameFailed, mailname, domain);
        return -1;
    }
    NameList aliases;
    if (get_domaliases_by_domain(nullptr, aliases.out(), domain) != 0) {
        log_hooks.log(LOG_ERR, msg::domainAliasesFailed, domain);
        return -1;
    }
    if (aliases.empty())
        return 0;
    for (char* const* alias = aliases.get(); *alias; ++alias) {
        if (mailauth_remove_user(mailname, *alias) != 0) {
            log_hooks.log(LOG_ERR, msg::removeMailnameFailed, mailname, *alias);
            return -1;
        }
    }
    return 1;
}

int mailauth_remove_user_with_mail_aliases(const char* mailname, const char* domain)
{
    if (mailauth_remove_user(mailname, domain) != 0) {
        log_hooks.log(LOG_ERR, msg::removeMailnameFailed, mailname, domain);
        return -1;
    }
    if (mailauth_remove_user_in_domain_and_aliases(mailname, domain) < 0) {
        log_hooks.log(LOG_ERR, msg::removeFromAliasesFailed);
        return -1;
    }
    NameList aliases;
    if (get_aliases_by_mailname(nullptr, aliases.out(), mailname, domain) != 0) {
        log_hooks.log(LOG_ERR, msg::mailnameAliasesFailed, mailname, domain);
        return -1;
    }
    if (aliases.empty())
        return 0;
    for (char* const* alias = aliases.get(); *alias; ++alias) {
        if (mailauth_remove_user_in_domain_and_aliases(*alias, domain) < 0) {
            log_hooks.log(LOG_ERR, msg::removeFromAliasesFailed);
            return -1;
        }
    }
    return 1;
}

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
    if (aliases.empty())
        return 0;
    for (char* const* alias = aliases.get(); *alias; ++alias) {
        if (action(*alias) != 0) {
            log_hooks.log(LOG_ERR, msg::forAliasFailed, description, *alias);
            return -1;
        }
    }
    return 1;
}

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
    const vantor::HeapText domain{owner};
    if (!domain)
        return 0;
    NameList mailnames;
    if (get_mailnames_by_domain(nullptr, mailnames.out(), domain.get()) != 0) {
        log_hooks.log(LOG_ERR, msg::mailnamesFailed, name);
        return -1;
    }
    for (char* const* mailname = mailnames.get(); mailname && *mailname; ++mailname) {
        NameList aliases;
        if (get_aliases_by_mailname(nullptr, aliases.out(), *mailname, domain.get()) != 0) {
            log_hooks.log(LOG_ERR, msg::mailnameAliasesFailed, *mailname, domain.get());
            return -1;
        }
        for (char* const* alias = aliases.get(); alias && *alias; ++alias) {
            if (mailauth_remove_user(*alias, name) != 0) {
                log_hooks.log(LOG_ERR, msg::removeMailAliasFailed, *alias, name);
                return -1;
            }
        }
    }
    return 0;
}

int mailauth_copy_domain_users(const char* domain, const char* newDomain)
{
    NameList mailnames;
    if (get_mailnames_by_domain(nullptr, mailnames.out(), domain) != 0) {
        log_hooks.log(LOG_ERR, msg::mailnamesFailed, domain);
        return -1;
    }
    if (mailnames.empty())
        return 0;
    for (char* const* mailname = mailnames.get(); *mailname; ++mailname) {
        NameList aliases;
        if (get_aliases_by_mailname(nullptr, aliases.out(), *mailname, domain) != 0) {
            log_hooks.log(LOG_ERR, msg::mailAliasesFailed, *mailname, domain);
            return -1;
        }
        for (char* const* alias = aliases.get(); alias && *alias; ++alias) {
            if (mailauth_copy_user(*alias, domain, *alias, newDomain) != 0) {
                log_hooks.log(LOG_ERR, msg::cloneFailed, *alias, newDomain);
                return -1;
            }
        }
        if (mailauth_copy_user(*mailname, domain, *mailname, newDomain) != 0) {
            log_hooks.log(LOG_ERR, msg::cloneFailed, *mailname, newDomain);
            return -1;
        }
    }
    return 1;
}
