// file_str: line edits of a text file while its lock file is held. Messages
// that name the temporary file go straight to standard error, the others
// through print_error with status 0; a kept line that cannot be written is
// fatal.
#include "runtime/file_str.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/file_messages.h"
#include "runtime/lock_file.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"

namespace msg = vantor::file_msg;

namespace {

// Owns a stdio stream; close() returns the result of the one real fclose.
class Stream {
public:
    // A null file is allowed; the destructor then does nothing.
    explicit Stream(FILE* file) : file_(file) {}
    ~Stream()
    {
        if (file_ != nullptr)
            fclose(file_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    FILE* get() const { return file_; }
    // file_ is cleared before fclose, so the destructor never closes the stream a second time even
    // if fclose fails. Callers only call this after checking that get() is non-null.
    int close()
    {
        FILE* file = file_;
        file_ = nullptr;
        return fclose(file);
    }

private:
    FILE* file_;
};

// Whole lines with their '\n', however long: a line is never compared or
// copied a chunk at a time.
class LineReader {
public:
    explicit LineReader(FILE* in) : in_(in) {}
    ~LineReader() { free(buffer_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    // getline reuses and grows buffer_, so the view is valid only until the next call or
    // destruction. It keeps the '\n', which only a final unterminated line lacks. False means
    // either end of file or an error; failed() tells the two apart.
    bool next(std::string_view& line)
    {
        ssize_t length = getline(&buffer_, &capacity_, in_);
        if (length < 0)
            return false;
        line = std::string_view(buffer_, static_cast<size_t>(length));
        return true;
    }
    bool failed() const { return ferror(in_) != 0; }

private:
    FILE* in_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
};

// Returns 1 so callers can write return temp_error(...); errno must still hold the value from the
// failing call.
int temp_error(const char* format, const std::string& name)
{
    fprintf(stderr, format, name.c_str(), strerror(errno));
    return 1;
}

int path_error(const char* format, const char* path)
{
    print_error(0, format, path, strerror(errno));
    return 1;
}

// The old owner and mode go on the new content before anyone can see it.
void restore_owner(int fd, const char* path, const struct stat& old)
{
    // Both failures are only reported. The mask keeps the permission, setuid, setgid and sticky
    // bits and drops the file-type bits of st_mode.
    if (fchown(fd, old.st_uid, old.st_gid) != 0)
        print_error(0, msg::strChown, path, strerror(errno));
    if (fchmod(fd, old.st_mode & 07777) != 0)
        print_error(0, msg::strChmod, path, strerror(errno));
}

// The new content of path, written to "<path>.tmp" (a leftover of an
// interrupted edit is removed first) and renamed over path by publish(). It
// starts private when it is to replace an existing file whose mode may be
// stricter than the umask's.
class NewContent {
public:
    NewContent(const char* path, bool replaces)
        : file_(AT_FDCWD, std::string(path) + ".tmp", vantor::TempFile::Leftover::remove, replaces ? 0600 : 0666)
    {
        // stream_ stays null when the open fails; callers test get() and report using name().
        if (file_.isOpen())
            stream_ = file_.stream();
    }

    FILE* get() const { return stream_; }
    const std::string& name() const { return file_.name(); }
    void discard() { file_.discard(); }

    // 0, or 1 after a report.
    int publish(const char* path, const struct stat* old, const char* rename_format)
    {
        // A failure to sync is reported as a failed write of data, and the old file stays in
        // place.
        if (file_.sync() != 0) {
            temp_error(msg::strWriteData, name());
            return 1;
        }
        // old is null when the path did not exist, so a new file keeps the owner and mode it was
        // created with.
        if (old != nullptr)
            restore_owner(file_.fd(), path, *old);
        if (file_.close() != 0)
            return temp_error(msg::closeFileLine, name());
        if (file_.publish(path) != 0)
            return temp_error(rename_format, name());
        return 0;
    }

private:
    vantor::TempFile file_;
    FILE* stream_ = nullptr;
};

// Only one newline is removed, so "a\n\n" becomes "a\n".
std::string_view without_newline(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

// Removal compares the whole line with the text, ignoring one trailing newline on either side:
// text "x\n" matches the line "x\n" and a final "x". An unknown variant matches nothing, so every
// line is kept.
bool matches(std::string_view line, const char* text, int operation, int variant)
{
    line = without_newline(line);
    if (operation == FILE_STR_REMOVE)
        return line == without_newline(text);
    switch (variant) {
    case FILE_STR_PREFIX:
        return line.starts_with(text);
    case FILE_STR_SUFFIX:
        return line.ends_with(text);
    case FILE_STR_CONTAINS:
        return line.find(text) != std::string_view::npos;
    default:
        return false;
    }
}

// A null array or an empty list matches nothing.
bool matches_any(std::string_view line, char** texts, int operation, int variant)
{
    for (; texts != nullptr && *texts != nullptr; ++texts)
        if (matches(line, *texts, operation, variant))
            return true;
    return false;
}

// Writes the new lines first, then copies the old file behind them line by line. A missing file
// yields just the new lines.
int add_lines_first(const char* path, char** lines, const struct stat* old)
{
    NewContent out(path, old != nullptr);
    if (out.get() == nullptr)
        return temp_error(msg::openFileLine, out.name());
    if (file_str_write_lines(out.get(), lines) != 0)
        return temp_error(msg::strWriteData, out.name());
    if (old != nullptr) {
        // The "e" flag opens the file with close-on-exec, a glibc extension.
        Stream in(fopen(path, "re"));
        if (in.get() == nullptr)
            return path_error(msg::openFileLine, path);
        LineReader reader(in.get());
        std::string_view line;
        while (reader.next(line))
            if (fwrite(line.data(), 1, line.size(), out.get()) != line.size())
                return temp_error(msg::strFputs, out.name());
        if (reader.failed() || in.close() != 0)
            return path_error(msg::closeFileLine, path);
    }
    return out.publish(path, old, msg::strRenamePrepend);
}

int append_lines(const char* path, char** lines, const struct stat* old)
{
    // Appends in place without a temporary file; fopen creates a missing path, and old is then
    // null.
    Stream out(fopen(path, "ae"));
    if (out.get() == nullptr)
        return path_error(msg::openFileLine, path);
    if (file_str_write_lines(out.get(), lines) != 0)
        return path_error(msg::strWriteData, path);
    if (old != nullptr)
        restore_owner(fileno(out.get()), path, *old);
    if (out.close() != 0)
        return path_error(msg::closeFileLine, path);
    return 0;
}

// Reached only for the two removing operations; the new content always starts private because an
// existing file is being replaced.
int remove_lines(const char* path, char** texts, int operation, int variant, const struct stat* old)
{
    Stream in(fopen(path, "re"));
    if (in.get() == nullptr)
        return path_error(msg::openFileLine, path);
    NewContent out(path, true);
    if (out.get() == nullptr)
        return temp_error(msg::openFileLine, out.name());
    LineReader reader(in.get());
    std::string_view line;
    while (reader.next(line)) {
        if (matches_any(line, texts, operation, variant))
            continue;
        if (fwrite(line.data(), 1, line.size(), out.get()) != line.size()) {
            // The temporary file is discarded first, because print_error with status 1 ends the
            // program.
            out.discard();
            print_error(1, msg::strWriteLine, path);
        }
    }
    if (reader.failed() || in.close() != 0)
        return path_error(msg::closeFileLine, path);
    return out.publish(path, old, msg::strRenameFilter);
}

// stat decides the mode of the edit: ENOENT means no old file, and any other failure stops before
// anything is touched.
int edit(const char* path, char** lines, int operation, int variant)
{
    struct stat st;
    const struct stat* old = &st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            return path_error(msg::strStat, path);
        old = nullptr;
    }
    switch (operation) {
    case FILE_STR_ADD:
        if (variant == FILE_STR_PREPEND)
            return add_lines_first(path, lines, old);
        if (variant == FILE_STR_APPEND)
            return append_lines(path, lines, old);
        // An add with any other variant changes nothing and reports success.
        return 0;
    case FILE_STR_REMOVE:
        // Removing exact lines from a missing file returns 1 with no report. REMOVE_MATCHING
        // instead goes on, and the failed fopen in remove_lines is reported.
        if (old == nullptr)
            return 1;
        return remove_lines(path, lines, operation, variant, old);
    case FILE_STR_REMOVE_MATCHING:
        return remove_lines(path, lines, operation, variant, old);
    default:
        // An unknown operation leaves the file alone and returns 0.
        return 0;
    }
}

} // namespace

// Adds '\n' unless the line already ends with one: "a" gives "a\n", "b\n" stays "b\n", and ""
// gives a blank line. On the first failure it returns -1, leaving the earlier lines written.
int file_str_write_lines(FILE* file, char** lines)
{
    for (; lines != nullptr && *lines != nullptr; ++lines) {
        const size_t length = strlen(*lines);
        if (fwrite(*lines, 1, length, file) != length)
            return -1;
        if ((length == 0 || (*lines)[length - 1] != '\n') && fputc('\n', file) == EOF)
            return -1;
    }
    return 0;
}

int file_str(char* path, char** lines, int operation, int variant)
{
    // The lock is held from the stat through the rename, so file_str calls on the same path run
    // one after another.
    vantor::LockGuard lock(path);
    if (!lock.held()) {
        path_error(msg::strLock, path);
        return 1;
    }
    const int result = edit(path, lines, operation, variant);
    // A failed unlock turns the result into 1 even after a successful edit.
    if (lock.release() != 0)
        return path_error(msg::strUnlock, path);
    return result;
}

int file_str_line(char* path, char* line, int operation, int variant)
{
    // Builds the null-terminated list that file_str and matches_any walk.
    char* lines[] = {line, nullptr};
    return file_str(path, lines, operation, variant);
}
