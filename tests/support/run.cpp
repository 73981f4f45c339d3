// Test support: child processes with fed input and collected output, and the
// sandbox's record files.
#include "run.h"

#include "eventually.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// Forks the program with three pipes on its standard input, output and error, then polls all three
// until both outputs have reached their end and the input is fully written or closed. Reading both
// outputs while writing keeps a child that fills one pipe from blocking while the parent waits on
// another.
RunResult run(const std::vector<std::string>& argv, const std::string& input)
{
    // A child that stops reading must show as its status, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the executed program; dup2 clears the flag
    // on the copies at 0, 1 and 2, so only those survive. A child still holding in[1] would never
    // see the end of its input.
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    // execv takes char* const[]; the strings belong to the caller's argv, which stays alive until
    // the child has replaced itself.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored SIGPIPE survives exec, so the child gets the default back and behaves as it
        // would outside the test.
        signal(SIGPIPE, SIG_DFL);
        // A test executable that runs itself again with a filter would deal
        // the filtered tests out over the shards once more and, outside
        // shard 0, run none of them.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        execv(args[0], args.data());
        // Reached only when execv failed; the status 127 then shows in exitCode.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Non-blocking, so a write of a large input returns with what fit and the loop goes on
    // draining the child's output; `written` tracks the progress across rounds.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    size_t written = 0;
    // With no input the child reads end-of-file at once, and poll ignores the entry once its
    // descriptor is -1.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    int open_outputs = 2;
    while (open_outputs > 0 || in[1] >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // End-of-file, or a read error other than EINTR, closes that stream and takes it off
            // the count; a hang-up shows as a read of 0.
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        // A child that closed its standard input makes this write fail with EPIPE rather than
        // raise a signal, and the input is then closed like a finished one.
        if (in[1] >= 0 && fds[2].revents != 0) {
            ssize_t put = write(in[1], input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            // EAGAIN and EINTR leave the input open for the next poll round.
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed: " + std::string(strerror(errno)));
    // A killed child leaves exitCode at its default of -1 and sets signal instead.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

std::string sandboxFile(const std::string& name)
{
    const char* scratch = std::getenv("VNT_SANDBOX");
    if (scratch == nullptr)
        throw std::runtime_error("not running inside vnt-sandbox");
    return std::string(scratch) + "/" + name;
}

std::string standinPath(const std::string& name)
{
    return sandboxFile("standins/" + name);
}

// A syslog.log that does not exist reads as empty, giving the mark 0.
size_t syslogSize()
{
    return readFile(sandboxFile("syslog.log")).size();
}

std::string syslogSince(size_t mark, const std::vector<std::string>& awaited)
{
    std::string text;
    eventually([&] {
        const std::string whole = readFile(sandboxFile("syslog.log"));
        // A file shorter than mark gives empty text, and the wait goes on until each awaited line
        // is there.
        text = mark < whole.size() ? whole.substr(mark) : std::string();
        for (const std::string& line : awaited)
            if (text.find(line) == std::string::npos)
                return false;
        return true;
    });
    return text;
}

std::string syslogSinceUpToNow(size_t mark)
{
    // pid and counter make each mark line unique, even with other test processes logging at the
    // same time.
    static int sent = 0;
    const std::string line = "test-mark[" + std::to_string(getpid()) + "]: " + std::to_string(++sent);
    // The listener reads one datagram socket: lines come out in the order
    // they went in.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "/dev/log");
    const bool delivered = fd >= 0 && sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&address),
                                             sizeof address) == static_cast<ssize_t>(line.size());
    if (fd >= 0)
        close(fd);
    if (!delivered)
        throw std::runtime_error("the mark line did not reach /dev/log");
    const std::string text = syslogSince(mark, {line});
    // The "\n" keeps mark 1 from matching the start of mark 10; everything from the mark line on
    // is cut off.
    return text.substr(0, text.find(line + "\n"));
}

// Reads one call per line of calls.log, split at tabs; a missing file gives no calls, and an empty
// field after a final tab is dropped by getline.
std::vector<std::vector<std::string>> standinCalls()
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream log(readFile(sandboxFile("calls.log")));
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> call;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            call.push_back(field);
        calls.push_back(call);
    }
    return calls;
}

void failStandin(const std::string& tool, int status, const std::string& arg)
{
    // Appended, so every earlier failure setting stays in effect next to the new one.
    std::ofstream control(sandboxFile("standins.ctl"), std::ios::app);
    control << tool << ' ' << status << (arg.empty() ? "" : " " + arg) << '\n';
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as "".
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text)
{
    // Truncates first; a failed open or write shows on the stream and throws.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

} // namespace testsupport
