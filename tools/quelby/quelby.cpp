// The host-name change. The name is used as given (no case change, no IDN
// form), but only a valid domain name that Postfix also takes as a host name
// is accepted: it becomes a key and a value of the virtual table, where a
// blank, '@' or '$' would corrupt or redirect records, and in main.cf an
// all-numeric name stops every Postfix program.
//
// Order of the run, and why:
// - The run holds quelby's own lock until the table and main.cf are
//   written: two runs at once would each remove the old name and add their
//   own, and the loser's records would stay for good. The restart comes
//   after, so a slow one holds up no other run; the note of names (below)
//   stays until Postfix has been asked to restart, so that a run killed
//   before that leaves the next run the whole job, restart included.
// - Everything is read and checked before the first change (the hosted
//   names, the mailboxes and aliases of the new alias domain): a row the
//   table would refuse, or a failed query, ends the run with nothing changed.
// - The names whose records the run is about to write are noted in a file
//   first, so that a run killed or failed after its map steps leaves a trace
//   and the next run removes those records when main.cf does not name them.
// - Whether a name is hosted is asked again under the virtual table's lock
//   right before its records go: the panel may host it meanwhile (its
//   domains row, then mail-provision writing its records under that lock).
// - main.cf is changed last, after the table, so a failed run leaves
//   myhostname as it was and the retry does the whole job; only a myhostname
//   Postfix cannot read at all is replaced first, since until then postmap
//   dies on main.cf and no table step could run.
#include "quelby.h"

#include <strings.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db++/mysql.h"
#include "mail/domain_maps.h"
#include "mail/map_filter.h"
#include "mail/map_store.h"
#include "postfix-server/mysql-mail/mysql_mail_data.h"
#include "postfix-server/postfix-control/main_cf.h"
#include "postfix-server/postfix-control/service_control.h"
#include "quelby_messages.h"
#include "runtime/lock_file.h"
#include "runtime/name_check.h"
#include "written_names.h"

namespace quelby {

namespace postfix = vantor::mail::postfix;
using vantor::mysql::Connection;
using vantor::mysql::Result;
using vantor::mysql::Row;
using Names = std::vector<std::string>;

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

// Postfix derives mydomain from the host name (what follows its first dot)
// unless main.cf sets it, and refuses that as it refuses the host name.
bool isUsableHostname(const std::string& name)
{
    const std::size_t dot = name.find('.');
    return postfix::isValidHostname(name) &&
           (dot == std::string::npos || postfix::isValidHostname(name.substr(dot + 1)));
}

bool isValidArgument(const char* arg)
{
    return arg[0] != '\0' && is_valid_domain_name(arg) && isUsableHostname(arg);
}

void addName(Names& names, const std::string& name)
{
    for (const std::string& known : names)
        if (sameName(known, name))
            return;
    names.push_back(name);
}

} // namespace

bool isHostedName(Connection& conn, const std::string& name)
{
    return hasRow(conn, "domains", name) || hasRow(conn, "domain_aliases", name);
}

void printUsage()
{
    std::cerr << msg::usageLine << std::endl;
}

int run(int argc, char** argv)
{
    if (argc != 2 || !isValidArgument(argv[1])) {
        printUsage();
        return 1;
    }
    const std::string newName = argv[1];

    std::optional<vantor::FileLock> runLock(std::in_place, writtenNamesPath, 0, 0);
    clearWrittenNamesTemp();
    const std::string& mainCf = postfix::mainCfPath();
    std::string oldName;
    if (postfix::isMainCfParameterSet(hostnameParameter))
        oldName = postfix::getMainCfParameter(hostnameParameter, false, false);
    // Names of a run that did not finish: their records may be in the table
    // although main.cf never named them, or the old name's may be missing.
    const std::optional<Names> leftover = readWrittenNames();
    if (!leftover && sameName(newName, oldName))
        return 0;

    Connection conn(true);

    // Every name whose records go: the old one, and those an unfinished run
    // noted, unless hosted (their records are the domain's own) or the new
    // name (its records are written again).
    Names stale;
    Names candidates{oldName};
    if (leftover)
        candidates.insert(candidates.end(), leftover->begin(), leftover->end());
    for (const std::string& name : candidates)
        if (!name.empty() && !sameName(name, newName) && !isLocalDomain(name) && !isHostedName(conn, name))
            addName(stale, name);

    std::vector<std::pair<std::string, std::string>> records;
    if (!isLocalDomain(newName) && !isHostedName(conn, newName)) {
        // The mail-data layer reports a failed query and answers with
        // nothing: without the mailboxes the alias domain would be written
        // incomplete, so nothing is changed and the retry does the job.
        const unsigned long failuresBefore = mail_db_query_failures();
        records = postfix::aliasDomainRecords(postfix::localDomain, newName);
        if (mail_db_query_failures() != failuresBefore)
            return 1;
    }

    // From here on a kill leaves the file behind. It keeps the names still
    // to be removed, so a crash in the middle loses none of them.
    Names noted = stale;
    if (!records.empty())
        addName(noted, newName);
    const WrittenNamesFile written = writeWrittenNames(noted);

    const bool repairFirst = !oldName.empty() && !isUsableHostname(oldName);
    if (repairFirst)
        postfix::setMainCfParameter(mainCf, hostnameParameter, newName);
    for (const std::string& name : stale)
        postfix::removeDomainFromVirtualUnless(name, [&conn, &name] { return isHostedName(conn, name); });
    postfix::updateMapRecords(postfix::virtualMap, records.begin(), records.end());
    if (!repairFirst && oldName != newName)
        postfix::setMainCfParameter(mainCf, hostnameParameter, newName);
    runLock.reset();
    // main.cf and the table are done, so the status stays 0; whoever ran
    // it must still learn that a running Postfix keeps the old name.
    if (postfix_try_restart() != 0)
        std::cerr << msg::notRestarted << std::endl;
    removeWrittenNames(written);
    return 0;
}

} // namespace quelby
