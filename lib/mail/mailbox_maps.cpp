// Mailbox records in the vmailbox and virtual tables, kept in step with the
// mailbox tree. Only renameMailname undoes its earlier steps on failure; a
// restore that fails too is reported on the utility error stream.
#include "mail/mailbox_maps.h"

#include "mail/delivery_file.h"
#include "mail/mail_data.h"
#include "mail/maildir_manager.h"
#include "mail/maildir_quota_messages.h"
#include "mail/map_filter.h"
#include "runtime/error_report.h"
#include "runtime/exceptions.h"
#include "runtime/name_check.h"
#include "runtime/text_trim.h"

#include <boost/format.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vantor::mail::postfix {

namespace {

using Records = std::vector<MapEditor::Record>;

// Names reach postmap input lines, its argument vector and the mailbox tree:
// refuse anything the panel would not accept before a record or path is
// built. The checks read C strings, so a NUL would let a prefix pass alone.
void checkName(const std::string& name, int (*valid)(const char*), const char* refusal)
{
    if (name.find('\0') != std::string::npos || !valid(name.c_str()))
        throw std::invalid_argument((boost::format("%1%%2%'") % refusal % name).str());
}

void checkDomain(const std::string& domain)
{
    checkName(domain, is_valid_domain_name, quota_msg::invalidDomain);
}

void checkMailname(const std::string& mailname)
{
    checkName(mailname, is_valid_mailname, quota_msg::invalidMailname);
}

std::string address(const std::string& name, const std::string& domain)
{
    return name + "@" + domain;
}

// postmap folds hash keys to lower case, so a dump only ever shows the
// lower-case form of a key: that is the form a rename must look for.
std::string dumpedAddress(const std::string& name, const std::string& domain)
{
    std::string text = address(name, domain);
    str_tolower(text.data());
    return text;
}

std::string maildirValue(const std::string& domain, const std::string& mailname)
{
    return MaildirPPManager::maildirRelPath(domain, mailname).string() + "/";
}

// Whether postmap finds the key; a hash table without its index holds nothing.
bool mapHasKey(const std::string& table, const std::string& key)
{
    checkMapKey(key);
    struct stat st;
    if (::stat((mapFilePath(table) + ".db").c_str(), &st) < 0 && errno == ENOENT)
        return false;
    detail::PostmapRun postmap("-q", key, table);
    postmap.stdinCode = process::FdDevNull;
    postmap.stdoutCode = process::FdDevNull;
    const int status = postmap.run();
    const PostmapQuery verdict = judgePostmapQuery(status, postmap.errors);
    if (verdict == PostmapQuery::failed)
        checkPostfixToolStatus(status, postmap.errors);
    return verdict == PostmapQuery::found;
}

// Runs one rewrite back after a failed rename. Its own failure must not
// replace the exception that started the restore, so it is only reported.
template <class Restore>
void restoreMap(const char* mapName, Restore restore)
{
    try {
        restore();
    } catch (...) {
        utilityErrorStream << msg::restoreFailedPrefix << mapName << msg::restoreFailedSuffix << '\n' << std::flush;
    }
}

void createMailbox(const std::string& domain, const std::string& mailname, std::optional<long> quota)
{
    checkDomain(domain);
    checkMailname(mailname);
    MaildirPPManager& manager = MaildirPPManager::instance();
    manager.createMailnameDir(domain, mailname);
    writeQmailTrue(MaildirPPManager::qmailPath(MaildirPPManager::mailnameDir(domain, mailname)).string());
    if (quota)
        manager.setMailboxQuota(domain, mailname, *quota);
    else
        manager.removeMailboxQuota(domain, mailname);
    MapEditor editor(true, true);
    addMailboxToMaps(editor, domain, mailname);
}

} // namespace

void addMailboxToMaps(MapEditor& editor, const std::string& domain, const std::string& mailname)
{
    checkDomain(domain);
    checkMailname(mailname);
    // The popuser look-up: without the user no table may change.
    MaildirPPManager::instance();
    const std::string mailbox = address(mailname, domain);
    editor.putRecord(vmailboxMap, mailbox, maildirValue(domain, mailname));
    // One put, so that a direct editor runs postmap once for all of them.
    Records records{{mailbox, mailbox}};
    for (const std::string& alias : list_domaliases_by_domain(domain, false))
        records.emplace_back(address(mailname, alias), mailbox);
    editor.putRecords(virtualMap, records.begin(), records.end());
}

void addMailAliasToMaps(MapEditor& editor, const std::string& domain, const std::string& mailname,
                        const std::string& alias)
{
    checkDomain(domain);
    checkMailname(mailname);
    checkMailname(alias);
    const std::string mailbox = address(mailname, domain);
    Records records{{address(alias, domain), mailbox}};
    for (const std::string& domainAlias : list_domaliases_by_domain(domain, false))
        records.emplace_back(address(alias, domainAlias), mailbox);
    editor.putRecords(virtualMap, records.begin(), records.end());
}

void addMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias)
{
    MapEditor editor(true, true);
    addMailAliasToMaps(editor, domain, mailname, alias);
}

void removeMailboxFromMaps(const std::string& domain, const std::string& mailname, int mode)
{
    checkDomain(domain);
    checkMailname(mailname);
    const std::string mailbox = address(mailname, domain);
    deleteMapKey(vmailboxMap, mailbox);
    for (const std::string& alias : list_domaliases_by_domain(domain, false))
        deleteMapKey(virtualMap, address(mailname, alias));
    deleteMapKey(virtualMap, mailbox);

    switch (mode) {
    case removeMailboxDir: {
        MaildirPPManager& manager = MaildirPPManager::instance();
        // Whatever a failed removal leaves is moved aside below, which frees
        // the name for a new mailbox all the same.
        try {
            manager.removeMailnameDir(domain, mailname);
        } catch (const std::exception&) {
        }
        manager.moveMailnameDirAside(domain, mailname);
        break;
    }
    case moveMailboxDirAside:
        MaildirPPManager::instance().moveMailnameDirAside(domain, mailname);
        break;
    default:
        break;
    }
}

void removeMailboxFromVirtual(const std::string& domain, const std::string& mailname)
{
    checkDomain(domain);
    checkMailname(mailname);
    deleteMapKey(virtualMap, address(mailname, domain));
    for (const std::string& alias : list_domaliases_by_domain(domain, false))
        deleteMapKey(virtualMap, address(mailname, alias));
}

void createMailbox(const std::string& domain, const std::string& mailname)
{
    createMailbox(domain, mailname, std::nullopt);
}

void createMailbox(const std::string& domain, const std::string& mailname, long quota)
{
    createMailbox(domain, mailname, std::optional<long>(quota));
}

void renameMailnameInVirtual(const std::string& domain, const std::string& oldName, const std::string& newName)
{
    checkDomain(domain);
    checkMailname(oldName);
    checkMailname(newName);
    rewriteMapElements(virtualMap, dumpedAddress(oldName, domain), dumpedAddress(newName, domain));
}

void renameMailname(const std::string& domain, const std::string& oldName, const std::string& newName)
{
    checkDomain(domain);
    checkMailname(oldName);
    checkMailname(newName);
    MaildirPPManager& manager = MaildirPPManager::instance();
    const std::string oldKey = dumpedAddress(oldName, domain);
    const std::string newKey = dumpedAddress(newName, domain);
    const std::string oldPath = MaildirPPManager::maildirRelPath(domain, oldName).string();
    const std::string newPath = MaildirPPManager::maildirRelPath(domain, newName).string();

    // Renaming onto an existing mailbox or address would merge two of them,
    // and the undo below could not tell them apart again.
    if (mapHasKey(vmailboxMap, newKey) || mapHasKey(virtualMap, newKey) ||
        std::filesystem::exists(std::filesystem::symlink_status(MaildirPPManager::mailnameDir(domain, newName))))
        throw SystemError((boost::format(msg::mailboxExists) % newKey).str(), EEXIST);

    rewriteMapKeyValue(vmailboxMap, oldKey, newKey, oldPath, newPath);
    const auto restoreVmailbox = [&] {
        restoreMap(msg::vmailboxMapName, [&] { rewriteMapKeyValue(vmailboxMap, newKey, oldKey, newPath, oldPath); });
    };
    try {
        rewriteMapElements(virtualMap, oldKey, newKey);
    } catch (...) {
        restoreVmailbox();
        throw;
    }
    try {
        manager.renameMailnameDir(domain, oldName, newName);
    } catch (...) {
        restoreMap(msg::virtualMapName, [&] { rewriteMapElements(virtualMap, newKey, oldKey); });
        restoreVmailbox();
        throw;
    }
}

} // namespace vantor::mail::postfix
