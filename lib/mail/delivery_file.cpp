// Mailbox delivery files and the default delivery line. The mailbox tree
// belongs to popuser, so root reaches every file here without following a
// link popuser could have planted, and writes each one as a new file that it
// owns and renames into place. Failures are reported and returned as -1 with
// errno kept for the throwing wrappers.
#include "mail/delivery_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail/delivery_messages.h"
#include "mail/path_walk.h"
#include "process/fd_holder.h"
#include "runtime/errno_keeper.h"
#include "runtime/exceptions.h"
#include "runtime/file_messages.h"
#include "runtime/heap_text.h"
#include "runtime/idn.h"
#include "runtime/lock_file.h"
#include "runtime/log.h"
#include "runtime/mail_user.h"
#include "runtime/name_check.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/user.h"
#include "runtime/vnt_conf.h"

namespace msg = vantor::mail::delivery_msg;
namespace file_msg = vantor::file_msg;
using vantor::mail::locate;
using vantor::mail::Place;
using vantor::process::FdHolder;

namespace {

constexpr size_t QMAIL_PATH_SIZE = 4096;
constexpr mode_t DELIVERY_FILE_MODE = 0600;
constexpr char DISCARD_LINE[] = "| true";

const char* const OLD_DELIVERY_LINES[] = {
    "./Maildir/",
    "| /usr/bin/deliverquota ./Maildir",
    "| /usr/bin/deliverquota -w 94 -x /usr/lib/vantor-9.0/wendrack ./Maildir",
    "| /usr/bin/deliverquota -w 95 -x /usr/lib/vantor-9.0/wendrack ./Maildir",
    "| /usr/lib/dovecot/dovecot-lda -d \"$DELIVERED_TO\" -a \"${ORIGINAL_RECIPIENT:-$DELIVERED_TO}\"",
};

// Set by the first successful detection only.
int imap_server_type = -1;

using vantor::HeapText;

// The reporters keep errno as the failure left it, so that the wrappers
// carry the cause. Both give -1 for the caller's result.
int report(const char* format, ...) __attribute__((format(printf, 1, 2)));
int report(const char* format, ...)
{
    vantor::ErrnoKeeper keep;
    va_list args;
    va_start(args, format);
    vprint_error(0, format, args);
    va_end(args);
    return -1;
}

int log_failure(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_failure(int level, const char* format, ...)
{
    vantor::ErrnoKeeper keep;
    va_list args;
    va_start(args, format);
    log_hooks.vlog(level, format, args);
    va_end(args);
    return -1;
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// popuser with the delivery file mode. A missing popuser is a failure
// (reported by the look-up): uid 0 in its place would hand the file to root.
std::optional<Owner> pop_owner()
{
    uid_t uid;
    gid_t gid;
    if (get_user_info(vantor::mailUser, &uid, &gid, nullptr) != 0)
        return std::nullopt;
    return Owner{uid, gid, DELIVERY_FILE_MODE};
}

// The content of a regular file; a missing file is empty with exists false.
// O_NONBLOCK: a fifo put in place of the file must not hang the edit.
bool read_file(const Place& place, std::string& content, struct stat& st, bool& exists)
{
    FdHolder in(openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    exists = in.isOpen();
    if (!exists)
        return errno == ENOENT;
    if (fstat(in.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> stream(fdopen(in.get(), "r"), &fclose);
    if (!stream)
        return false;
    in.release();
    size_t length = 0;
    HeapText data(read_stream_alloc(stream.get(), &length));
    if (!data)
        return false;
    content.assign(data.get(), length);
    return true;
}

std::string_view without_newline(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    return text;
}

// The lines of content that equal none of the given texts.
std::string kept_lines(const std::string& content, std::span<const char* const> remove)
{
    std::string kept;
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        const size_t next = end == std::string::npos ? content.size() : end + 1;
        const std::string_view line = without_newline(std::string_view(content).substr(start, next - start));
        bool drop = false;
        for (const char* text : remove)
            drop = drop || line == without_newline(text);
        if (!drop)
            kept.append(content, start, next - start);
        start = next;
    }
    return kept;
}

// Where an edit stopped; an owner failure has been reported already.
enum class Stage { done, open, write, owner };

// Writes content as a new file owned as asked and renames it over the
// target, so the target is the old file or the whole new one, and a link
// in either name is replaced rather than written through.
Stage replace(const Place& place, const char* path, const std::string& content, const Owner& owner)
{
    const int dir = place.dir.get();
    vantor::TempFile temp(dir, place.name + ".tmp", vantor::TempFile::Leftover::remove);
    if (!temp.isOpen())
        return Stage::open;
    if (temp.setOwner(owner.uid, owner.gid) != 0) {
        log_failure(LOG_ERR, file_msg::chownLog, path, strerror(errno));
        return Stage::owner;
    }
    if (temp.setMode(owner.mode) != 0) {
        log_failure(LOG_ERR, file_msg::chmodLog, path, strerror(errno));
        return Stage::owner;
    }
    if (write_all(temp.fd(), content.data(), content.size()) < 0 || temp.sync() != 0 || temp.close() != 0 ||
        temp.publish(dir, place.name.c_str()) != 0)
        return Stage::write;
    return Stage::done;
}

struct Edit {
    std::span<const char* const> remove{}; // lines to drop, compared without their newline
    bool replaceAll = false;               // the old content goes entirely (and is not read)
    const char* append = nullptr;          // added as the last line
    std::optional<Owner> owner{};          // none: the old file's owner and mode
};

// One edit under the file's lock file. A missing file is an error unless the
// edit adds a line with a given owner.
Stage edit_file(const char* path, const Edit& edit)
{
    vantor::LockGuard lock(path);
    if (!lock.held())
        return Stage::open;
    Place place;
    if (!locate(path, place))
        return Stage::open;
    std::string content;
    Owner owner = edit.owner.value_or(Owner{});
    if (!edit.replaceAll) {
        struct stat st;
        bool exists;
        if (!read_file(place, content, st, exists))
            return Stage::open;
        if (!exists && (edit.append == nullptr || !edit.owner)) {
            errno = ENOENT;
            return Stage::open;
        }
        if (!edit.owner)
            owner = Owner{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
        content = kept_lines(content, edit.remove);
    }
    if (edit.append != nullptr) {
        // An unterminated last line stays a line of its own.
        if (!content.empty() && content.back() != '\n')
            content += '\n';
        content += edit.append;
        if (content.empty() || content.back() != '\n')
            content += '\n';
    }
    return replace(place, path, content, owner);
}

// One edit as a result: 0, or -1 with a failed open or write reported by
// on_failure(stage), whose result is returned. A failed owner change has been
// reported already.
template <class OnFailure>
int run_edit(const char* path, const Edit& edit, OnFailure on_failure)
{
    switch (const Stage stage = edit_file(path, edit)) {
    case Stage::done:
        return 0;
    case Stage::open:
    case Stage::write:
        return on_failure(stage);
    case Stage::owner:
        break;
    }
    return -1;
}

// run_edit with popuser as the owner of the new file; -1 when popuser is
// unknown, before anything is touched.
template <class OnFailure>
int run_edit_as_popuser(const char* path, Edit edit, OnFailure on_failure)
{
    edit.owner = pop_owner();
    if (!edit.owner)
        return -1;
    return run_edit(path, edit, on_failure);
}

int build_mailbox_path(char* buffer, size_t size, const char* mailname, const char* domain, const char* suffix,
                       const char* too_long)
{
    if (!is_valid_mailname(mailname) || domain == nullptr || *domain == '\0') {
        errno = 0;
        return report(msg::badNames);
    }
    HeapText ascii(idn_toascii(domain));
    if (!ascii) {
        errno = 0;
        return report(msg::idnFailed, domain, idn_error_text(idn_last_result()));
    }
    // Both names become path components: a "domain" such as ".." must not
    // lead out of the mailbox tree.
    if (!is_valid_domain_name(ascii.get())) {
        errno = 0;
        return report(msg::badNames);
    }
    // The configured root is taken as written; only the names are folded.
    std::string names = std::string(ascii.get()) + "/" + mailname;
    for (char& c : names)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const int length = snprintf(buffer, size, "%s/%s%s", vnt_conf_get(VANTOR_MAILNAMES_D), names.c_str(), suffix);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        errno = 0;
        return report(too_long, domain, mailname);
    }
    return 0;
}

// "&" and the address with its domain in ASCII form; null after a report.
HeapText forward_line(const char* address, const char* build_failed)
{
    // A line break would give the address a delivery instruction of its own.
    for (const char* p = address; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
            errno = 0;
            report(msg::badForward, address);
            return nullptr;
        }
    }
    HeapText ascii(idn_email_toascii(address));
    if (!ascii) {
        // Without an '@' nothing was converted, so there is no libidn result.
        const bool converted = strchr(address, '@') != nullptr;
        errno = 0;
        report(msg::idnEmailFailed, address, idn_error_text(converted ? idn_last_result() : -1));
        return nullptr;
    }
    char* line = nullptr;
    if (asprintf(&line, "&%s", ascii.get()) < 0) {
        report(build_failed, ascii.get(), strerror(errno));
        return nullptr;
    }
    return HeapText(line);
}

template <class Operation>
int for_mailbox(const char* mailname, const char* domain, Operation operation)
{
    char path[QMAIL_PATH_SIZE];
    if (qmail_file_path(path, sizeof path, mailname, domain) != 0)
        return -1;
    return operation(path);
}

} // namespace

int get_imap_server_type()
{
    if (imap_server_type != -1)
        return imap_server_type;
    static constexpr struct {
        const char* path;
        int type;
    } agents[] = {{DELIVERQUOTA_PATH, 0}, {DOVECOT_LDA_PATH, 1}};
    for (const auto& agent : agents) {
        struct stat st;
        if (stat(agent.path, &st) != 0)
            continue;
        // The first agent present decides: a broken deliverquota is to be
        // mended, not replaced by another agent behind the admin's back.
        if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
            log_hooks.log(LOG_ERR, msg::ldaUnusable, agent.path);
            return -1;
        }
        imap_server_type = agent.type;
        return imap_server_type;
    }
    log_hooks.log(LOG_ERR, msg::noLda);
    return -1;
}

int mailname_home_path(char* buffer, size_t size, const char* mailname, const char* domain)
{
    return build_mailbox_path(buffer, size, mailname, domain, "", msg::homeTooLong);
}

int qmail_file_path(char* buffer, size_t size, const char* mailname, const char* domain)
{
    return build_mailbox_path(buffer, size, mailname, domain, "/.qmail", msg::qmailTooLong);
}

int qmail_remove_old_delivery(const char* path)
{
    if (edit_file(path, Edit{.remove = OLD_DELIVERY_LINES}) != Stage::done)
        return log_failure(LOG_WARNING, msg::removeOldFailed, path);
    return 0;
}

int read_default_delivery(char** line)
{
    *line = nullptr;
    Place place;
    struct stat st;
    if (!locate(DEFAULT_DELIVERY_PATH, place) ||
        fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0)
        return log_failure(LOG_ERR, msg::defaultUnusable, DEFAULT_DELIVERY_PATH);
    FdHolder in(openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.isOpen())
        return log_failure(LOG_ERR, msg::defaultOpen, DEFAULT_DELIVERY_PATH, strerror(errno));
    // Checked again on the descriptor: the entry may have changed since.
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return log_failure(LOG_ERR, msg::defaultUnusable, DEFAULT_DELIVERY_PATH);
    std::unique_ptr<FILE, int (*)(FILE*)> stream(fdopen(in.get(), "r"), &fclose);
    if (!stream)
        return log_failure(LOG_ERR, msg::defaultOpen, DEFAULT_DELIVERY_PATH, strerror(errno));
    in.release();
    char* text = nullptr;
    size_t capacity = 0;
    errno = 0;
    if (getline(&text, &capacity, stream.get()) < 0) {
        free(text);
        return log_failure(LOG_ERR, msg::defaultNoLine, DEFAULT_DELIVERY_PATH, strerror(errno));
    }
    *line = text;
    return 0;
}

// Under the file's lock file like every edit here, so no concurrent edit is lost.
int write_default_delivery(const char* line)
{
    return run_edit_as_popuser(DEFAULT_DELIVERY_PATH, Edit{.replaceAll = true, .append = line}, [](Stage stage) {
        return stage == Stage::open
                   ? log_failure(LOG_ERR, file_msg::truncateFailed, DEFAULT_DELIVERY_PATH, strerror(errno))
                   : log_failure(LOG_ERR, file_msg::strWriteData, DEFAULT_DELIVERY_PATH, strerror(errno));
    });
}

int qmail_set_default_delivery(const char* path)
{
    if (get_imap_server_type() == -1)
        return -1;
    const std::optional<Owner> owner = pop_owner();
    if (!owner)
        return -1;
    // The default line is read before the old lines go, so a missing or
    // unreadable default file leaves the .qmail untouched: a mailbox never
    // loses its delivery line for want of the new one.
    char* line = nullptr;
    if (read_default_delivery(&line) != 0)
        return log_failure(LOG_ERR, msg::addDeliveryFailed, path);
    const HeapText default_line(line);
    // A new mailbox has no file yet: this fails (a warning) and the append
    // below creates the file.
    qmail_remove_old_delivery(path);
    return run_edit(path, Edit{.append = line, .owner = owner},
                    [path](Stage) { return log_failure(LOG_ERR, msg::addDeliveryFailed, path); });
}

int qmail_set_default_delivery_for(const char* mailname, const char* domain)
{
    return for_mailbox(mailname, domain, qmail_set_default_delivery);
}

int qmail_remove_delivery(const char* path)
{
    return run_edit_as_popuser(path, Edit{.remove = OLD_DELIVERY_LINES},
                               [path](Stage) { return log_failure(LOG_WARNING, msg::removeOldFailed, path); });
}

int qmail_remove_delivery_for(const char* mailname, const char* domain)
{
    return for_mailbox(mailname, domain, qmail_remove_delivery);
}

// Under the file's lock file like every edit here, so no concurrent edit is lost.
int qmail_write_true(const char* path)
{
    return run_edit_as_popuser(path, Edit{.replaceAll = true, .append = DISCARD_LINE}, [path](Stage stage) {
        return stage == Stage::open ? log_failure(LOG_ERR, msg::trueOpen, path, strerror(errno))
                                    : log_failure(LOG_ERR, msg::trueWrite, path, strerror(errno));
    });
}

int qmail_add_forward(const char* path, const char* address)
{
    const HeapText line = forward_line(address, msg::addBuildFailed);
    if (!line)
        return -1;
    // Dropping an equal line first keeps the forward once, at the end.
    const char* const same[] = {line.get()};
    return run_edit_as_popuser(path, Edit{.remove = same, .append = line.get()},
                               [path](Stage) { return report(msg::addForwardFailed, path); });
}

int qmail_add_forward_for(const char* mailname, const char* domain, const char* address)
{
    return for_mailbox(mailname, domain, [address](const char* path) { return qmail_add_forward(path, address); });
}

int qmail_remove_forward(const char* path, const char* address)
{
    const HeapText line = forward_line(address, msg::removeBuildFailed);
    if (!line)
        return -1;
    const char* const same[] = {line.get()};
    return run_edit_as_popuser(path, Edit{.remove = same},
                               [path](Stage) { return report(msg::removeForwardFailed, path); });
}

int qmail_remove_forward_for(const char* mailname, const char* domain, const char* address)
{
    return for_mailbox(mailname, domain, [address](const char* path) { return qmail_remove_forward(path, address); });
}

namespace vantor::mail {

namespace {

void throw_unless_done(int result, const std::string& path)
{
    if (result != 0)
        throwSystemError(delivery_msg::unableToModify + path, errno);
}

} // namespace

void addQmailForward(const std::string& path, const std::string& address)
{
    throw_unless_done(qmail_add_forward(path.c_str(), address.c_str()), path);
}

void removeQmailForward(const std::string& path, const std::string& address)
{
    throw_unless_done(qmail_remove_forward(path.c_str(), address.c_str()), path);
}

void setQmailDefaultDelivery(const std::string& path)
{
    throw_unless_done(qmail_set_default_delivery(path.c_str()), path);
}

void removeQmailDeliveryStrings(const std::string& path)
{
    throw_unless_done(qmail_remove_delivery(path.c_str()), path);
}

void writeQmailTrue(const std::string& path)
{
    throw_unless_done(qmail_write_true(path.c_str()), path);
}

} // namespace vantor::mail
