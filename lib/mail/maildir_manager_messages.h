// The texts that the mailbox tree manager reports, kept in one place so that
// code and tests agree on every byte.
#pragma once

#include "runtime/mail_user.h"

namespace vantor::mail::maildir_msg {

inline constexpr const auto& popuser = vantor::mailUser;
// vantor::SystemError text; what() appends ": " and the errno text.
inline constexpr char popuserNotFound[] = "user popusernot found";

// FSError operations on one path ("rename": two).
inline constexpr char opChown[] = "chown";
inline constexpr char opChmod[] = "chmod";
inline constexpr char opRename[] = "rename";
// A directory of the tree that cannot be opened without following a link;
// a symbolic link itself is reported with ELOOP.
inline constexpr char opOpen[] = "open";

// Between a moved-aside directory's path and its inode number.
inline constexpr char savedAside[] = ".VantorSaved.";

// FSError messages of the quota operations.
inline constexpr char storeDefaultQuota[] = "Unable to store default mailboxes quota";
inline constexpr char removeDefaultQuota[] = "Unable to remove default mailboxes quota";
inline constexpr char storeDomainQuota[] = "Unable to store domain quota";
inline constexpr char removeDomainQuota[] = "Unable to remove domain quota";
inline constexpr char storeMailboxQuota[] = "Unable to store mailbox quota";
inline constexpr char removeMailboxQuota[] = "Unable to remove mailbox quota";

// setMailboxQuota's line on standard error: this, the quota, ")" and a newline.
inline constexpr char setQuotaDebug[] = "DEBUG MaildirPPManager::setMailboxQuota(..., ";

// std::filesystem::filesystem_error texts for failures met through the
// descriptor calls, worded as std::filesystem words its own.
inline constexpr char createFailed[] = "cannot create directory";
inline constexpr char renameFailed[] = "cannot rename";
inline constexpr char removeFailed[] = "cannot remove all";

} // namespace vantor::mail::maildir_msg
