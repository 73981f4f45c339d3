// Commands run through the shell with popen: one whose standard output is
// collected (popen_exec, popen_exec_report) and one fed a text on its
// standard input (write_to_command). Failures are written to standard error
// or reported through print_error and returned as -1; a killed command is a
// failure too.
#include "postfix-server/proc-exec/proc_exec.h"
#include "process/sigpipe_block.h"

#include "postfix-server/proc-exec/proc_messages.h"
#include "runtime/errno_keeper.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msg = vantor::proc_msg;

namespace {

constexpr std::size_t kOutputStep = 4096;

// The command's exit code, or -1 when pclose fails or the command was killed;
// a killed command leaves errno ECANCELED for the caller's report.
int close_command(FILE* stream)
{
    const int status = pclose(stream);
    if (status < 0)
        return -1;
    if (!WIFEXITED(status)) {
        errno = ECANCELED;
        return -1;
    }
    return WEXITSTATUS(status);
}

// fputs that leaves errno for the caller's report.
void note(const char* text)
{
    vantor::ErrnoKeeper keep;
    std::fputs(text, stderr);
}

} // namespace

int popen_exec(char** out, const char* command)
{
    // Close-on-exec ("e"): a command another thread starts meanwhile must not
    // inherit the pipe and hold back its end of file.
    FILE* stream = popen(command, "re");
    if (!stream) {
        note(msg::popenFailed);
        return -1;
    }
    std::size_t size = kOutputStep;
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) {
        note(msg::popenNoMemory);
        pclose(stream);
        return -1;
    }
    std::size_t length = 0;
    for (;;) {
        const int c = getc(stream);
        if (c == EOF) {
            if (ferror(stream) && errno == EINTR) {
                clearerr(stream);
                continue;
            }
            break;
        }
        if (length == size) {
            char* bigger = static_cast<char*>(std::realloc(text, size + kOutputStep + 1));
            if (!bigger) {
                note(msg::popenGrowFailed);
                length = 0;
                break;
            }
            text = bigger;
            size += kOutputStep;
        }
        text[length++] = static_cast<char>(c);
    }
    text[length] = '\0';
    *out = text;
    return close_command(stream);
}

int popen_exec_report(const char* command)
{
    char* out = nullptr;
    const int result = popen_exec(&out, command);
    if (result == -1) {
        print_error(0, msg::popenReportFailed, std::strerror(errno));
    } else if (result != 0) {
        errno = 0;
        print_error(0, msg::popenReportCode, result, out && *out ? out : msg::popenReportNoOutput);
    }
    std::free(out);
    return result;
}

int write_to_command(const char* command, const char* text)
{
    FILE* stream = popen(command, "we");
    if (!stream) {
        print_error(0, "%s", msg::writePopenFailed);
        return -1;
    }
    const std::size_t total = std::strlen(text);
    std::size_t written = 0;
    int writeErrno = 0;
    {
        vantor::process::SigpipeBlock sigpipe;
        if (write_all(fileno(stream), text, total, &written) < 0)
            writeErrno = errno;
    }
    // Text that never reached the command is a failure whatever its exit
    // code says, also when it stopped reading early (EPIPE): a command that
    // took one byte of the text and exited 0 did not do what was asked.
    if (written < total) {
        close_command(stream);
        errno = writeErrno;
        print_error(0, msg::writeShort, static_cast<unsigned long>(written), static_cast<unsigned long>(total));
        return -1;
    }
    return close_command(stream);
}
