// A mailbox's records in the virtual mailbox and virtual alias tables: added,
// removed and renamed, and mailboxes created with their directories. Failures
// throw: the map store's PostfixError kinds, FSError and the platform's
// file-system errors from the mailbox tree, vantor::SystemError from the
// .qmail writer, the popuser look-up and a rename onto an existing mailbox;
// std::invalid_argument (the mailbox tree's texts) for a domain, mail name or
// alias name that fails the panel's name checks.
#pragma once

#include "mail/map_editor.h"

#include <string>

namespace vantor::mail::postfix {

// What removeMailboxFromMaps does with the mailname directory once the
// records are gone; any other value leaves it alone too.
enum MailboxDirMode : int {
    keepMailboxDir = 0,
    removeMailboxDir = 1,
    moveMailboxDirAside = 2,
};

namespace msg {
// A failed restore after a failed rename: prefix, map name, suffix.
inline constexpr char restoreFailedPrefix[] = "CRITICAL ERROR: Unable to properly restore ";
inline constexpr char restoreFailedSuffix[] =
    " used by Vantor.\n"
    "Mail system may be not usable at the moment and it cannot be repaired automatically.\n"
    "Constact Orvenna support to resolve this issue.";
inline constexpr char vmailboxMapName[] = "Postfix Virtual Mailboxes Database";
inline constexpr char virtualMapName[] = "Postfix Virtual Aliases Database";
// A rename onto an existing mailbox, as vantor::SystemError with EEXIST; the
// argument is the new address.
inline constexpr char mailboxExists[] = "mailbox '%1%' already exists";
} // namespace msg

void addMailboxToMaps(MapEditor& editor, const std::string& domain, const std::string& mailname);
void addMailAliasToMaps(MapEditor& editor, const std::string& domain, const std::string& mailname,
                        const std::string& alias);
void addMailAlias(const std::string& domain, const std::string& mailname, const std::string& alias);

void removeMailboxFromMaps(const std::string& domain, const std::string& mailname, int mode);
void removeMailboxFromVirtual(const std::string& domain, const std::string& mailname);

void createMailbox(const std::string& domain, const std::string& mailname);
void createMailbox(const std::string& domain, const std::string& mailname, long quota);

void renameMailnameInVirtual(const std::string& domain, const std::string& oldName, const std::string& newName);
void renameMailname(const std::string& domain, const std::string& oldName, const std::string& newName);

} // namespace vantor::mail::postfix
