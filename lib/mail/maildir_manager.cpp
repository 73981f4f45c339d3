// MaildirPPManager: the mailbox tree under VANTOR_MAILNAMES_D. popuser owns
// everything below the root and can swap any directory there for a symbolic
// link, so root walks the tree through directory descriptors opened without
// following links, and changes owners and modes through those descriptors.
// Failures throw (see the header); only createMailnameDir undoes its work.
#include "mail/maildir_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "mail/fs_error.h"
#include "mail/mail_data.h"
#include "mail/maildir_manager_messages.h"
#include "mail/maildir_quota.h"
#include "mail/maildir_quota_messages.h"
#include "process/fd_holder.h"
#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"
#include "runtime/name_check.h"
#include "runtime/text_trim.h"
#include "runtime/user.h"
#include "runtime/vnt_conf.h"

namespace fs = std::filesystem;
namespace msg = vantor::mail::maildir_msg;
using vantor::mail::FSError;
using vantor::process::FdHolder;

namespace {

// The folders of a new mailbox, each parent before its children.
constexpr const char* kMailnameEntries[] = {
    "Maildir",         "Maildir/tmp",         "Maildir/new",         "Maildir/cur",
    "Maildir/.Spam",   "Maildir/.Spam/tmp",   "Maildir/.Spam/new",   "Maildir/.Spam/cur",
    "Maildir/.Sent",   "Maildir/.Sent/tmp",   "Maildir/.Sent/new",   "Maildir/.Sent/cur",
    "Maildir/.Drafts", "Maildir/.Drafts/tmp", "Maildir/.Drafts/new", "Maildir/.Drafts/cur",
    "Maildir/.Trash",  "Maildir/.Trash/tmp",  "Maildir/.Trash/new",  "Maildir/.Trash/cur",
    "@attachments",
};

std::error_code errorCode(int err)
{
    return {err, std::system_category()};
}

bool absent(int err)
{
    return err == ENOENT || err == ENOTDIR;
}

template <class Call>
int retryOnEintr(Call call)
{
    int rc;
    while ((rc = call()) != 0 && errno == EINTR) {
    }
    return rc;
}

// The names come from the panel and become single path components: anything
// that could climb out of the tree or name the root itself ("", "..", "a/b")
// fails the name checks. Those read a C string, so a NUL inside the name
// would let its first part pass alone.
std::string component(const std::string& name, int (*valid)(const char*), const char* refusal)
{
    if (name.find('\0') != std::string::npos || !valid(name.c_str()))
        throw std::invalid_argument(refusal + name + "'");
    std::string lower = name;
    str_tolower(lower.data());
    return lower;
}

std::string domainComponent(const std::string& domain)
{
    return component(domain, is_valid_domain_name, vantor::mail::quota_msg::invalidDomain);
}

std::string mailnameComponent(const std::string& mailname)
{
    return component(mailname, is_valid_mailname, vantor::mail::quota_msg::invalidMailname);
}

fs::path mailRoot()
{
    return vnt_conf_get(VANTOR_MAILNAMES_D);
}

// The file-creation mask is process-wide: restored on every way out.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(umask(mask)) {}
    ~UmaskGuard() { umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous_;
};

void refuseLink(int dirfd, const std::string& name, const fs::path& shown)
{
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw FSError(msg::opOpen, shown, ELOOP);
}

// The root is followed: the administrator chose it and nothing here changes it.
FdHolder openRoot(const fs::path& root)
{
    return FdHolder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The directory name below dirfd, never through a symbolic link (refused).
// An empty holder with errno set when it cannot be opened otherwise.
FdHolder openBelow(int dirfd, const std::string& name, const fs::path& shown)
{
    FdHolder fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        vantor::ErrnoKeeper keep;
        refuseLink(dirfd, name, shown);
    }
    return fd;
}

FdHolder mustOpenBelow(int dirfd, const std::string& name, const fs::path& shown)
{
    FdHolder fd = openBelow(dirfd, name, shown);
    if (!fd.isOpen())
        throw FSError(msg::opOpen, shown, errno);
    return fd;
}

// An empty holder with errno set when the root or the domain directory
// cannot be opened.
FdHolder openDomainDir(const fs::path& root, const std::string& domain)
{
    const FdHolder rootFd = openRoot(root);
    if (!rootFd.isOpen())
        return FdHolder();
    return openBelow(rootFd.get(), domain, root / domain);
}

// mkdir that leaves an existing entry alone; true when this call made it.
bool makeDir(int dirfd, const std::string& name, const fs::path& shown)
{
    if (mkdirat(dirfd, name.c_str(), 0777) == 0)
        return true;
    if (errno != EEXIST)
        throw fs::filesystem_error(msg::createFailed, shown, errorCode(errno));
    return false;
}

// The domain directory opened, made first when missing, with a missing root:
// both get mode 0700 from the mask and keep the caller as owner.
FdHolder makeDomainDir(const fs::path& root, const std::string& domain)
{
    fs::create_directories(root);
    const FdHolder rootFd = openRoot(root);
    if (!rootFd.isOpen())
        throw FSError(msg::opOpen, root, errno);
    makeDir(rootFd.get(), domain, root / domain);
    return mustOpenBelow(rootFd.get(), domain, root / domain);
}

void giveTo(int fd, const fs::path& shown, uid_t uid, gid_t gid, mode_t mode)
{
    if (retryOnEintr([&] { return fchown(fd, uid, gid); }) != 0)
        throw FSError(msg::opChown, shown, errno);
    if (retryOnEintr([&] { return fchmod(fd, mode); }) != 0)
        throw FSError(msg::opChmod, shown, errno);
}

// std::filesystem::remove_all works below its start by descriptor and never
// follows a link; starting it at the held parent's /proc/self/fd entry keeps
// the directories above from being looked up again by name, where popuser
// could have swapped one for a link meanwhile.
std::error_code removeTreeAt(int dirfd, const std::string& name)
{
    std::error_code ec;
    fs::remove_all(fs::path("/proc/self/fd") / std::to_string(dirfd) / name, ec);
    // Without /proc the start looks missing and remove_all reports success.
    struct stat st;
    if (!ec && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        ec = errorCode(ENOENT);
    return ec;
}

// MaildirPPManager::moveAside of name below dirfd, whose full path is shown.
bool moveAsideAt(int dirfd, const std::string& name, const fs::path& shown, fs::path& target)
{
    target.clear();
    struct stat st;
    if (retryOnEintr([&] { return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0)
        return absent(errno);
    if (S_ISLNK(st.st_mode))
        throw FSError(msg::opOpen, shown, ELOOP);
    const std::string suffix = msg::savedAside + std::to_string(st.st_ino);
    target = shown.native() + suffix;
    if (renameat(dirfd, name.c_str(), dirfd, (name + suffix).c_str()) != 0)
        throw fs::filesystem_error(msg::renameFailed, shown, target, errorCode(errno));
    return true;
}

// A missing parent holds nothing to move aside.
void moveAsideBelow(const FdHolder& parent, const std::string& name, const fs::path& shown)
{
    fs::path target;
    if (parent.isOpen() ? !moveAsideAt(parent.get(), name, shown, target) : !absent(errno))
        throw FSError(msg::opRename, shown, target, errno);
}

void renameBelow(int dirfd, const std::string& from, const std::string& to, const fs::path& fromPath,
                 const fs::path& toPath)
{
    refuseLink(dirfd, from, fromPath);
    // Even an empty directory under the new name may be a mailbox in use,
    // which a plain rename would replace. A rename onto itself (the names
    // differ only in case) changes nothing and needs no such guard.
    int rc = renameat2(dirfd, from.c_str(), dirfd, to.c_str(), from == to ? 0 : RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        // File systems without RENAME_NOREPLACE (NFS): look first.
        struct stat st;
        if (fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            errno = EEXIST;
        else if (errno == ENOENT)
            rc = renameat(dirfd, from.c_str(), dirfd, to.c_str());
    }
    if (rc != 0)
        throw fs::filesystem_error(msg::renameFailed, fromPath, toPath, errorCode(errno));
}

// The quota functions answer 0 for failure, with errno as they left it.
template <class Call>
void applyDomainQuota(const std::string& domain, const char* failure, Call call)
{
    const fs::path dir = MaildirPPManager::domainDir(domain);
    if (call(domain.c_str()) == 0)
        throw FSError(failure, dir, domain, errno);
}

template <class Call>
void applyMailboxQuota(const std::string& domain, const std::string& mailname, const char* failure, Call call)
{
    const fs::path dir = MaildirPPManager::mailnameDir(domain, mailname);
    if (call(domain.c_str(), mailname.c_str()) == 0)
        throw FSError(failure, dir, domain, mailname, errno);
}

} // namespace

MaildirPPManager& MaildirPPManager::instance()
{
    static MaildirPPManager manager;
    // The checked look-up: the unchecked ones answer 0 for a missing user,
    // which would hand the tree to root.
    uid_t uid;
    gid_t gid;
    if (get_user_info(msg::popuser, &uid, &gid, nullptr) != 0)
        throw vantor::SystemError(msg::popuserNotFound, errno);
    manager.uid = uid;
    manager.gid = gid;
    return manager;
}

fs::path MaildirPPManager::domainDir(const std::string& domain)
{
    return mailRoot() / domainComponent(domain);
}

fs::path MaildirPPManager::mailnameDir(const std::string& domain, const std::string& mailname)
{
    const fs::path dir = domainDir(domain);
    return dir / mailnameComponent(mailname);
}

fs::path MaildirPPManager::maildirRelPath(const std::string& domain, const std::string& mailname)
{
    const fs::path dir = domainComponent(domain);
    return dir / mailnameComponent(mailname) / "Maildir";
}

fs::path MaildirPPManager::qmailPath(const fs::path& mailnameDir)
{
    return mailnameDir / ".qmail";
}

void MaildirPPManager::createDomainDir(const std::string& domain)
{
    const std::string dom = domainComponent(domain);
    const fs::path root = mailRoot();
    const UmaskGuard mask(077);
    const FdHolder dir = makeDomainDir(root, dom);
    giveTo(dir.get(), root / dom, uid, gid, 0750);
}

void MaildirPPManager::renameDomainDir(const std::string& oldDomain, const std::string& newDomain)
{
    const std::string from = domainComponent(oldDomain), to = domainComponent(newDomain);
    const fs::path root = mailRoot();
    const FdHolder rootFd = openRoot(root);
    if (!rootFd.isOpen())
        throw fs::filesystem_error(msg::renameFailed, root / from, root / to, errorCode(errno));
    renameBelow(rootFd.get(), from, to, root / from, root / to);
}

void MaildirPPManager::moveDomainDirAside(const std::string& domain)
{
    const std::string dom = domainComponent(domain);
    const fs::path root = mailRoot();
    moveAsideBelow(openRoot(root), dom, root / dom);
}

void MaildirPPManager::removeDomainDir(const std::string& domain)
{
    const std::string dom = domainComponent(domain);
    const fs::path root = mailRoot();
    const FdHolder rootFd = openRoot(root);
    if (!rootFd.isOpen()) {
        if (absent(errno))
            return;
        throw fs::filesystem_error(msg::removeFailed, root / dom, errorCode(errno));
    }
    refuseLink(rootFd.get(), dom, root / dom);
    // Moved aside first, so that a removal that stops half-way leaves no
    // half domain under the live name.
    std::string victim = dom;
    try {
        fs::path target;
        if (moveAsideAt(rootFd.get(), dom, root / dom, target)) {
            if (target.empty())
                return;
            victim = target.filename().native();
        }
    } catch (const fs::filesystem_error&) {
        // Not moved: removed under its own name.
    }
    if (const std::error_code ec = removeTreeAt(rootFd.get(), victim))
        throw fs::filesystem_error(msg::removeFailed, root / victim, ec);
}

void MaildirPPManager::createMailnameDir(const std::string& domain, const std::string& mailname)
{
    const std::string dom = domainComponent(domain), box = mailnameComponent(mailname);
    const fs::path root = mailRoot(), dir = root / dom / box;
    const UmaskGuard mask(077);
    const FdHolder domainFd = makeDomainDir(root, dom);
    const bool madeTop = makeDir(domainFd.get(), box, dir);
    std::map<std::string, FdHolder> held; // open folders by relative path, "" the mailname directory
    std::vector<fs::path> made;           // entries this call created, in order
    try {
        held[""] = mustOpenBelow(domainFd.get(), box, dir);
        giveTo(held[""].get(), dir, uid, gid, 0700);
        for (const char* entry : kMailnameEntries) {
            const fs::path rel(entry);
            const int parent = held.at(rel.parent_path().native()).get();
            if (makeDir(parent, rel.filename().native(), dir / rel))
                made.push_back(rel);
            FdHolder fd = mustOpenBelow(parent, rel.filename().native(), dir / rel);
            giveTo(fd.get(), dir / rel, uid, gid, 0700);
            held.emplace(entry, std::move(fd));
        }
    } catch (...) {
        const vantor::ErrnoKeeper keep;
        // A mailbox that was there before holds mail: only what this call
        // made may go, a removal failure must not hide the first error.
        if (madeTop) {
            (void)removeTreeAt(domainFd.get(), box);
        } else {
            for (auto rel = made.rbegin(); rel != made.rend(); ++rel)
                (void)removeTreeAt(held.at(rel->parent_path().native()).get(), rel->filename().native());
        }
        throw;
    }
}

void MaildirPPManager::removeMailnameDir(const std::string& domain, const std::string& mailname)
{
    const std::string dom = domainComponent(domain), box = mailnameComponent(mailname);
    const fs::path root = mailRoot(), dir = root / dom / box;
    const FdHolder domainFd = openDomainDir(root, dom);
    if (!domainFd.isOpen()) {
        if (absent(errno))
            return;
        throw fs::filesystem_error(msg::removeFailed, dir, errorCode(errno));
    }
    refuseLink(domainFd.get(), box, dir);
    if (const std::error_code ec = removeTreeAt(domainFd.get(), box))
        throw fs::filesystem_error(msg::removeFailed, dir, ec);
}

void MaildirPPManager::renameMailnameDir(const std::string& domain, const std::string& oldMailname,
                                         const std::string& newMailname)
{
    const std::string dom = domainComponent(domain);
    const std::string from = mailnameComponent(oldMailname), to = mailnameComponent(newMailname);
    const fs::path root = mailRoot(), domainPath = root / dom;
    const FdHolder domainFd = openDomainDir(root, dom);
    if (!domainFd.isOpen())
        throw fs::filesystem_error(msg::renameFailed, domainPath / from, domainPath / to, errorCode(errno));
    renameBelow(domainFd.get(), from, to, domainPath / from, domainPath / to);
}

void MaildirPPManager::moveMailnameDirAside(const std::string& domain, const std::string& mailname)
{
    const std::string dom = domainComponent(domain), box = mailnameComponent(mailname);
    const fs::path root = mailRoot();
    moveAsideBelow(openDomainDir(root, dom), box, root / dom / box);
}

// Any path: the directories above dir are the caller's to trust.
bool MaildirPPManager::moveAside(const fs::path& dir, fs::path& target)
{
    return moveAsideAt(AT_FDCWD, dir.native(), dir, target);
}

void MaildirPPManager::storeDefaultMailboxesQuota(const std::string& domain, long quota)
{
    applyDomainQuota(domain, msg::storeDefaultQuota,
                     [quota](const char* name) { return store_default_mbox_quota(name, quota); });
}

void MaildirPPManager::removeDefaultMailboxesQuota(const std::string& domain)
{
    applyDomainQuota(domain, msg::removeDefaultQuota, rm_default_mbox_quota);
}

void MaildirPPManager::storeDomainQuota(const std::string& domain, long quota)
{
    applyDomainQuota(domain, msg::storeDomainQuota,
                     [quota](const char* name) { return store_domain_quota(name, quota); });
}

void MaildirPPManager::removeDomainQuota(const std::string& domain)
{
    applyDomainQuota(domain, msg::removeDomainQuota, rm_domain_quota);
}

void MaildirPPManager::setMailboxQuota(const std::string& domain, const std::string& mailname, long quota)
{
    std::cerr << msg::setQuotaDebug << quota << ")" << std::endl;
    applyMailboxQuota(domain, mailname, msg::storeMailboxQuota,
                      [quota](const char* dom, const char* box) { return set_mbox_quota(dom, box, quota); });
}

void MaildirPPManager::removeMailboxQuota(const std::string& domain, const std::string& mailname)
{
    applyMailboxQuota(domain, mailname, msg::removeMailboxQuota, rm_mbox_quota);
}
