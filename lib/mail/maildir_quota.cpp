// Maildir++ quota file: the writer (scan the usage, write a temporary file in
// tmp/, rename it over maildirsize), the reader and the quota test. The
// Maildir is held by descriptor and everything in it is reached through that
// descriptor without following a link popuser could plant, so the root
// writer goes nowhere else; nor is the working directory, which threads
// share, ever changed. Failures return 0; the channel of each report is the
// one maildir_quota.h names for its side (print_error with status 0 unless a
// line beside the report says otherwise); invalid mailbox names throw
// std::invalid_argument.
#include "mail/maildir_quota.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "mail/maildir_quota_messages.h"
#include "mail/path_walk.h"
#include "process/fd_holder.h"
#include "runtime/dir_stream.h"
#include "runtime/dir_tree.h"
#include "runtime/heap_text.h"
#include "runtime/idn.h"
#include "runtime/log.h"
#include "runtime/mail_user.h"
#include "runtime/name_check.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/user.h"
#include "runtime/vnt_conf.h"

namespace msg = vantor::mail::quota_msg;
using vantor::DirStream;
using vantor::mail::open_dir_path;
using vantor::mail::open_dir_step;
using vantor::process::FdHolder;

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kReadLimit = 5120;
constexpr int kWriteAttempts = 5;
constexpr unsigned kAttemptPause = 2;
// Maildir++ readers recount a maildirsize older than 15 minutes.
constexpr time_t kStaleAge = 960;
constexpr char kQuotaFile[] = "maildirsize";
constexpr char kTempDir[] = "tmp";

using vantor::HeapText;

// Sizes come from file names and from maildirsize, which mailbox owners can
// influence: clamp instead of overflowing.
int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

bool is_dot_or_dotdot(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Maildir++ folders are the directories named ".<name>".
bool is_folder_name(const char* name)
{
    return name[0] == '.' && !is_dot_or_dotdot(name);
}

std::string lower_ascii(const char* text)
{
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// A listing of the directory open as dir, on a descriptor of its own so that
// dir stays usable for the *at calls.
DirStream list_dir(int dir)
{
    return DirStream(FdHolder(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// The length of "<base>/<name>", or of name alone for a base of length 0:
// the path whose limit the scan keeps, as a path-based scan would build it.
size_t joined_length(size_t base, const char* name)
{
    return base == 0 ? strlen(name) : base + 1 + strlen(name);
}

// Deliveries put the message size into the file name (",S=<bytes>"), which
// spares a stat per message. Only digits that end the name or the part
// before ':' (the flags) count; any other occurrence is searched past.
bool size_from_name(const char* name, int64_t* size)
{
    for (const char* mark = strstr(name, ",S="); mark != nullptr; mark = strstr(mark + 1, ",S=")) {
        const char* p = mark + 3;
        int64_t value = 0;
        bool overflow = false;
        for (; *p >= '0' && *p <= '9'; ++p)
            overflow = overflow || __builtin_mul_overflow(value, 10, &value) ||
                       __builtin_add_overflow(value, *p - '0', &value);
        if (p != mark + 3 && !overflow && (*p == '\0' || *p == ':')) {
            *size = value;
            return true;
        }
    }
    return false;
}

// Adds the messages of the directory open as dir; path_length is the length
// of its path (scan_maildir_dir's limit). A message is never followed: a link
// counts with its own size.
int scan_open_dir(int dir, size_t path_length, int64_t* bytes, int64_t* count, time_t* newest)
{
    struct stat st;
    if (fstat(dir, &st) != 0)
        return 1;
    *newest = std::max(*newest, st.st_mtime);
    DirStream stream(list_dir(dir));
    if (!stream.isOpen())
        return 1;
    while (const dirent* entry = stream.nextChild()) {
        int64_t size;
        if (!size_from_name(entry->d_name, &size)) {
            if (joined_length(path_length, entry->d_name) >= kPathMax)
                return 0;
            struct stat file;
            if (fstatat(dir, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
                // Moved by a reader between the listing and the lstat.
                if (errno == ENOENT || errno == ENOTDIR)
                    continue;
                return 0;
            }
            size = file.st_size;
        }
        *bytes = saturating_add(*bytes, size);
        *count = saturating_add(*count, 1);
    }
    return 1;
}

// scan_open_dir of the subdirectory name of dir. One that is missing, or a
// link popuser planted in its place, holds nothing.
int scan_child_dir(int dir, const char* name, size_t path_length, int64_t* bytes, int64_t* count, time_t* newest)
{
    const FdHolder child = open_dir_step(dir, name);
    if (!child.isOpen())
        return 1;
    return scan_open_dir(child.get(), joined_length(path_length, name), bytes, count, newest);
}

int scan_open_subfolder(int folder, size_t path_length, int64_t* bytes, int64_t* count, time_t* newest)
{
    for (const char* sub : {"new", "cur"})
        if (!scan_child_dir(folder, sub, path_length, bytes, count, newest))
            return 0;
    return 1;
}

// The usage of the Maildir open as maildir: new, cur and every ".folder".
int scan_open_maildir(int maildir, int64_t* bytes, int64_t* count, time_t* newest)
{
    DirStream dir(list_dir(maildir));
    if (!dir.isOpen())
        return 0;
    *bytes = *count = 0;
    if (!scan_child_dir(maildir, "new", 0, bytes, count, newest) ||
        !scan_child_dir(maildir, "cur", 0, bytes, count, newest))
        return 0;
    while (const dirent* entry = dir.next()) {
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(maildir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A note on standard error alone: print_error would write to standard output too.
                fprintf(stderr, msg::statContinue, entry->d_name);
                continue;
            }
            if (!S_ISDIR(st.st_mode))
                continue;
        } else if (entry->d_type != DT_DIR) {
            continue;
        }
        if (!is_folder_name(entry->d_name))
            continue;
        // Gone, or swapped for a link, since the listing: nothing to count.
        const FdHolder folder = open_dir_step(maildir, entry->d_name);
        if (folder.isOpen() && !scan_open_subfolder(folder.get(), strlen(entry->d_name), bytes, count, newest))
            return 0;
    }
    return dir.readFailed() ? 0 : 1;
}

// *newest raised by the mtimes of cur and new in the folder open as folder;
// a folder that could not be opened (-1) fails as its cur would.
int raise_by_open_folder(int folder, time_t* newest)
{
    for (const char* sub : {"cur", "new"}) {
        struct stat st;
        if (folder < 0 || fstatat(folder, sub, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = EIO;
            print_error(0, msg::subfolderStat, sub);
            return 0;
        }
        *newest = std::max(*newest, st.st_mtime);
    }
    return 1;
}

enum class Attempt { retry, failed, written };

// One try at writing maildirsize into the Maildir open as maildir through a
// fresh temporary name in its tmp/. A name that is taken or that cannot be
// set up safely is worth another try later; a failure after that is not.
Attempt write_attempt(int maildir, const char* host, uid_t uid, gid_t gid, long byte_quota, int64_t count_quota,
                      time_t* scan_newest)
{
    // A tmp/ that popuser replaced by a link is no place to create a file.
    const FdHolder tmp = open_dir_step(maildir, kTempDir);
    if (!tmp.isOpen())
        return Attempt::retry;
    char name[kPathMax];
    snprintf(name, sizeof name, msg::tempName, static_cast<unsigned long>(time(nullptr)),
             static_cast<unsigned>(getpid()), host);
    struct stat st;
    if (fstatat(tmp.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        errno = 0;
        return Attempt::retry;
    }
    // tmp/ belongs to the mailbox owner and we may run as root: never follow
    // a link planted under the name, nor open a file someone made meanwhile.
    vantor::TempFile file(tmp.get(), name, vantor::TempFile::Leftover::keep, 0644);
    if (!file.isOpen())
        return Attempt::retry;
    const int fd = file.fd();
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) != 0 || fstatat(tmp.get(), name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino || ftruncate(fd, 0) != 0)
        return Attempt::retry;

    int64_t bytes = 0, count = 0;
    *scan_newest = 0;
    if (file.setOwner(uid, gid) != 0 || !scan_open_maildir(maildir, &bytes, &count, scan_newest))
        return Attempt::failed;

    char text[101];
    const int length = snprintf(text, sizeof text, msg::fileContent, byte_quota, static_cast<long long>(count_quota),
                                static_cast<long>(bytes), static_cast<long long>(count));
    // A regular file never answers EAGAIN; write_all repeats short writes and EINTR.
    if (write_all(fd, text, static_cast<size_t>(length)) < 0) {
        print_error(0, msg::writeData);
        return Attempt::failed;
    }
    if (file.sync() != 0 || file.close() != 0) {
        print_error(0, msg::commitData);
        return Attempt::failed;
    }
    // The rename is the only change readers can see: they get the old file
    // or the whole new one. It replaces a link planted as maildirsize
    // rather than writing through it.
    if (file.publish(maildir, kQuotaFile) != 0)
        return Attempt::failed;
    return Attempt::written;
}

// Raises *newest by the cur and new of every folder of the Maildir open as
// maildir (named maildir_path in reports); false when it cannot be listed.
bool raise_by_folders(int maildir, const char* maildir_path, time_t* newest)
{
    DirStream dir(list_dir(maildir));
    if (!dir.isOpen()) {
        print_error(0, msg::maildirOpen);
        return false;
    }
    while (const dirent* entry = dir.next()) {
        if (!is_folder_name(entry->d_name))
            continue;
        if (entry->d_type != DT_DIR) {
            // A link is no folder of this Maildir, wherever it points.
            struct stat st;
            if (fstatat(maildir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISDIR(st.st_mode)) {
                errno = 0;
                print_error(0, msg::badEntry, entry->d_name, maildir_path);
                continue;
            }
        }
        raise_by_open_folder(open_dir_step(maildir, entry->d_name).get(), newest);
    }
    return true;
}

// write_maildirsize into the Maildir open as maildir.
int write_quota_file(int maildir, const char* maildir_path, uid_t uid, gid_t gid, long byte_quota, int64_t count_quota)
{
    char host[65] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        print_error(0, msg::noHostname);
        return 0;
    }
    std::replace(host, host + strlen(host), '/', '_');

    time_t scan_newest = 0;
    Attempt result = Attempt::retry;
    for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
        result = write_attempt(maildir, host, uid, gid, byte_quota, count_quota, &scan_newest);
        if (result != Attempt::retry)
            break;
        if (attempt < kWriteAttempts)
            sleep(kAttemptPause);
    }
    if (result == Attempt::failed)
        return 0;
    if (result == Attempt::retry) {
        errno = EAGAIN;
        print_error(0, msg::attemptsExceeded);
        return 0;
    }

    // A delivery during the scan may be missing from the usage line: date the
    // file back past the recount age so that the next reader recounts.
    time_t newest = 0;
    const bool dot_checked = raise_by_open_folder(maildir, &newest) != 0;
    const bool listed = raise_by_folders(maildir, maildir_path, &newest);
    if (newest > scan_newest || !dot_checked || !listed) {
        const timespec times[2] = {{0, UTIME_NOW}, {scan_newest - kStaleAge, 0}};
        // A link planted since the rename is not followed to another file.
        utimensat(maildir, kQuotaFile, times, AT_SYMLINK_NOFOLLOW);
        errno = 0;
    }
    return 1;
}

// popuser's ids for the quota file. get_user_id would answer root's ids for a
// missing popuser and leave a root-owned file that the delivery agents
// cannot update.
bool popuser_ids(uid_t* uid, gid_t* gid)
{
    return get_user_info(vantor::mailUser, uid, gid, nullptr) == 0;
}

// 0 in the file means no limit: a quota of 0 becomes 1 byte so that the
// mailbox stays limited.
long file_quota(long quota)
{
    return quota < 0 ? 0 : quota == 0 ? 1 : quota;
}

// The header and usage lines of a maildirsize already read into text; false
// for anything that does not follow the format.
bool parse_quota_text(const char* text, size_t length, int64_t* used_bytes, int64_t* used_count, int64_t* byte_quota,
                      int64_t* count_quota)
{
    const char* end = text + length;
    const char* newline = static_cast<const char*>(memchr(text, '\n', length));
    // A NUL would hide the rest of its line from the parsers.
    if (newline == nullptr || memchr(text, '\0', static_cast<size_t>(newline - text)) != nullptr ||
        !parse_maildirsize_header(std::string(text, newline).c_str(), byte_quota, count_quota)) {
        // The log hooks, not print_error: the quota handler's standard output must stay untouched.
        log_hooks.log(LOG_ERR, msg::headerCorrupted);
        return false;
    }
    *used_bytes = *used_count = 0;
    for (const char* line = newline + 1; line < end; line = newline + 1) {
        newline = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (newline == nullptr || memchr(line, '\0', static_cast<size_t>(newline - line)) != nullptr)
            return false;
        int64_t bytes, count;
        if (!parse_maildirsize_numbers(std::string(line, newline).c_str(), &bytes, &count, false))
            return false;
        *used_bytes = saturating_add(*used_bytes, bytes);
        *used_count = saturating_add(*used_count, count);
    }
    return *used_bytes >= 0 && *used_count >= 0;
}

// maildirsize of the Maildir open as maildir; false when it cannot be opened,
// read or parsed. A link or a fifo planted in its place is not read: the
// reader may run as root, and must not block.
bool read_quota_file(int maildir, int64_t* used_bytes, int64_t* used_count, int64_t* byte_quota, int64_t* count_quota)
{
    FdHolder fd(openat(maildir, kQuotaFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.isOpen() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char text[kReadLimit];
    const ssize_t length = read_all(fd.get(), text, sizeof text);
    // A file that fills the buffer may go on beyond it.
    if (length < 0 || static_cast<size_t>(length) >= sizeof text)
        return false;
    return parse_quota_text(text, static_cast<size_t>(length), used_bytes, used_count, byte_quota, count_quota);
}

// strtoll's number at text: false on overflow, *end after the digits (text
// itself when there are none).
bool read_number(const char* text, int64_t* value, const char** end)
{
    char* after;
    errno = 0;
    const long long number = strtoll(text, &after, 10);
    *end = after;
    *value = number;
    return errno != ERANGE;
}

int invalid()
{
    errno = EINVAL;
    return 0;
}

} // namespace

int set_mbox_quota(const char* domain, const char* mailname, long quota)
{
    if (domain == nullptr)
        throw std::invalid_argument(std::string(msg::invalidDomain) + "'");
    HeapText ascii(idn_toascii(domain));
    if (!ascii) {
        errno = 0;
        print_error(0, msg::idnFailed, domain, idn_error_text(idn_last_result()));
        return 0;
    }
    // The names come from the panel and become path components: anything
    // that could add a component ('/', "..") stops here, by the exception the
    // mailbox tree throws for the same names.
    if (!is_valid_domain_name(ascii.get()))
        throw std::invalid_argument(std::string(msg::invalidDomain) + domain + "'");
    if (!is_valid_mailname(mailname))
        throw std::invalid_argument(std::string(msg::invalidMailname) + (mailname ? mailname : "") + "'");

    // Only the names are folded to lower case: the configured root is a path
    // of the host and keeps its spelling.
    const std::string path =
        std::string(vnt_conf_get(VANTOR_MAILNAMES_D)) + "/" + lower_ascii(ascii.get()) + "/" + lower_ascii(mailname);
    if (path.size() >= kPathMax) {
        errno = 0;
        print_error(0, msg::pathTooLong);
        return 0;
    }
    // The domain and mailbox folders belong to popuser: a link planted as
    // either would lead root to write a popuser-owned file elsewhere.
    const FdHolder mailbox = open_dir_path(path.c_str());
    if (!mailbox.isOpen()) {
        print_error(0, msg::openMbox, path.c_str(), strerror(errno));
        return 0;
    }

    struct stat st;
    if (quota >= 0 && fstatat(mailbox.get(), "@attachments", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        // Stored attachments are part of the mailbox but live outside the
        // Maildir, so they come off the quota the delivery agents see.
        const off_t attachments = dir_tree_size_at(mailbox.get(), "@attachments", 0);
        if (attachments < 0) {
            print_error(0, msg::attachmentsSize);
            return 0;
        }
        quota -= attachments;
        if (quota < 0) {
            errno = 0;
            print_error(0, msg::attachmentsTooBig);
            quota = 0;
        }
    }
    uid_t uid;
    gid_t gid;
    if (!popuser_ids(&uid, &gid))
        return 0;
    const FdHolder maildir = open_dir_step(mailbox.get(), "Maildir");
    if (!maildir.isOpen())
        return 0;
    return write_quota_file(maildir.get(), (path + "/Maildir").c_str(), uid, gid, file_quota(quota), 0);
}

int set_maildir_quota(const char* maildir, long quota)
{
    uid_t uid;
    gid_t gid;
    if (!popuser_ids(&uid, &gid))
        return 0;
    return write_maildirsize(maildir, uid, gid, file_quota(quota), 0);
}

int write_maildirsize(const char* maildir, uid_t uid, gid_t gid, long byte_quota, int64_t count_quota)
{
    const FdHolder dir = open_dir_path(maildir);
    if (!dir.isOpen())
        return 0;
    return write_quota_file(dir.get(), maildir, uid, gid, byte_quota, count_quota);
}

int update_max_folder_mtime(const char* folder, time_t* newest)
{
    for (const char* sub : {"cur", "new"}) {
        if (strlen(folder) + 1 + strlen(sub) >= kPathMax) {
            errno = ENAMETOOLONG;
            print_error(0, msg::subfolderTooLong, sub);
            return 0;
        }
    }
    return raise_by_open_folder(open_dir_path(folder).get(), newest);
}

int scan_maildir_dir(const char* dir, int64_t* bytes, int64_t* count, time_t* newest)
{
    const FdHolder fd = open_dir_path(dir);
    if (!fd.isOpen())
        return 1;
    return scan_open_dir(fd.get(), strlen(dir), bytes, count, newest);
}

int scan_maildir_subfolder(const char* folder, int64_t* bytes, int64_t* count, time_t* newest)
{
    if (strlen(folder) + strlen("/maildirfolder") >= kPathMax)
        return 0;
    // Neither new nor cur can be there: the folder holds nothing.
    const FdHolder fd = open_dir_path(folder);
    if (!fd.isOpen())
        return 1;
    return scan_open_subfolder(fd.get(), strlen(folder), bytes, count, newest);
}

int scan_maildir_usage(int64_t* bytes, int64_t* count, time_t* newest)
{
    const FdHolder here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!here.isOpen())
        return 0;
    return scan_open_maildir(here.get(), bytes, count, newest);
}

int parse_maildirsize_numbers(const char* text, int64_t* first, int64_t* second, bool header)
{
    const char* after;
    if (!read_number(text, first, &after))
        return 0;
    if (after == text) {
        if (!header)
            return invalid();
        // An empty header line: neither quota is set.
        *first = *second = 0;
        return 1;
    }
    if (header) {
        if (strcmp(after, "S") == 0) {
            *second = 0;
            return 1;
        }
        if (strncmp(after, "S,", 2) != 0)
            return invalid();
        const char* count = after + 2;
        if (!read_number(count, second, &after))
            return 0;
        return after != count && strcmp(after, "C") == 0 ? 1 : invalid();
    }
    if (!isspace(static_cast<unsigned char>(*after)))
        return invalid();
    const char* count = after;
    if (!read_number(count, second, &after))
        return 0;
    return after != count && *after == '\0' ? 1 : invalid();
}

int parse_maildirsize_header(const char* text, int64_t* byte_quota, int64_t* count_quota)
{
    if (parse_maildirsize_numbers(text, byte_quota, count_quota, true) && *byte_quota >= 0)
        return 1;
    *byte_quota = *count_quota = INT64_MAX;
    return 0;
}

int read_maildirsize(const char* maildir, bool no_scan, int64_t* used_bytes, int64_t* used_count, int64_t* byte_quota,
                     int64_t* count_quota)
{
    const FdHolder dir = open_dir_path(maildir);
    if (!dir.isOpen())
        return 0;
    *byte_quota = *count_quota = INT64_MAX;
    if (read_quota_file(dir.get(), used_bytes, used_count, byte_quota, count_quota))
        return 1;
    if (no_scan)
        return 0;
    time_t newest = 0;
    return scan_open_maildir(dir.get(), used_bytes, used_count, &newest);
}

int read_maildir_usage(const char* maildir, int64_t* used_bytes, int64_t* used_count)
{
    int64_t byte_quota, count_quota;
    return read_maildirsize(maildir, false, used_bytes, used_count, &byte_quota, &count_quota);
}

int maildir_quota_exceeded(const char* maildir, long message_bytes, long message_count)
{
    int64_t used_bytes, used_count, byte_quota, count_quota;
    if (!read_maildirsize(maildir, true, &used_bytes, &used_count, &byte_quota, &count_quota))
        return 0;
    // 0 is "no limit" in maildirsize.
    if (byte_quota == 0)
        byte_quota = INT64_MAX;
    if (count_quota == 0)
        count_quota = INT64_MAX;
    return byte_quota < saturating_add(used_bytes, message_bytes) ||
           count_quota < saturating_add(used_count, message_count);
}
