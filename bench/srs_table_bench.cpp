// Reverse SRS look-ups one request at a time over a loopback TCP connection:
// srs-table (its standard input and output the connection) against Debian's
// postsrsd on its reverse port. Prints look-ups per second of each and their
// ratio. Every reply must be a 200, or the run counts for nothing.
//   srs_table_bench COUNT SRS_TABLE SECRET POSTSRSD_FORWARD_PORT POSTSRSD_REVERSE_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mailflow/srs_codec.h"

namespace {

// Number of distinct addresses built in main. run also sends this many untimed warm-up requests
// before each timed loop.
constexpr int kDistinct = 1000;

// One client connection with a line reader.
class Connection {
public:
    // TCP_NODELAY sends each short request at once instead of holding it for the previous
    // segment's acknowledgement, a delay that would fall on every look-up in a one-at-a-time
    // exchange.
    explicit Connection(int fd) : fd_(fd)
    {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The object owns fd and closes it when destroyed, and copying is deleted so that it is closed
    // only once.
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes all of request, looping over partial writes, then returns the next line without its
    // newline. Bytes after that newline stay in buffer_ for the next call, and a write or read
    // result of zero or less throws.
    std::string ask(const std::string& request)
    {
        for (size_t done = 0; done < request.size();) {
            const ssize_t n = write(fd_, request.data() + done, request.size() - done);
            if (n <= 0)
                throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
        for (;;) {
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("connection closed");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    return fd;
}

// A connected loopback pair whose far end is srs-table's standard input and
// output.
int start_srs_table(const char* program, pid_t* pid)
{
    // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname reads
    // back for the connect.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("listen failed");
    // The connect succeeds before accept because listen queues it, and a backlog of 1 suffices for
    // this one client.
    const int client = connect_to(ntohs(address.sin_port));
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (server < 0)
        throw std::runtime_error("accept failed");
    *pid = fork();
    if (*pid == 0) {
        // The accepted socket becomes srs-table's fd 0 and fd 1. The originals are close-on-exec,
        // so neither server nor client reaches the program under another number.
        dup2(server, 0);
        dup2(server, 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent keeps only client. Once srs-table exits, closing client in the parent leaves no
    // open descriptor on this connection.
    close(server);
    return client;
}

// Percent-encodes every byte except letters, digits, '-', '_' and '.', so "a+b@c" becomes
// "a%2Bb%40c".
std::string encoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char piece[4];
            snprintf(piece, sizeof piece, "%%%02X", c);
            out += piece;
        }
    }
    return out;
}

// Look-ups per second over count requests cycling through requests.
double run(Connection& connection, const std::vector<std::string>& requests, int count)
{
    // The warm-up requests are sent before the clock starts, and their replies are not checked.
    for (int i = 0; i < kDistinct; ++i)
        connection.ask(requests[static_cast<size_t>(i) % requests.size()]);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string reply = connection.ask(requests[static_cast<size_t>(i) % requests.size()]);
        // Any reply not beginning with "200 " throws, which makes main exit with status 1.
        if (reply.compare(0, 4, "200 ") != 0)
            throw std::runtime_error("unexpected reply: " + reply);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // For example, 100000 look-ups in 2.0 s give 50000 per second.
    return count / took.count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s COUNT SRS_TABLE SECRET POSTSRSD_FORWARD_PORT POSTSRSD_REVERSE_PORT\n", argv[0]);
        return 2;
    }
    // atoi returns 0 for a non-numeric COUNT, and each timed loop then sends nothing.
    const int count = atoi(argv[1]);
    try {
        srs_codec_t* codec = srs_codec_new();
        srs_codec_add_secret(codec, argv[3]);
        std::vector<std::string> ours;
        std::vector<std::string> theirs;
        Connection forward(connect_to(atoi(argv[4])));
        for (int i = 0; i < kDistinct; ++i) {
            const std::string sender = "user" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".com";
            char address[512];
            if (srs_codec_forward(codec, address, sizeof address, sender.c_str(), "bench.example") != SRS_SUCCESS)
                throw std::runtime_error("forward failed");
            // Each srs-table request carries the codec's own forward rewrite of the sender, made
            // with the secret given on the command line.
            ours.push_back("get " + encoded(address) + "\n");
            const std::string reply = forward.ask("get " + encoded(sender) + "\n");
            if (reply.compare(0, 4, "200 ") != 0)
                throw std::runtime_error("postsrsd forward: " + reply);
            // postsrsd's forward rewrite of the same sender is taken as it arrives after "200 "
            // and becomes the reverse request for postsrsd.
            theirs.push_back("get " + reply.substr(4) + "\n");
        }
        srs_codec_free(codec);

        pid_t pid = -1;
        double srs_table = 0;
        double postsrsd = 0;
        {
            // Both Connections close at the end of this block, which ends srs-table's input before
            // waitpid reaps it.
            Connection table(start_srs_table(argv[2], &pid));
            Connection reverse(connect_to(atoi(argv[5])));
            // Alternate the two so that neither gets the quieter machine;
            // keep each one's best round.
            for (int round = 0; round < 3; ++round) {
                // Each side keeps its highest rate over the three rounds.
                srs_table = std::max(srs_table, run(table, ours, count));
                postsrsd = std::max(postsrsd, run(reverse, theirs, count));
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        printf("%d reverse look-ups, one request at a time, over loopback TCP (best of 3)\n", count);
        printf("srs-table:     %10.0f look-ups/s\n", srs_table);
        printf("postsrsd 1.10: %10.0f look-ups/s\n", postsrsd);
        // A ratio above 1 means srs-table answered more look-ups per second; for example, 60000
        // against 50000 prints 1.20.
        printf("ratio srs-table / postsrsd: %.2f (target at least 1.0)\n", srs_table / postsrsd);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "srs_table_bench: %s\n", e.what());
        return 1;
    }
}
