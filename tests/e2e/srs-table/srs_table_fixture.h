// Test fixture for srs-table as installed in the sandbox: its secret file at
// the fixed path, instances run with requests on standard input (or left
// waiting on a pipe), and a loopback listener that hands each connection to
// a fresh srs-table, as a Postfix tcp: table needs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fs_fixture.h"
#include "support/loopback_port.h"
#include "support/run.h"
#include "support/tcp_table.h"

namespace srstabletest {

inline const std::string kProgram = "/usr/lib/vantor-9.0/srs/srs-table";
inline const std::string kSecretDir = "/var/lib/vantor/mail/srs";
inline const std::string kSecret = kSecretDir + "/secret";

using testsupport::tcpTableEncoded;

// The secret's first line, without its newline.
inline std::string secretText()
{
    std::string text = testsupport::readFile(kSecret);
    return text.substr(0, text.find('\n'));
}

class SrsTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::inSandbox());
        std::filesystem::remove_all(kSecret);
    }
    void TearDown() override { std::filesystem::remove_all(kSecret); }
};

// One srs-table with its standard input on a pipe the test holds.
class Waiting {
public:
    Waiting()
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Waiting()
    {
        if (in_ >= 0)
            close(in_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        close(out_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Sends text, ends the input and returns everything written and the
    // exit status.
    std::pair<std::string, int> finish(const std::string& text)
    {
        signal(SIGPIPE, SIG_IGN);
        (void)!write(in_, text.data(), text.size());
        close(in_);
        in_ = -1;
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return {got, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// Listens on a loopback port and runs srs-table for each connection, its
// standard input and output the connection.
class TcpWrapper {
public:
    TcpWrapper()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = testsupport::loopbackAddress(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpWrapper()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    TcpWrapper(const TcpWrapper&) = delete;
    TcpWrapper& operator=(const TcpWrapper&) = delete;

    std::string table() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    void serve()
    {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(connection, 0);
                dup2(connection, 1);
                execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(connection);
            // Only our own children: the test's other children are reaped
            // by whoever started them.
            if (pid > 0)
                children_.push_back(pid);
            std::erase_if(children_, [](pid_t child) { return waitpid(child, nullptr, WNOHANG) == child; });
        }
        for (pid_t child : children_)
            waitpid(child, nullptr, 0);
    }

    int listener_ = -1;
    int port_ = 0;
    std::vector<pid_t> children_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace srstabletest
