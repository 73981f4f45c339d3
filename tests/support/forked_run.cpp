// Forked test runs: the child's descriptors 1 and 2 go to unlinked
// temporary files that the parent reads back after waiting for it.
#include "support/forked_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string read_all(FILE* file)
{
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

} // namespace

namespace testsupport {

ForkedRun run_forked(const std::function<void()>& body)
{
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    if (out == nullptr || err == nullptr)
        throw std::runtime_error("run_forked: cannot create capture files");
    // Pending output of the test runner must not be written a second time
    // by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("run_forked: fork failed");
    if (child == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error(std::string("run_forked: waitpid failed: ") + strerror(errno));
    ForkedRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_all(out);
    run.err = read_all(err);
    return run;
}

void limit_address_space(size_t headroom)
{
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + headroom;
    const rlimit cap = {limit, limit};
    setrlimit(RLIMIT_AS, &cap);
}

} // namespace testsupport
