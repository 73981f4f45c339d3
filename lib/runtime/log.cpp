// Process-wide logging state, the console and syslog hooks and print_error.
// Logging never fails visibly: a message that does not fit is cut, and
// errno is the same after a hook as before it.
#include "runtime/log.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "runtime/errno_keeper.h"

constinit log_settings_t log_settings = {LOG_PID, LOG_MAIL, LOG_INFO};
constinit log_hooks_t log_hooks = {log_console_v, log_console};

using vantor::ErrnoKeeper;

namespace {

// What log_init's target text selected; syslog_or_none is "no target".
enum class Target { syslog_or_none, console, stderr_only, silent };

constexpr const char* kTraceIdVariable = "VANTOR_LOG_TRACE_ID";
constexpr const char* kLevelVariable = "VANTOR_LOG_LEVEL";
constexpr const char* kNoMemoryForError = "Can't allocate memory for error message";
constexpr const char* kSystemErrorSuffix = "\nSystem error %d: %s";
constexpr size_t kErrorBufferSize = 4096;
constexpr size_t kTraceIdMax = 64;
constexpr size_t kSyslogLineSize = 8192;

Target target = Target::syslog_or_none;
// openlog keeps the pointer it is given, so the ident must outlive the
// caller's string.
char ident[64];
char trace_id[kTraceIdMax + 1];

// text and a newline (unless it ends with one already) as one locked write,
// so that concurrent messages do not interleave within a line.
void put_line(FILE* stream, const char* text, bool always_newline)
{
    flockfile(stream);
    fputs(text, stream);
    size_t length = strlen(text);
    if (always_newline || length == 0 || text[length - 1] != '\n')
        putc_unlocked('\n', stream);
    fflush(stream);
    funlockfile(stream);
}

void copy_cut(char (&buffer)[64], const char* text)
{
    snprintf(buffer, sizeof buffer, "%s", text);
}

// A trace id from the environment is the caller's choice: it goes into every
// syslog line, so only a short word of letters, digits, '-', '_' and '.' is
// taken.
bool acceptable_trace_id(const char* id)
{
    size_t length = 0;
    for (; id[length] != '\0'; ++length) {
        const unsigned char c = static_cast<unsigned char>(id[length]);
        if (length == kTraceIdMax || !(isalnum(c) || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return length > 0;
}

// c as it is shown in a line: itself, or for a control character an escape
// ("\n", "\r", "\ooo").
void escape_control(unsigned char c, char (&piece)[5])
{
    piece[0] = static_cast<char>(c);
    piece[1] = '\0';
    if (c == '\n')
        memcpy(piece, "\\n", 3);
    else if (c == '\r')
        memcpy(piece, "\\r", 3);
    else if (c < 0x20 || c == 0x7f)
        snprintf(piece, sizeof piece, "\\%03o", c);
}

// The formatted message with every control character escaped, so that a
// value from a caller can never start a line of its own in the log; a
// newline at the very end is dropped, syslog ends the line itself. Cut to
// fit out.
void escape_for_syslog(const char* text, char (&out)[kSyslogLineSize])
{
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == '\n')
        --length;
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        char piece[5];
        escape_control(static_cast<unsigned char>(text[i]), piece);
        const size_t size = strlen(piece);
        if (used + size >= sizeof out)
            break;
        memcpy(out + used, piece, size);
        used += size;
    }
    out[used] = '\0';
}

// The message as one escaped syslog line, after prefix.
void write_syslog_line(int level, const char* prefix, const char* format, va_list args)
{
    if (LOG_PRI(level) > log_settings.level)
        return;
    char message[kSyslogLineSize];
    int used = snprintf(message, sizeof message, "%s", prefix);
    vsnprintf(message + used, sizeof message - static_cast<size_t>(used), format, args);
    char line[kSyslogLineSize];
    escape_for_syslog(message, line);
    syslog(level, "%s", line);
}

// A trace id from the environment is kept so that a program started by a
// traced program logs under its parent's id; otherwise this process starts
// a new one and hands it down to its children.
void take_or_make_trace_id()
{
    if (trace_id[0] != '\0')
        return;
    const char* inherited = getenv(kTraceIdVariable);
    if (inherited != nullptr && acceptable_trace_id(inherited)) {
        snprintf(trace_id, sizeof trace_id, "%s", inherited);
        return;
    }
    snprintf(trace_id, sizeof trace_id, "%c%ld", toupper(static_cast<unsigned char>(program_invocation_short_name[0])),
             static_cast<long>(getpid()));
    setenv(kTraceIdVariable, trace_id, 1);
}

Target target_for(const char* text)
{
    if (strcasecmp(text, "console") == 0)
        return Target::console;
    if (strcasecmp(text, "stderr") == 0)
        return Target::stderr_only;
    return Target::silent;
}

} // namespace

std::string escape_controls(const char* text)
{
    std::string shown;
    for (; text != nullptr && *text != '\0'; ++text) {
        char piece[5];
        escape_control(static_cast<unsigned char>(*text), piece);
        shown += piece;
    }
    return shown;
}

void log_init(const char* target_text, int level_spec, int facility, int options, const char* ident_text)
{
    log_settings.facility = facility;
    if (target_text != nullptr) {
        target = target_for(target_text);
        log_hooks = {log_console_v, log_console};
    } else {
        target = Target::syslog_or_none;
        closelog();
        log_settings.options = options | LOG_PID;
        copy_cut(ident, ident_text != nullptr ? ident_text : program_invocation_short_name);
        if (options & LOG_TRACE_ID)
            take_or_make_trace_id();
        openlog(ident, log_settings.options & (LOG_PID | LOG_CONS | LOG_PERROR), facility);
        log_hooks = {log_syslog_v, log_syslog};
    }
    log_set_level(level_spec);
}

void log_set_level(unsigned spec)
{
    int level = static_cast<int>(spec & 7);
    if (spec & LOG_LEVEL_FROM_ENV) {
        // Only a single digit 0-7 counts; the environment may ask for more
        // detail than the program's default, never for less.
        const char* wanted = getenv(kLevelVariable);
        if (wanted != nullptr && wanted[0] >= '0' && wanted[0] <= '7' && wanted[1] == '\0' && wanted[0] - '0' > level)
            level = wanted[0] - '0';
    }
    log_settings.level = level;
    if (target == Target::syslog_or_none)
        setlogmask(LOG_UPTO(level));
}

int log_get_options()
{
    return log_settings.options;
}

void log_console_v(int level, const char* format, va_list args)
{
    if (level > log_settings.level || target == Target::silent)
        return;
    ErrnoKeeper keep_errno;
    char stack_buffer[8192];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    const char* text = stack_buffer;
    char* heap_buffer = nullptr;
    // Rare long messages (a tool's collected output) are printed whole when
    // memory allows; otherwise the cut text goes out.
    if (static_cast<size_t>(length) >= sizeof stack_buffer) {
        heap_buffer = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (heap_buffer != nullptr) {
            vsnprintf(heap_buffer, static_cast<size_t>(length) + 1, format, args);
            text = heap_buffer;
        }
    }
    put_line(stderr, text, true);
    if (target != Target::stderr_only)
        put_line(stdout, text, true);
    free(heap_buffer);
}

void log_console(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_console_v(level, format, args);
    va_end(args);
}

void log_syslog_v(int level, const char* format, va_list args)
{
    if ((log_settings.options & LOG_TRACE_ID) && trace_id[0] != '\0') {
        log_syslog_traced_v(level, format, args);
        return;
    }
    ErrnoKeeper keep_errno;
    write_syslog_line(level, "", format, args);
}

void log_syslog(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_syslog_v(level, format, args);
    va_end(args);
}

void log_syslog_traced_v(int level, const char* format, va_list args)
{
    ErrnoKeeper keep_errno;
    char prefix[sizeof trace_id + 2];
    snprintf(prefix, sizeof prefix, "%s: ", trace_id);
    write_syslog_line(level, prefix, format, args);
}

void print_and_exit(const char* text, int status)
{
    put_line(stderr, text, false);
    put_line(stdout, text, false);
    if (status != 0)
        exit(status);
}

void print_error(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint_error(status, format, args);
    va_end(args);
}

void vprint_error(int status, const char* format, va_list args)
{
    const int cause = errno;
    size_t size = kErrorBufferSize;
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) {
        print_and_exit(kNoMemoryForError, status);
        return;
    }
    va_list copy;
    va_copy(copy, args);
    int formatted = vsnprintf(buffer, size, format, copy);
    va_end(copy);
    size_t length = formatted < 0 ? 0 : static_cast<size_t>(formatted);
    if (formatted < 0) {
        buffer[0] = '\0';
    } else if (length >= size) {
        if (char* grown = static_cast<char*>(realloc(buffer, length + 1))) {
            buffer = grown;
            size = length + 1;
            vsnprintf(buffer, size, format, args);
        } else {
            length = size - 1;
        }
    }
    if (cause != 0) {
        const char* reason = strerror(cause);
        int suffix = snprintf(nullptr, 0, kSystemErrorSuffix, cause, reason);
        size_t needed = length + static_cast<size_t>(suffix) + 1;
        if (needed > size) {
            if (char* grown = static_cast<char*>(realloc(buffer, needed))) {
                buffer = grown;
                size = needed;
            }
        }
        snprintf(buffer + length, size - length, kSystemErrorSuffix, cause, reason);
    }
    // The buffer is released before exiting so that a fatal report leaves
    // nothing behind for leak checkers.
    print_and_exit(buffer, 0);
    free(buffer);
    if (status != 0)
        exit(status);
    errno = cause;
}
