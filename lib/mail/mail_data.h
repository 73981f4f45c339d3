// The questions the map and quota code asks about a domain's hosted mail,
// and the vector adapters it calls them through. Two libraries implement the
// plain functions under the same names and a program links exactly one: the
// session record (mail/session) or the panel database.
// List queries return 0 or -1 and, on success, set their list: a
// NULL-terminated array of heap strings, NULL for no entries, released by the
// caller with strarray_free. Quota functions return 1 for success, 0 for
// failure. Each implementation reports its own failures.
#pragma once

#include <string>
#include <vector>

// The panel-database handle (MYSQL). The session implementation ignores it;
// the adapters always pass NULL, so the database implementation connects for
// each call.
struct st_mysql;

int get_domain_by_domainalias(st_mysql* conn, char** domain, const char* domain_alias);
int get_mailnames_by_domain(st_mysql* conn, char*** mailnames, const char* domain);
int get_aliases_by_mailname(st_mysql* conn, char*** aliases, const char* mailname, const char* domain);
int get_domaliases_by_domain(st_mysql* conn, char*** domaliases, const char* domain);

// Quotas in bytes; -1 is the domain's default, which means no limit.
int store_default_mbox_quota(const char* domain, long quota);
int rm_default_mbox_quota(const char* domain);
int store_domain_quota(const char* domain, long quota);
int rm_domain_quota(const char* domain);
int rm_mbox_quota(const char* domain, const char* mailname);

// A list query keyed by one text.
using mail_db_list_query = int (*)(st_mysql* conn, char*** list, const char* key);

struct MailnameAliases {
    std::string mailname;
    std::vector<std::string> aliases;
};

// The adapters never report a failed query: a failure simply adds nothing.
void append_mail_db_list(mail_db_list_query query, std::vector<std::string>& out, const std::string& key);
std::vector<std::string> list_mailnames_by_domain(const std::string& domain);
// With includeDomain the domain itself comes first.
void append_domaliases_by_domain(std::vector<std::string>& out, const std::string& domain, bool includeDomain);
std::vector<std::string> list_domaliases_by_domain(const std::string& domain, bool includeDomain);
std::vector<MailnameAliases> list_mailnames_with_aliases(const std::string& domain);

// Each implementation defines these two itself; the one that cannot answer
// throws std::runtime_error.
void append_maillists_by_domain(std::vector<std::string>& out, const std::string& domain);
void append_active_domaliases_by_domain(std::vector<std::string>& out, const std::string& domain);
