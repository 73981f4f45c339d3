// Test fixture for vnt-pc-remote as installed in the sandbox: a private
// Postfix on loopback (its own configuration and queue folders, every
// message put on hold so that postcat can read it back) whose smtpd
// listeners consult two daemons, one plain and one with -s -b -v; both run
// as popuser. handlers.db is filled with recording shell handlers per test.
// Postfix and the daemons are started once for the whole suite.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mail_handler_fixture.h"
#include "runtime/stream_io.h"
#include "support/eventually.h"
#include "support/fs_fixture.h"
#include "support/loopback_port.h"
#include "support/postfix_files.h"
#include "support/private_postfix.h"
#include "support/run.h"

namespace miltere2e {

namespace fs = std::filesystem;
using handlertest::kHandlerBin;
using handlertest::kHandlersDb;
using handlertest::kRecords;
using handlertest::kSpool;
using handlertest::parseEnv;
using handlertest::splitLines;
using handlertest::splitTabs;
using testsupport::freePort;
using testsupport::PrivatePostfix;
using testsupport::waitForPort;

inline const std::string kDaemon = "/opt/vnt/admin/sbin/vnt-pc-remote";
inline const std::string kPoplockDir = "/var/spool/postfix/vantor-pop";
inline const std::string kMailnames = "/var/qmail/mailnames";
inline const std::string kSubaddressFlag = "/var/lib/vantor/mail@allow-subaddressing.flag";
// The virtual alias table of the suites' Postfix.
inline const std::string kExtensionAliases = "/etc/postfix/extension-aliases";

enum Queue { kBeforeData = 0, kBeforeQueue = 1, kBeforeRemote = 3 };
enum Type { kSender = 0, kRecipient = 1, kSenderDomain = 2, kRecipientDomain = 3, kGlobal = 4 };

// One vnt-pc-remote in the foreground, its standard error in a file.
class Daemon {
public:
    // As popuser unless options hold -g.
    Daemon(int port, const std::vector<std::string>& options) : port_(port)
    {
        std::vector<std::string> args = {kDaemon, "-n", "-p", "inet:" + std::to_string(port) + "@127.0.0.1"};
        if (std::find(options.begin(), options.end(), "-g") == options.end())
            args.insert(args.end(), {"-u", "popuser"});
        args.insert(args.end(), options.begin(), options.end());
        errPath_ = testsupport::sandboxFile("milter-" + std::to_string(port) + ".err");
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_TRUE(waitForPort(port)) << testsupport::readFile(errPath_);
    }
    // libmilter notices the stop only between its waits for a connection,
    // some seconds apart: SIGKILL is for a daemon that hangs.
    ~Daemon()
    {
        kill(pid_, SIGTERM);
        if (testsupport::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }))
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    int port_;
    pid_t pid_ = -1;
    std::string errPath_;
};

// What one SMTP session through swaks showed.
struct Session {
    std::string transcript;
    int exitCode = -1;

    // The server's reply that ended the transaction: the last reply line
    // before the client's QUIT.
    std::string finalReply() const
    {
        std::string last;
        for (const std::string& line : splitLines(transcript)) {
            if (line.rfind(" -> QUIT", 0) == 0 || line.rfind(" ~> QUIT", 0) == 0)
                break;
            if (line.rfind("<-", 0) == 0 || line.rfind("<**", 0) == 0) {
                const auto text = line.find_first_not_of(" <-*");
                last = text == std::string::npos ? "" : line.substr(text);
            }
        }
        return last;
    }
    // The letters and digits after the first "queued as " that has any.
    // Not <regex>: gcc warns inside it under the sanitizers.
    std::string queueId() const
    {
        const std::string reply = finalReply();
        const std::string marker = "queued as ";
        const char* const idChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        for (auto at = reply.find(marker); at != std::string::npos; at = reply.find(marker, at)) {
            at += marker.size();
            const std::string id = reply.substr(at, reply.find_first_not_of(idChars, at) - at);
            if (!id.empty())
                return id;
        }
        return "";
    }
};

// An SMTP client for what swaks cannot do: thousands of commands written in
// one go (PIPELINING), and several messages in one session.
class SmtpClient {
public:
    explicit SmtpClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = testsupport::loopbackAddress(port);
        const timeval limit{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        greeting_ = reply();
        ehlo_ = command("EHLO client.example.net");
    }
    ~SmtpClient()
    {
        command("QUIT");
        close(fd_);
    }
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    const std::string& ehlo() const { return ehlo_; }

    // Writes every command at once and reads the reply to each. The writer has a thread of its own, since the
    // server stops reading while its replies are not read.
    std::vector<std::string> pipeline(const std::vector<std::string>& commands)
    {
        std::string text;
        for (const std::string& c : commands)
            text += c + "\r\n";
        std::thread writer([&] { EXPECT_EQ(write_all(fd_, text.data(), text.size()), ssize_t(text.size())); });
        std::vector<std::string> replies;
        for (size_t i = 0; i < commands.size(); ++i)
            replies.push_back(reply());
        writer.join();
        return replies;
    }
    std::string command(const std::string& line) { return pipeline({line}).front(); }

    // The queue id in a reply "250 ... queued as ID", or empty.
    static std::string queuedAs(const std::string& reply)
    {
        const auto at = reply.find("queued as ");
        return reply.rfind("250", 0) == 0 && at != std::string::npos ? reply.substr(at + 10) : "";
    }

    // One transaction: the final reply, or the first that refused a step.
    std::string sendMessage(const std::string& from, const std::string& to, const std::string& message)
    {
        for (const std::string& step : {"MAIL FROM:<" + from + ">", "RCPT TO:<" + to + ">", std::string("DATA")}) {
            const std::string answer = command(step);
            if (answer[0] != (step == "DATA" ? '3' : '2'))
                return answer;
        }
        std::string data;
        for (const std::string& line : splitLines(message))
            data += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
        return command(data + ".");
    }

private:
    // The next reply, its lines joined by newlines; empty when the
    // connection ended or timed out.
    std::string reply()
    {
        std::string text;
        for (;;) {
            for (size_t end; (end = buffered_.find("\r\n")) != std::string::npos;) {
                const std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 2);
                text += (text.empty() ? "" : "\n") + line;
                if (line.size() < 4 || line[3] != '-')
                    return text;
            }
            char chunk[65536];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0)
                return "";
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }

    int fd_;
    std::string buffered_;
    std::string greeting_;
    std::string ehlo_;
};

inline const char kMessage[] =
    "From: Sender <sender@example.net>\n"
    "To: rcpt@example.org\n"
    "Subject: hello\n"
    "\n"
    "body line\n";

class MilterTest : public handlertest::HandlerFixture<kBeforeQueue> {
protected:
    static inline PrivatePostfix* postfix = nullptr;
    static inline Daemon* plain = nullptr;   // no options
    static inline Daemon* options = nullptr; // -s -b -v
    static inline int plainSmtp = 0;
    static inline int optionsSmtp = 0;
    static inline int authSmtp = 0; // the plain daemon's, with SMTP AUTH
    // A listener without Postfix's address macros and a plain daemon of its
    // own, which reads main.cf only when a test first sends to it.
    static inline Daemon* spare = nullptr;
    static inline int spareSmtp = 0;

    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        // Address extensions split off as Debian's Postfix splits them, where
        // the alias table holds the mailbox and not the extended address.
        testsupport::writeFile(kExtensionAliases, "user@example.org user@example.org\n"
                                                  "keep+box@example.org keep+box@example.org\n");
        testsupport::run({"/usr/sbin/postmap", kExtensionAliases});
        std::ofstream(std::string(testsupport::kMainCf), std::ios::app)
            << "recipient_delimiter = +\nvirtual_alias_maps = hash:" << kExtensionAliases << "\n";
        testsupport::ageFile();
        resetHandlers();
        const int plainMilter = freePort(), optionsMilter = freePort();
        plain = new Daemon(plainMilter, {});
        options = new Daemon(optionsMilter, {"-s", "-b", "-v"});
        plainSmtp = freePort();
        optionsSmtp = freePort();
        authSmtp = freePort();
        spare = new Daemon(freePort(), {});
        spareSmtp = freePort();
        postfix = new PrivatePostfix({{plainSmtp, plainMilter},
                                      {optionsSmtp, optionsMilter},
                                      {authSmtp, plainMilter, "-o smtpd_sasl_auth_enable=yes"},
                                      {spareSmtp, spare->port(), "-o milter_mail_macros= -o milter_rcpt_macros="}});
    }
    static void TearDownTestSuite()
    {
        // libmilter notices a stop only between its waits for connections:
        // both daemons wait at once.
        for (Daemon* daemon : {plain, options, spare})
            if (daemon)
                kill(daemon->pid(), SIGTERM);
        delete postfix;
        delete plain;
        delete options;
        delete spare;
        postfix = nullptr;
        plain = options = spare = nullptr;
    }

    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        resetHandlers();
    }
    // The daemon ends a session in a thread of its own after the client has
    // gone (an abort has no reply): its clean-up is awaited.
    void TearDown() override
    {
        if (!testsupport::inSandbox())
            return;
        EXPECT_TRUE(testsupport::eventually([] { return fs::is_empty(kSpool); })) << "a spool file was left behind";
    }

    // One SMTP session through swaks: message (CRLF lines) from sender to
    // the recipients, to the plain daemon's listener unless port is given;
    // extra holds further swaks options.
    static Session send(const std::string& message = kMessage, const std::string& from = "sender@example.net",
                        const std::vector<std::string>& to = {"rcpt@example.org"}, int port = 0,
                        const std::vector<std::string>& extra = {})
    {
        const std::string file = testsupport::sandboxFile("message.eml");
        testsupport::writeFile(file, message);
        std::string recipients;
        for (const std::string& r : to)
            recipients += (recipients.empty() ? "" : ",") + r;
        std::vector<std::string> args = {"/usr/bin/swaks",
                                         "--server",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port ? port : plainSmtp),
                                         "--helo",
                                         "client.example.net",
                                         "--from",
                                         from,
                                         "--to",
                                         recipients,
                                         "--data",
                                         file,
                                         "--timeout",
                                         "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        const testsupport::RunResult result = testsupport::run(args);
        return {result.out + result.err, result.exitCode};
    }

    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

} // namespace miltere2e
