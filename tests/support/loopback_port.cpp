// TCP ports on 127.0.0.1 for the servers a test starts.
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/eventually.h"

namespace testsupport {

namespace {

// The suites run side by side, each in a sandbox of its own but all on the
// host's loopback: a port one of them found free may be taken by another
// before its server binds it. Each port handed out is claimed with a lock
// held until this process ends, in a folder every sandbox shares (/tmp is
// the host's), so no two test processes are ever handed the same one.
constexpr char kClaims[] = "/tmp/vnt-test-ports";

bool claim(int port)
{
    mkdir(kClaims, 01777);
    // /tmp is anyone's: through a link planted at the folder's name the
    // claims would be made, as root, wherever it points.
    const int folder = open(kClaims, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return true;
    const int fd = openat(folder, std::to_string(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    close(folder);
    if (fd < 0)
        return true; // no claims to be had: the port as the kernel gave it
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true; // kept open, and so claimed, until the process ends
    close(fd);
    return false;
}

bool bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

int unboundPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace

sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int freePrivilegedPort()
{
    // Claimed before it is tried, so that a suite beside this one never
    // probes the same port between this one's probe and its server's bind.
    for (int port = 1023; port > 600; --port) {
        if (claim(port) && bindable(port))
            return port;
    }
    return 0;
}

int freePort()
{
    for (int tries = 0;; ++tries) {
        const int port = unboundPort();
        if (claim(port) || tries == 100)
            return port;
    }
}

bool portAccepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool waitForPort(int port)
{
    return eventually([port] { return portAccepts(port); });
}

} // namespace testsupport
