// Vector adapters over the mail-data queries, shared by both implementations:
// whichever one the program links answers. A failed query is not reported
// here; it leaves its list unset, so nothing is added.
#include "mail/mail_data.h"

#include <memory>

#include "runtime/strarray.h"

namespace {

using StrArray = std::unique_ptr<char*, decltype(&strarray_free)>;

// Takes ownership of list, so a throwing push_back still releases it.
void append_strings(char** list, std::vector<std::string>& out)
{
    StrArray owned(list, strarray_free);
    for (char** item = owned.get(); item != nullptr && *item != nullptr; ++item)
        out.emplace_back(*item);
}

} // namespace

void append_mail_db_list(mail_db_list_query query, std::vector<std::string>& out, const std::string& key)
{
    char** list = nullptr;
    query(nullptr, &list, key.c_str());
    append_strings(list, out);
}

std::vector<std::string> list_mailnames_by_domain(const std::string& domain)
{
    std::vector<std::string> mailnames;
    append_mail_db_list(get_mailnames_by_domain, mailnames, domain);
    return mailnames;
}

void append_domaliases_by_domain(std::vector<std::string>& out, const std::string& domain, bool includeDomain)
{
    if (includeDomain)
        out.push_back(domain);
    append_mail_db_list(get_domaliases_by_domain, out, domain);
}

std::vector<std::string> list_domaliases_by_domain(const std::string& domain, bool includeDomain)
{
    std::vector<std::string> domains;
    append_domaliases_by_domain(domains, domain, includeDomain);
    return domains;
}

std::vector<MailnameAliases> list_mailnames_with_aliases(const std::string& domain)
{
    std::vector<MailnameAliases> result;
    for (std::string& mailname : list_mailnames_by_domain(domain)) {
        MailnameAliases& entry = result.emplace_back();
        entry.mailname = std::move(mailname);
        char** aliases = nullptr;
        get_aliases_by_mailname(nullptr, &aliases, entry.mailname.c_str(), domain.c_str());
        append_strings(aliases, entry.aliases);
    }
    return result;
}
