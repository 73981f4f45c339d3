// The editable spooled message. Header lines are read whole however long
// they are (getline), so the tail of a long header never turns into a header
// line of its own; the body is copied byte for byte and never parsed.
// Spool files are made with mkostemp (always new, O_EXCL) and are only ever
// read through the descriptor they were made with.
#include "mailflow/mh_message.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mailflow/local_delivery.h"
#include "mailflow/message_spool.h"
#include "mailflow/mh_message_messages.h"
#include "mailflow/strbuf.h"
#include "process/fd_holder.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/text_trim.h"

namespace msg = vantor::mailflow::mh_message_msg;

namespace {

// The line end that is appended to a last header line that lacks one, and the eol that
// fill_defaults sets when standard input ends before any empty line.
constexpr char kDefaultEol[] = "\n";
constexpr char kTabIndent[] = "\t";
// The fold indent when the first continuation line starts with a blank, however many blanks it
// has, and the default when no header is folded.
constexpr char kBlankIndent[] = "        ";

// An empty string gives false, because line[0] is then the terminating NUL.
bool is_continuation(const char* line)
{
    return line[0] == ' ' || line[0] == '\t';
}

// Only a bare "\n" or "\r\n" ends the header block. A line of blanks passes is_continuation
// instead and stays a header line.
bool is_empty_line(const char* line)
{
    return std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0;
}

// This compares strlen(prefix) bytes without regard to ASCII case, so "subject:" matches "Subject:
// hi". An empty prefix matches every line.
bool starts_with_nocase(const char* line, const char* prefix)
{
    return strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

// Every trailing '\n' and '\r' is dropped, so "a\r\n" gives 1 and "\r\n" gives 0.
size_t without_line_end(const char* text)
{
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    return length;
}

// The header lines and the eol on fd: the bytes written, or -1.
off_t write_headers(int fd, const mh_message_t* message)
{
    // The total equals the offset where the body starts when fd is a fresh file written from
    // offset 0. For example, lines "A: b\n" (5 bytes) and eol "\n" (1 byte) give 6.
    off_t written = 0;
    const mh_line_t* line;
    TAILQ_FOREACH(line, &message->lines, link)
    {
        const size_t length = std::strlen(line->text);
        if (write_all(fd, line->text, length) < 0)
            return -1;
        written += static_cast<off_t>(length);
    }
    const size_t eolLength = std::strlen(message->eol);
    if (write_all(fd, message->eol, eolLength) < 0)
        return -1;
    return written + static_cast<off_t>(eolLength);
}

// The rest of stream after what stdio has buffered, onto fd.
int copy_rest(FILE* stream, int fd)
{
    char buffer[65536];
    size_t got;
    // This reads through the same FILE that getline used, so body bytes already pulled into
    // stdio's buffer come first. A raw read of descriptor 0 would skip them.
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        if (write_all(fd, buffer, got) < 0)
            return -1;
    // fread returns 0 both at end of file and on error, and ferror tells the two apart.
    return std::ferror(stream) ? -1 : 0;
}

// Reads the header block of stream into message: 0, or -1.
int read_headers(FILE* stream, mh_message_t* message)
{
    char* raw = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int result = 0;
    // getline reuses raw and capacity for every line. It returns -1 at end of file and on error
    // alike.
    while ((length = getline(&raw, &capacity, stream)) > 0) {
        // Lines are kept as C strings: a NUL byte, which no header may hold,
        // is dropped rather than cutting off the rest of the line and its end.
        length = static_cast<ssize_t>(std::remove(raw, raw + length, '\0') - raw);
        // The shrunk length is at most the bytes that getline stored, so the terminator fits. For
        // example, "A\0b\n" (4 bytes) becomes "Ab\n" (3 bytes).
        raw[length] = '\0';
        // A line made only of NUL bytes is dropped entirely.
        if (length == 0)
            continue;
        // A last header line without its line end gets one, or whatever is
        // written after it would join it. That is done before the test for
        // the empty line: a last "\r" becomes one, and kept as a header line
        // it would end the block early once written out.
        const bool endless = raw[length - 1] != '\n';
        // The 2 extra bytes hold the "\n" that may be appended and the terminating NUL.
        vantor::HeapText text{static_cast<char*>(std::malloc(static_cast<size_t>(length) + 2))};
        if (!text) {
            result = -1;
            break;
        }
        std::memcpy(text.get(), raw, static_cast<size_t>(length));
        std::strcpy(text.get() + length, endless ? kDefaultEol : "");
        // The text of the empty line becomes the eol, so a block ended by "\r\n" is written back
        // with "\r\n". Ownership moves to the message.
        if (is_empty_line(text.get())) {
            message->eol = text.release();
            break;
        }
        // Only the first continuation line decides foldIndent. A tab gives "\t", and any run of
        // blanks gives eight blanks.
        if (!message->foldIndent && is_continuation(raw)) {
            message->foldIndent = strdup(raw[0] == '\t' ? kTabIndent : kBlankIndent);
            if (!message->foldIndent) {
                result = -1;
                break;
            }
        }
        // Inserting at the tail keeps file order. mh_lines_insert stores its own copy, and text
        // frees this buffer at the end of the iteration.
        if (!mh_lines_insert(&message->lines, 0, nullptr, text.get())) {
            result = -1;
            break;
        }
    }
    std::free(raw);
    // Reaching end of file without an empty line is not an error here, because fill_defaults
    // supplies the eol afterwards.
    if (result == 0 && std::ferror(stream))
        result = -1;
    return result;
}

mh_message_t* message_new()
{
    // calloc leaves eol, foldIndent, path and bodyOffset zero. fd is set to -1 so that
    // mh_message_free does not close descriptor 0.
    auto* message = static_cast<mh_message_t*>(std::calloc(1, sizeof(mh_message_t)));
    if (!message)
        return nullptr;
    TAILQ_INIT(&message->lines);
    message->fd = -1;
    return message;
}

int fill_defaults(mh_message_t* message)
{
    // Each field is set only when read_headers left it null, so values taken from the message are
    // kept.
    if (!message->eol && !(message->eol = strdup(kDefaultEol)))
        return -1;
    if (!message->foldIndent && !(message->foldIndent = strdup(kBlankIndent)))
        return -1;
    return 0;
}

} // namespace

mh_message_t* mh_message_from_stdin()
{
    mh_message_t* message = message_new();
    if (!message) {
        log_hooks.log(LOG_ERR, msg::noMemory);
        return nullptr;
    }
    // On failure, path holds the name that was tried, or null when no memory was left for it.
    message->fd = spool_create_file(&message->path);
    if (message->fd < 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::createFailed, message->path ? message->path : HANDLERS_SPOOL_DIR, error,
                      std::strerror(error));
        // The name is cleared before mh_message_free so that no file under a name this call never
        // made is unlinked.
        std::free(message->path);
        message->path = nullptr;
        mh_message_free(message);
        return nullptr;
    }
    const char* failure = nullptr;
    // Each step runs only after the one before it succeeds. On any failure, mh_message_free
    // removes the spool file.
    if (read_headers(stdin, message) != 0 || fill_defaults(message) != 0)
        failure = msg::parseFailed;
    else if ((message->bodyOffset = write_headers(message->fd, message)) < 0)
        failure = msg::headersFailed;
    else if (copy_rest(stdin, message->fd) != 0 || fsync(message->fd) != 0)
        failure = msg::bodyFailed;
    if (failure) {
        log_hooks.log(LOG_ERR, "%s", failure);
        mh_message_free(message);
        return nullptr;
    }
    return message;
}

mh_message_t* mh_message_read_headers(FILE* stream)
{
    mh_message_t* message = message_new();
    // A null from message_new is returned as null without a log entry.
    if (message && (read_headers(stream, message) != 0 || fill_defaults(message) != 0)) {
        mh_message_free(message);
        return nullptr;
    }
    return message;
}

off_t mh_message_write_headers(int fd, const mh_message_t* message)
{
    return write_headers(fd, message);
}

int mh_message_commit(mh_message_t* message)
{
    char* path = nullptr;
    const int fd = spool_create_file(&path);
    // newPath owns the name on every path through this function and frees it unless it is released
    // into the message.
    vantor::HeapText newPath{path};
    if (fd < 0) {
        const int error = errno;
        // The old path is logged, because no new file exists yet.
        log_hooks.log(LOG_ERR, msg::commitCreateFailed, message->path, error, std::strerror(error));
        return -1;
    }
    // Removed on every failure below; kept once the message takes it over.
    vantor::TempFile file(vantor::TempFile::adopted, AT_FDCWD, newPath.get(), fd);
    const off_t bodyOffset = write_headers(file.fd(), message);
    const char* failure = nullptr;
    if (bodyOffset < 0) {
        failure = msg::commitWriteFailed;
    } else if (lseek(message->fd, message->bodyOffset, SEEK_SET) < 0) {
        failure = msg::readFailed;
    } else if (write_fd_to_fd(message->fd, file.fd(), 0) != 0 || file.sync() != 0) {
        // write_fd_to_fd does not tell a failed read from a failed write.
        failure = msg::commitWriteFailed;
    }
    if (failure) {
        // errno is saved before log_hooks.log can change it.
        const int error = errno;
        if (failure == msg::readFailed)
            log_hooks.log(LOG_ERR, failure, message->path, std::strerror(error));
        else
            log_hooks.log(LOG_ERR, failure, newPath.get());
        // On failure the message keeps its old file, descriptor and offset, and the TempFile
        // destructor removes the new file.
        return -1;
    }
    // The old name may meanwhile be popuser's; unlink never follows it.
    unlink(message->path);
    vantor::process::closeDescriptor(message->fd);
    std::free(message->path);
    // keep() hands over the descriptor and stops the new file from being removed.
    message->fd = file.keep();
    message->path = newPath.release();
    // The headers may have changed length. For example, old headers of 120 bytes that lost a
    // 20-byte line move the body to offset 100.
    message->bodyOffset = bodyOffset;
    return 0;
}

int mh_message_print(mh_message_t* message)
{
    // Output still in stdio's buffer is flushed first, because the headers go to descriptor 1
    // directly and would otherwise come out ahead of it.
    std::fflush(stdout);
    if (write_headers(STDOUT_FILENO, message) < 0) {
        log_hooks.log(LOG_ERR, msg::printHeadersFailed, msg::standardOutput);
        return -1;
    }
    if (lseek(message->fd, message->bodyOffset, SEEK_SET) < 0 || write_fd_to_fd(message->fd, STDOUT_FILENO, 0) != 0) {
        log_hooks.log(LOG_ERR, msg::printBodyFailed, msg::standardOutput);
        return -1;
    }
    return 0;
}

int mh_message_deliver(mh_message_t* message, const char* address, const char* folder)
{
    // Delivery reads the new file through its own descriptor. A failed commit skips delivery, and
    // moveFailed is logged for that failure and for any non-zero result of delivery.
    int result = mh_message_commit(message);
    if (result == 0)
        result = deliver_local_fd(message->fd, message->path, address, folder);
    if (result != 0)
        log_hooks.log(LOG_ERR, "%s", msg::moveFailed);
    return result;
}

void mh_message_free(mh_message_t* message)
{
    if (!message)
        return;
    // The name is unlinked before the descriptor is closed. A message without a file (path null,
    // fd -1) only has its memory freed.
    if (message->path)
        unlink(message->path);
    if (message->fd >= 0)
        vantor::process::closeDescriptor(message->fd);
    mh_lines_free(&message->lines);
    std::free(message->path);
    std::free(message->eol);
    std::free(message->foldIndent);
    std::free(message);
}

mh_line_t* mh_lines_insert(mh_lines_t* lines, int before, mh_line_t* ref, const char* text)
{
    auto* line = static_cast<mh_line_t*>(std::malloc(sizeof(mh_line_t)));
    // free(line) is harmless when malloc already failed and line is null.
    if (!line || !(line->text = strdup(text))) {
        std::free(line);
        log_hooks.log(LOG_ERR, msg::noMemory);
        return nullptr;
    }
    // ref picks the position and before picks its side; with no ref, before chooses head over
    // tail.
    if (ref && before)
        TAILQ_INSERT_BEFORE(ref, line, link);
    else if (ref)
        TAILQ_INSERT_AFTER(lines, ref, line, link);
    else if (before)
        TAILQ_INSERT_HEAD(lines, line, link);
    else
        TAILQ_INSERT_TAIL(lines, line, link);
    return line;
}

void mh_lines_remove(mh_lines_t* lines, mh_line_t* line)
{
    TAILQ_REMOVE(lines, line, link);
    std::free(line->text);
    std::free(line);
}

mh_line_t* mh_lines_remove_header(mh_lines_t* lines, mh_line_t* line)
{
    // The next line is taken before removal, because mh_lines_remove frees the line and its link.
    mh_line_t* next = TAILQ_NEXT(line, link);
    mh_lines_remove(lines, line);
    // Removal stops at the first line that does not start with a blank or a tab, which is the next
    // header or the end.
    while (next && is_continuation(next->text)) {
        mh_line_t* after = TAILQ_NEXT(next, link);
        mh_lines_remove(lines, next);
        next = after;
    }
    return next;
}

int mh_lines_remove_by_prefix(mh_lines_t* lines, const char* prefix)
{
    int removed = 0;
    mh_line_t* line = TAILQ_FIRST(lines);
    while (line) {
        if (!is_continuation(line->text) && starts_with_nocase(line->text, prefix)) {
            // mh_lines_remove_header returns the next header's first line, so the loop goes on
            // from there without skipping a line.
            line = mh_lines_remove_header(lines, line);
            ++removed;
        } else {
            line = TAILQ_NEXT(line, link);
        }
    }
    return removed;
}

int mh_lines_contains(const mh_lines_t* lines, const char* text)
{
    // Line ends are ignored on both sides, so "X: 1\r\n" matches "X: 1\n" and "X: 1". The length
    // test stops a longer line that only starts with text from matching.
    const size_t length = without_line_end(text);
    const mh_line_t* line;
    TAILQ_FOREACH(line, lines, link)
    if (without_line_end(line->text) == length && std::strncmp(line->text, text, length) == 0)
        return 1;
    return 0;
}

int mh_lines_has_prefix(const mh_lines_t* lines, const char* prefix)
{
    const mh_line_t* line;
    TAILQ_FOREACH(line, lines, link)
    if (!is_continuation(line->text) && starts_with_nocase(line->text, prefix))
        return 1;
    return 0;
}

mh_line_t* mh_lines_get_value(mh_lines_t* lines, mh_line_t* start, const char* prefix, char** value, size_t* free_bytes)
{
    // start itself is tested first, so passing the line that the previous call returned continues
    // the search from there.
    mh_line_t* line = start ? start : TAILQ_FIRST(lines);
    while (line && (is_continuation(line->text) || !starts_with_nocase(line->text, prefix)))
        line = TAILQ_NEXT(line, link);
    if (!line)
        return nullptr;
    if (strbuf_init(value, free_bytes) != 0)
        return nullptr;
    // The first line's value starts after prefix, which the search above has already matched
    // there.
    const size_t prefixLength = std::strlen(prefix);
    for (mh_line_t* part = line; part; part = TAILQ_NEXT(part, link)) {
        // The first line that is not a continuation begins the next header and is returned.
        if (part != line && !is_continuation(part->text))
            return part;
        // trim_space is given a copy, so the stored header line keeps its text.
        vantor::HeapText copy{strdup(part == line ? part->text + prefixLength : part->text)};
        if (!copy) {
            log_hooks.log(LOG_ERR, msg::noMemory);
            return nullptr;
        }
        const char* piece = trim_space(copy.get());
        // Unfolding keeps the white space that the fold stood in.
        if (part != line && *piece && **value && strbuf_append(value, free_bytes, " ") != 0)
            return nullptr;
        if (strbuf_append(value, free_bytes, piece) != 0)
            return nullptr;
    }
    // The header ran to the end of the block, so the result is null with *value complete.
    return nullptr;
}

void mh_lines_free(mh_lines_t* lines)
{
    while (mh_line_t* line = TAILQ_FIRST(lines))
        mh_lines_remove(lines, line);
}
