// iterate_processes: the numeric folders of /proc read into one reused
// record. A /proc that cannot be opened is logged and gives -1; a process
// whose files cannot be read or parsed is skipped without a report, since it
// may have ended during the scan.
#include "postfix-server/proc-exec/proc_iterate.h"

#include "postfix-server/proc-exec/proc_messages.h"
#include "process/fd_holder.h"
#include "runtime/dir_stream.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"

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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using vantor::process::FdHolder;

namespace {

constexpr int kWantStat = 0x1 | 0x2;
constexpr int kWantExe = 0x4;
constexpr int kWantCmdline = 0x8;
constexpr int kWantIds = 0x10 | 0x20;
constexpr int kWantCtime = 0x40;

constexpr std::size_t kExeSize = 4096;
constexpr std::size_t kNameSize = 4096;
constexpr std::size_t kCmdlineRead = 10;

// "/proc/<pid>" and a file name in it.
class ProcPath {
public:
    ProcPath(int pid, const char* file)
    {
        std::snprintf(text_, sizeof text_, "/proc/%d%s%s", pid, *file ? "/" : "", file);
    }
    const char* c_str() const { return text_; }

private:
    char text_[64];
};

// The pid that a /proc entry names: digits only and not 0; otherwise 0.
int entry_pid(const char* name)
{
    if (!std::isdigit(static_cast<unsigned char>(name[0])))
        return 0;
    errno = 0;
    char* end;
    const long value = std::strtol(name, &end, 10);
    if (errno != 0 || *end != '\0' || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

bool is_directory(const dirent* entry)
{
    if (entry->d_type == DT_DIR)
        return true;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s", entry->d_name);
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The whole file in text, reading through interruptions.
bool read_whole(const ProcPath& path, std::string& text)
{
    FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen())
        return false;
    text.clear();
    return read_all(fd.get(), text) == 0;
}

// The record of one scan and the buffers behind its strings, reused from one
// process to the next.
class Scanner {
public:
    explicit Scanner(int flags) : flags_(flags)
    {
        record_ = {};
        record_.pid = record_.ppid = record_.euid = record_.egid = -1;
    }

    process_info_t* record() { return &record_; }

    // false when the process is to be skipped.
    bool fill(int pid)
    {
        record_.pid = pid;
        return (!(flags_ & kWantExe) || readExe(pid)) && (!(flags_ & kWantCmdline) || readCmdline(pid)) &&
               (!(flags_ & kWantStat) || readStat(pid)) && (!(flags_ & kWantIds) || readIds(pid)) &&
               (!(flags_ & kWantCtime) || readCtime(pid));
    }

private:
    bool readExe(int pid)
    {
        const ssize_t length = readlink(ProcPath(pid, "exe").c_str(), exe_, kExeSize);
        if (length < 0)
            return false;
        exe_[length] = '\0';
        record_.exe = exe_;
        return true;
    }

    bool readCmdline(int pid)
    {
        FdHolder fd(open(ProcPath(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.isOpen())
            return false;
        std::size_t used = 0;
        for (;;) {
            // The room left after the last read also holds the final NUL.
            if (cmdline_.size() - used < kCmdlineRead)
                cmdline_.resize(std::max<std::size_t>(cmdline_.size() * 2, 256));
            const ssize_t got = read(fd.get(), cmdline_.data() + used, kCmdlineRead);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                break;
            used += static_cast<std::size_t>(got);
        }
        // Every NUL ends a word, so empty arguments stay in their place; a
        // process that rewrote its command line may leave the last word
        // without one.
        argv_.clear();
        std::size_t start = 0;
        for (std::size_t i = 0; i < used; ++i)
            if (cmdline_[i] == '\0') {
                argv_.push_back(&cmdline_[start]);
                start = i + 1;
            }
        if (start < used) {
            cmdline_[used] = '\0';
            argv_.push_back(&cmdline_[start]);
        }
        argv_.push_back(nullptr);
        record_.argv = argv_.data();
        return true;
    }

    // "<pid> (<name>) <state> <ppid> ...". The name is whatever the process
    // set, ')' and blanks included, so it ends at the last ')': a name like
    // "qmgr) S 1" must not pass for qmgr with parent 1. A name holding a
    // blank is skipped.
    bool readStat(int pid)
    {
        if (!read_whole(ProcPath(pid, "stat"), text_))
            return false;
        const std::size_t open = text_.find('(');
        const std::size_t close = text_.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            return false;
        const std::string_view name(text_.data() + open + 1, close - open - 1);
        if (name.size() > kNameSize)
            return false;
        for (const char c : name)
            if (std::isspace(static_cast<unsigned char>(c)))
                return false;
        int ppid;
        if (std::sscanf(text_.c_str() + close + 1, " %*c %d", &ppid) != 1)
            return false;
        name.copy(name_, name.size());
        name_[name.size()] = '\0';
        record_.name = name_;
        record_.ppid = ppid;
        return true;
    }

    // Only lines that start with "Uid:" or "Gid:" count: the "Name:" line
    // holds whatever name the process gave itself.
    bool readIds(int pid)
    {
        record_.uid = record_.gid = -1;
        if (!read_whole(ProcPath(pid, "status"), text_))
            return false;
        bool haveUid = false;
        bool haveGid = false;
        for (std::size_t line = 0; line < text_.size() && !(haveUid && haveGid);) {
            std::size_t end = text_.find('\n', line);
            if (end == std::string::npos)
                end = text_.size();
            const std::string_view key(text_.data() + line, std::min<std::size_t>(4, end - line));
            const bool isUid = key == "Uid:";
            if (isUid || key == "Gid:") {
                int ids[4];
                if (std::sscanf(text_.c_str() + line + 4, "%d %d %d %d", &ids[0], &ids[1], &ids[2], &ids[3]) != 4)
                    return false;
                (isUid ? record_.uid : record_.gid) = ids[0];
                (isUid ? record_.euid : record_.egid) = ids[1];
                (isUid ? record_.suid : record_.sgid) = ids[2];
                (isUid ? haveUid : haveGid) = true;
            }
            line = end + 1;
        }
        return haveUid && haveGid;
    }

    bool readCtime(int pid)
    {
        struct stat info;
        if (stat(ProcPath(pid, "").c_str(), &info) != 0)
            return false;
        record_.ctime = S_ISDIR(info.st_mode) ? static_cast<long>(info.st_ctime) : -1;
        return true;
    }

    int flags_;
    process_info_t record_;
    char exe_[kExeSize + 1];
    char name_[kNameSize + 1];
    std::vector<char> cmdline_;
    std::vector<char*> argv_;
    std::string text_;
};

} // namespace

int iterate_processes(int flags, int (*callback)(process_info_t* record, void* data), void* data)
{
    vantor::DirStream proc("/proc");
    if (!proc.isOpen()) {
        log_hooks.log(LOG_ERR, vantor::proc_msg::procOpenFailed, std::strerror(errno));
        return -1;
    }
    // The buffers are too large for the stack of a milter thread.
    const auto scanner = std::make_unique<Scanner>(flags);
    int result = 1;
    while (const dirent* entry = proc.next()) {
        const int pid = entry_pid(entry->d_name);
        if (pid == 0 || !is_directory(entry) || !scanner->fill(pid))
            continue;
        result = callback(scanner->record(), data);
        if (result <= 0)
            break;
    }
    return result;
}
