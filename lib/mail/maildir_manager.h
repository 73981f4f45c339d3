// The mailbox tree under VANTOR_MAILNAMES_D: one directory per domain, one
// Maildir++ folder set per mail name, all owned by popuser. Every operation
// reports failure by exception: std::invalid_argument for a name that cannot
// be a path component, vantor::mail::FSError for a failure detected here
// (owner, mode, a symbolic link in the tree, quota), and
// std::filesystem::filesystem_error for creating, renaming and removing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

class MaildirPPManager {
public:
    // The process-wide manager with uid and gid looked up again; throws
    // vantor::SystemError "user popusernot found" when popuser is missing.
    static MaildirPPManager& instance();
    MaildirPPManager(const MaildirPPManager&) = delete;
    MaildirPPManager& operator=(const MaildirPPManager&) = delete;

    // Names are checked (is_valid_domain_name, is_valid_mailname) and
    // lower-cased before they become path components.
    static std::filesystem::path domainDir(const std::string& domain);
    static std::filesystem::path mailnameDir(const std::string& domain, const std::string& mailname);
    // "<domain>/<mailname>/Maildir", relative to the root.
    static std::filesystem::path maildirRelPath(const std::string& domain, const std::string& mailname);
    static std::filesystem::path qmailPath(const std::filesystem::path& mailnameDir);

    // Creates the domain directory (and a missing root, mode 0700, the
    // caller's) and gives it to popuser with mode 0750, also when it exists.
    void createDomainDir(const std::string& domain);
    // One rename; an existing directory under the new name is refused (EEXIST).
    void renameDomainDir(const std::string& oldDomain, const std::string& newDomain);
    void moveDomainDirAside(const std::string& domain);
    // Moves the domain directory aside, then removes what was moved.
    void removeDomainDir(const std::string& domain);

    // The mailname directory with its Maildir++ folders, popuser's, mode 0700.
    // A failure removes what this call created and nothing else.
    void createMailnameDir(const std::string& domain, const std::string& mailname);
    void removeMailnameDir(const std::string& domain, const std::string& mailname);
    // An existing directory under the new name is refused (EEXIST).
    void renameMailnameDir(const std::string& domain, const std::string& oldMailname, const std::string& newMailname);
    void moveMailnameDirAside(const std::string& domain, const std::string& mailname);

    // Renames dir to "<dir>.VantorSaved.<inode>" and sets target to that. A
    // missing dir moves nothing: true with an empty target. False (errno set,
    // target empty) when dir cannot be examined; a symbolic link is refused.
    bool moveAside(const std::filesystem::path& dir, std::filesystem::path& target);

    // Forward to the mail-data quota functions with the names as given;
    // quotas in bytes, negative for no limit.
    void storeDefaultMailboxesQuota(const std::string& domain, long quota);
    void removeDefaultMailboxesQuota(const std::string& domain);
    void storeDomainQuota(const std::string& domain, long quota);
    void removeDomainQuota(const std::string& domain);
    // Writes a debug line to standard error first.
    void setMailboxQuota(const std::string& domain, const std::string& mailname, long quota);
    void removeMailboxQuota(const std::string& domain, const std::string& mailname);

    uid_t uid = 0; // popuser's, as of the last instance()
    gid_t gid = 0; // popuser's primary group

private:
    MaildirPPManager() = default;
};
