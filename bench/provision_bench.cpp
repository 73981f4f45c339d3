// Provisioning cost: mail-provision applies a domain with 0, 10 and 100
// aliases (the panel's tools are stand-ins that exit at once). Prints the
// wall time, the number of postmap runs and the program's own CPU time as a
// share of the wall time. Root in the test sandbox only (run-provision-bench).
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kProgram = "/opt/vnt/admin/sbin/mail-provision";

std::string document(int aliases, int run)
{
    std::string names;
    for (int i = 0; i < aliases; ++i)
        names += std::string(i ? ", " : "") + "\"a" + std::to_string(i) + "-r" + std::to_string(run) + ".example\"";
    return R"({"domain": {"name": "bench)" + std::to_string(run) + R"(.example", "aliases": [)" + names +
           R"(], "certificates": [], "non_existent": {"type": "bounce", "arg": "no such user"},
 "vhost_id": "vh", "outgoing_limit": 10, "transport": {"type": "domain-ip", "ipv4": "192.0.2.1", "ipv6": ""}},
 "subscription": {"name": "bench.example", "sysusers": [], "outgoing_limit": 10}})";
}

struct Sample {
    double wall = 0;
    double own = 0; // user + system time of mail-provision itself, children excluded
};

// Runs the program once. It is waited for without being reaped first, so its
// own CPU time can still be read from /proc apart from its children's.
Sample provisionOnce(const std::string& input)
{
    int in[2];
    if (pipe(in) < 0)
        std::exit(1);
    std::fflush(stdout); // the child must not write our buffered table again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execl(kProgram, kProgram, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        std::exit(1);
    close(in[1]);

    siginfo_t info{};
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    Sample sample;
    sample.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    sample.own = (std::stod(values[11]) + std::stod(values[12])) / tick; // utime, stime
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "mail-provision failed (status %d)\n", status);
        std::exit(1);
    }
    return sample;
}

// postmap is replaced, in this namespace only, by a wrapper that counts its
// runs and then runs the real program.
std::string countPostmapRuns()
{
    const std::string scratch = std::getenv("VNT_SANDBOX");
    const std::string real = scratch + "/postmap.real", counter = scratch + "/postmap.count";
    const std::string wrapper = scratch + "/postmap.counting";
    std::string copy = "cp /usr/sbin/postmap " + real;
    if (std::system(copy.c_str()) != 0)
        std::exit(1);
    std::ofstream(wrapper) << "#!/bin/sh\necho >>" << counter << "\nexec " << real << " \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    if (mount(wrapper.c_str(), "/usr/sbin/postmap", nullptr, MS_BIND, nullptr) < 0) {
        std::perror("mount postmap wrapper");
        std::exit(1);
    }
    return counter;
}

long lines(const std::string& path)
{
    std::ifstream file(path);
    long count = 0;
    for (std::string line; std::getline(file, line);)
        ++count;
    return count;
}

} // namespace

int main()
{
    const std::string counter = countPostmapRuns();
    const int runs = 5;
    std::printf("%8s %12s %14s %12s %10s\n", "aliases", "wall (ms)", "postmap runs", "own (ms)", "own/wall");
    int run = 0;
    for (int aliases : {0, 10, 100}) {
        double wall = 0, own = 0;
        long before = lines(counter);
        for (int i = 0; i < runs; ++i) {
            Sample sample = provisionOnce(document(aliases, run++));
            wall += sample.wall;
            own += sample.own;
        }
        const long postmapRuns = (lines(counter) - before) / runs;
        std::printf("%8d %12.1f %14ld %12.1f %9.1f%%\n", aliases, wall * 1000 / runs, postmapRuns, own * 1000 / runs,
                    100 * own / wall);
    }
    // Expected postmap runs: the domain (virtual_domains, admin aliases) and
    // its bounce entry (aliases, virtual), then one bounce entry per alias.
    std::printf("expected postmap runs: 4 + 2 per alias (one per map per operation)\n");
    return 0;
}
