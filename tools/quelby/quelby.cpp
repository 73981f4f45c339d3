// The host-name change. main.cf is changed last: a run that fails before
// it (the database out of reach, a virtual table that cannot be rewritten)
// leaves myhostname as it was, so a retry does the whole job instead of
// finding the name already set and ending at once; and Postfix's tools,
// which wait for a freshly changed main.cf to settle, run before it
// changes. The name is used as given (no case change, no IDN form), but
// only a valid domain name is accepted: it becomes a key and a value of the
// virtual table, where a blank, '@' or '$' would corrupt or redirect records.
#include "quelby.h"

#include <strings.h>

#include <iostream>

#include "db++/mysql.h"
#include "mail/domain_maps.h"
#include "mail/map_filter.h"
#include "postfix-server/main_cf.h"
#include "postfix-server/mysql-mail/mysql_mail_data.h"
#include "postfix-server/service_control.h"
#include "runtime/name_check.h"

namespace quelby {

namespace postfix = vantor::mail::postfix;
using vantor::mysql::Connection;
using vantor::mysql::Result;
using vantor::mysql::Row;

namespace {

bool sameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool hasRow(Connection& conn, const char* table, const std::string& name)
{
    conn << "SELECT id FROM " << table << " WHERE name = "
         << " '" << Connection::Value << name << "' ";
    Result result(conn);
    Row row;
    return result.fetchRow(row);
}

// localhost.localdomain holds every domain's admin aliases and bounce
// records: it is never dropped from the table, and never made an alias of
// itself.
bool isLocalDomain(const std::string& name)
{
    return sameName(name, postfix::localDomain);
}

} // namespace

bool isHostedName(Connection& conn, const std::string& name)
{
    return hasRow(conn, "domains", name) || hasRow(conn, "domain_aliases", name);
}

void printUsage()
{
    std::cerr << usageLine << std::endl;
}

int run(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0' || !is_valid_domain_name(argv[1])) {
        printUsage();
        return 1;
    }
    const std::string newName = argv[1];

    const std::string& mainCf = postfix::mainCfPath();
    std::string oldName;
    if (postfix::isMainCfParameterSet(hostnameParameter))
        oldName = postfix::getMainCfParameter(hostnameParameter, false, false);
    if (sameName(newName, oldName))
        return 0;

    Connection conn(true);

    if (!oldName.empty() && !isLocalDomain(oldName) && !isHostedName(conn, oldName))
        postfix::removeDomainFromVirtual(oldName);

    int status = 0;
    if (!isLocalDomain(newName) && !isHostedName(conn, newName)) {
        // The map code does not see a failed query, only an empty answer:
        // the alias domain is written all the same, and the run then says
        // it is incomplete.
        const unsigned long failuresBefore = mail_db_query_failures();
        postfix::addDomainAlias(postfix::localDomain, newName);
        if (mail_db_query_failures() != failuresBefore)
            status = 1;
    }

    postfix::setMainCfParameter(mainCf, hostnameParameter, newName);
    postfix_try_restart();
    return status;
}

} // namespace quelby
