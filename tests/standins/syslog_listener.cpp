// Syslog stand-in for the test sandbox: receives datagrams on a Unix socket
// (the sandbox's /dev/log) and appends each one, as one line, to a file.
// Runs until it is killed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: syslog-listener SOCKET LOGFILE\n");
        return 2;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock < 0 || std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::perror("syslog-listener: socket");
        return 1;
    }
    std::strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || chmod(argv[1], 0666) < 0) {
        std::perror("syslog-listener: bind");
        return 1;
    }
    FILE* log = std::fopen(argv[2], "a");
    if (log == nullptr) {
        std::perror("syslog-listener: open log");
        return 1;
    }
    char datagram[16384];
    for (;;) {
        ssize_t got = recv(sock, datagram, sizeof datagram, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::perror("syslog-listener: recv");
            return 1;
        }
        std::string line(datagram, static_cast<size_t>(got));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0'))
            line.pop_back();
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    }
}
