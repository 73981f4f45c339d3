// Maildir and IMAP folder paths under the mailbox root. The names come from
// mail addresses that senders choose (the quota handler passes the SMTP
// recipient), so a name that holds '/' or is "." or ".." is refused before it
// becomes a path. Too long is logged at LOG_INFO, refused names at LOG_ERR.
#include "mailflow/maildir_path.h"

#include <cstdio>
#include <cstring>

#include "mailflow/message_messages.h"
#include "runtime/log.h"
#include "runtime/vnt_conf.h"

namespace msg = vantor::mailflow::msg;

namespace {

// One path component that stays where it is put.
bool is_plain_component(const char* name)
{
    return !std::strchr(name, '/') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool mailbox_names_are_plain(const char* mailname, const char* domain)
{
    if (is_plain_component(domain) && is_plain_component(mailname))
        return true;
    log_hooks.log(LOG_ERR, msg::maildirUnsafeName, domain, mailname);
    return false;
}

bool fits(int length, size_t size)
{
    return length >= 0 && static_cast<size_t>(length) < size;
}

} // namespace

bool is_inbox_folder(const char* folder)
{
    return !folder || !*folder || std::strcmp(folder, "INBOX") == 0;
}

bool is_subfolder(const char* folder)
{
    return folder && folder[0] == '.';
}

int get_maildir_path(char* buffer, size_t size, const char* mailname, const char* domain)
{
    if (!mailbox_names_are_plain(mailname, domain))
        return -1;
    const int length =
        std::snprintf(buffer, size, "%s/%s/%s/Maildir", vnt_conf_get(VANTOR_MAILNAMES_D), domain, mailname);
    if (!fits(length, size)) {
        log_hooks.log(LOG_INFO, msg::maildirTooLong, domain, mailname);
        return -1;
    }
    return 0;
}

int get_maildir_folder_path(char* buffer, size_t size, const char* mailname, const char* domain, const char* folder)
{
    if (is_inbox_folder(folder))
        return get_maildir_path(buffer, size, mailname, domain);
    if (!is_subfolder(folder) || !is_plain_component(folder)) {
        log_hooks.log(LOG_ERR, msg::folderInvalid, folder);
        return -1;
    }
    if (!mailbox_names_are_plain(mailname, domain))
        return -1;
    const int length =
        std::snprintf(buffer, size, "%s/%s/%s/Maildir/%s", vnt_conf_get(VANTOR_MAILNAMES_D), domain, mailname, folder);
    if (!fits(length, size)) {
        log_hooks.log(LOG_INFO, msg::folderTooLong, domain, mailname, folder);
        return -1;
    }
    return 0;
}
