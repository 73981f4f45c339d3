// The mail-data queries (mail/mail_data.h) answered from the panel
// database, for the programs that link this library in place of the session
// data. Each call opens a connection of its own when given none and closes
// it on every path. List queries log their failures at LOG_ERR and count
// them; quota functions report through print_error with status 0.
// Presets, read by a reader no program calls, answer every list query in
// place of the database while any is set.
#pragma once

#include "mail/mail_data.h"

struct st_mysql;

namespace mysql_mail_msg {
inline constexpr char noConnection[] = "Unable to connect to mysql database";
inline constexpr char noData[] = "Unable to get data from mysql database";
inline constexpr char queryError[] = "Query error: %s";
inline constexpr char noQuery[] = "Unable to create database query";
inline constexpr char mailnames[] = "Unable to get mailnames from domain: %s";
inline constexpr char aliases[] = "Unable to get aliases for mailname: %s@%s";
inline constexpr char domaliases[] = "Unable to get domain aliases from database for: %s";
inline constexpr char domainByAlias[] = "Unable to get domain by domainalias: %s";
inline constexpr char idnFailed[] = "idn_toascii(%s) failed: %s";
inline constexpr char escapeMemory[] = "unable to allocate memory to properly escape %s";
inline constexpr char quotaNoConnection[] = "unable to connect to MySQL";
inline constexpr char queryMailnames[] = "Unable to query mailnames: %s";
inline constexpr char defaultQuotaFailed[] = "unable to set default mbox quota for domain '%s' (processing '%s')";
inline constexpr char queryDomainId[] = "Unable to query domain ID: %s";
inline constexpr char domainIdResult[] = "Unable to get domain ID query result: %s";
inline constexpr char noSuchDomain[] = "No such domain %s";
inline constexpr char maillistsUnsupported[] = "Function append_maillists_by_domain is not implemented for mysql";
} // namespace mysql_mail_msg

// The domain aliases of the domain whose status is 0.
int get_active_domaliases_by_domain(st_mysql* conn, char*** domaliases, const char* domain);

// How many list queries of this process have failed so far: a caller that
// must not pass a failed query off as "no entries" compares it before and
// after.
unsigned long mail_db_query_failures();

// Presets from standard input, when it is readable within a microsecond:
// lines "domain: NAME;", "mailbox_list: NAME ...;", "mail_aliases: ...;",
// "dom_aliases: ...;" and "maillists: ...;". They replace earlier presets.
void read_mail_db_presets();
void free_mail_db_presets();
