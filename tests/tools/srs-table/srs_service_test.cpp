// The request loop over a socket pair: replies for each kind of key,
// framing by lines whatever the reads (several requests at once, one in
// pieces, an over-long line and what follows it), requests without a key
// and NUL bytes, and the log lines.
#include "srs_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mailflow/srs_vectors.h"
#include "srs_table_messages.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/tcp_table.h"

namespace msg = vantor::srs_table::msg;
using testsupport::formatText;
using testsupport::LoggedMessage;

namespace {

constexpr char kSecret[] = "U2VjcmV0IG9mIHRoZSBob3N0";

// srs_table_serve on one end of a socket pair in a thread; the test talks
// through the other end.
class Service {
public:
    Service()
    {
        codec_ = srs_codec_new();
        srs_codec_add_secret(codec_, kSecret);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        client_ = fds[0];
        server_ = fds[1];
        thread_ = std::thread([this] { status_ = srs_table_serve(server_, server_, codec_); });
    }
    ~Service()
    {
        finish();
        close(client_);
        close(server_);
        srs_codec_free(codec_);
    }

    void send(const std::string& text)
    {
        ASSERT_EQ(write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the service wrote within the wait, or until `lines` lines.
    // The default wait only guards against a hung test; a short one is for
    // replies that must not come.
    std::string replies(int lines, int waitMillis = 60000)
    {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
        while (std::count(got.begin(), got.end(), '\n') < lines) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd entry{client_, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = read(client_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // Ends the input and waits for the loop; its status. What it wrote
    // last can still be read.
    int finish()
    {
        if (thread_.joinable()) {
            shutdown(client_, SHUT_WR);
            thread_.join();
        }
        return status_;
    }

private:
    srs_codec_t* codec_ = nullptr;
    int client_ = -1;
    int server_ = -1;
    int status_ = -1;
    std::thread thread_;
};

TEST(SrsService, AnswersEachKindOfKey)
{
    testsupport::LogCapture log;
    const std::string good = srstest::srs0(kSecret, 2, "example.com", "alice");
    std::string forged = good;
    forged[5] = forged[5] == 'Q' ? 'R' : 'Q';
    Service service;
    service.send("get " + testsupport::tcpTableEncoded(good) + "\n");
    EXPECT_EQ(service.replies(1), "200 alice%40example.com\n");
    service.send("get alice%40example.com\r\n");
    EXPECT_EQ(service.replies(1), "500 Not%20SRS%20address\n");
    service.send("get " + testsupport::tcpTableEncoded(forged) + "\n");
    EXPECT_EQ(service.replies(1), "500 Hash%20invalid%20in%20SRS%20address.\n");
    service.send("  get   " + testsupport::tcpTableEncoded(srstest::srs0(kSecret, 30, "example.com", "bob")) + "  \n");
    EXPECT_EQ(service.replies(1), "500 Not%20SRS%20address\n"); // the key starts with a blank
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(log.messages(), (std::vector<LoggedMessage>{
                                  {6, formatText(msg::rewritten, good.c_str(), "alice@example.com")},
                                  {6, formatText(msg::notRewritten, forged.c_str(), "Hash invalid in SRS address.")},
                              }));
}

TEST(SrsService, RequestsAreFramedByLinesNotByReads)
{
    testsupport::LogCapture log;
    const std::string one = testsupport::tcpTableEncoded(srstest::srs0(kSecret, 0, "one.example", "a"));
    const std::string two = testsupport::tcpTableEncoded(srstest::srs0(kSecret, 0, "two.example", "b"));
    Service service;
    // Three requests in one write: three replies, in order.
    service.send("get " + one + "\nget x%40y\nget " + two + "\n");
    EXPECT_EQ(service.replies(3), "200 a%40one.example\n500 Not%20SRS%20address\n200 b%40two.example\n");
    // One request in three pieces: nothing until its newline, then one reply.
    service.send("get " + one.substr(0, 10));
    EXPECT_EQ(service.replies(1, 200), "");
    service.send(one.substr(10));
    EXPECT_EQ(service.replies(1, 200), "");
    service.send("\n");
    EXPECT_EQ(service.replies(1), "200 a%40one.example\n");
    // An over-long line in pieces: one 500, nothing for the rest of it, and
    // the next request answered as itself.
    service.send("get " + std::string(5000, 'x'));
    EXPECT_EQ(service.replies(1), "500 Invalid%20request\n");
    service.send(std::string(3000, 'y') + "\nget " + two + "\n");
    EXPECT_EQ(service.replies(1), "200 b%40two.example\n");
    EXPECT_EQ(service.replies(1, 200), "");
    // A line of exactly the longest length is still a request.
    service.send("get " + std::string(4091, 'z') + "\n");
    EXPECT_EQ(service.replies(1), "500 Not%20SRS%20address\n");
    service.send("get " + std::string(4092, 'z') + "\n");
    EXPECT_EQ(service.replies(1), "500 Invalid%20request\n");
    // A last request without its newline is answered at the end of input.
    service.send("get " + two);
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(service.replies(1), "200 b%40two.example\n");
}

TEST(SrsService, RequestWithoutKeyEndsTheLoop)
{
    const std::string cases[] = {"get\n", "getfoo\n", "get \n", "get  \n", "get a%00b\n", std::string("get a\0b\n", 8)};
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        testsupport::LogCapture log;
        Service service;
        service.send(request + "get x%40y\n");
        // Once the loop has ended, all it wrote is waiting in the socket.
        EXPECT_EQ(service.finish(), 1);
        EXPECT_EQ(service.replies(2, 200), "500 Invalid%20request\n");
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].text, formatText(msg::decodeFailed, strerror(EINVAL)));
    }
}

} // namespace
