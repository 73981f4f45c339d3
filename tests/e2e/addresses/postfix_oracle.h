// What the address differentials read back from the sandbox's Postfix, the
// oracle they compare the handlers with: the queue id cleanup gave a
// message, the moment the queue manager is done with it, the addresses the
// discard agent reports delivered, and addresses brought to the internal,
// lower-case form they are compared in. Also the wrapper installed as the
// host's sendmail in front of Debian's, and a reload that returns once the
// new settings are in force. A wait that ends unmet fails the calling test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "e2e/mail_handler_fixture.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace addresstest {

inline const std::string kWrapper = "/usr/lib/vantor-9.0/sendmail/vantor-sendmail";
inline const std::string kRealSendmail = "/usr/lib/vantor-9.0/sendmail/sendmail.postfix";

// The wrapper as the host's sendmail, set-uid as installed, with Debian's
// Postfix sendmail behind it.
inline void installWrapper()
{
    chown(kWrapper.c_str(), 0, 0);
    chmod(kWrapper.c_str(), 04755);
    std::filesystem::remove(kRealSendmail);
    std::filesystem::create_symlink("/usr/sbin/sendmail", kRealSendmail);
}

// master.cf made of Debian's (masterCf, as saved before any suite changed
// it) without its inet listeners, and two smtpd listeners consulting the
// milter on milterPort: macroSmtp sends Postfix's address macros,
// noMacroSmtp none, so that the milter reads the RCPT argument itself.
inline void writeListeners(const std::string& masterCf, int macroSmtp, int noMacroSmtp, int milterPort)
{
    std::string master;
    for (const std::string& line : handlertest::splitLines(masterCf)) {
        if (line.find(" inet ") == std::string::npos || line.rfind('#', 0) == 0)
            master += line + "\n";
    }
    const std::string listener = " inet n - n - - smtpd -o smtpd_milters=inet:127.0.0.1:" + std::to_string(milterPort);
    master += "127.0.0.1:" + std::to_string(macroSmtp) + listener + "\n";
    master += "127.0.0.1:" + std::to_string(noMacroSmtp) + listener + " -o milter_mail_macros= -o milter_rcpt_macros=\n";
    testsupport::writeFile("/etc/postfix/master.cf", master);
    testsupport::ageFile("/etc/postfix/master.cf");
}

// Postfix started on the configuration made, with its two SMTP listeners
// (Postfix's address macros sent to the milter, and none) taking
// connections, and the wrapper in front of its sendmail.
inline void startPostfix(int macroSmtp, int noMacroSmtp)
{
    EXPECT_EQ(testsupport::run({"/usr/sbin/postfix", "post-install", "create-missing"}).exitCode, 0);
    const testsupport::RunResult started = testsupport::run({"/usr/sbin/postfix", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.err << started.out;
    EXPECT_TRUE(testsupport::waitForPort(macroSmtp));
    EXPECT_TRUE(testsupport::waitForPort(noMacroSmtp));
    installWrapper();
}

inline std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A handler's address in Postfix's internal form: the quotes and escapes of
// its local part taken out (the domain is never quoted in that form).
inline std::string unquoted(const std::string& address)
{
    const size_t at = address.rfind('@');
    const std::string local = address.substr(0, at == std::string::npos ? address.size() : at);
    if (local.empty() || local[0] != '"')
        return address;
    std::string out;
    for (size_t i = 1; i + 1 < local.size(); ++i)
        out += local[i] == '\\' ? local[++i] : local[i];
    return out + (at == std::string::npos ? "" : address.substr(at));
}

inline std::string replaced(std::string text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
        text.replace(at, placeholder.size(), value);
    return text;
}

// One message's way through Postfix, as its maillog_file tells it.
class MailLog {
public:
    explicit MailLog(std::string path) : path_(std::move(path)) {}

    // The queue id that cleanup gave the message with this Message-ID.
    std::string queueIdOf(const std::string& messageId) const
    {
        std::string id;
        testsupport::eventually([&] {
            for (const std::string& line : handlertest::splitLines(testsupport::readFile(path_))) {
                const size_t at = line.find(": message-id=<" + messageId + ">");
                if (line.find("postfix/cleanup[") == std::string::npos || at == std::string::npos)
                    continue;
                const size_t begin = line.rfind(' ', at) + 1;
                id = line.substr(begin, at - begin);
                return true;
            }
            return false;
        });
        return id;
    }

    // Waits until the queue manager has removed the message: every
    // recipient delivered, bounced or deferred. A message holds up to a
    // thousand recipients: its guard against a hang is wider.
    bool finished(const std::string& id) const
    {
        const bool done = testsupport::eventually(
            [&] { return testsupport::readFile(path_).find(" " + id + ": removed") != std::string::npos; },
            std::chrono::minutes(2));
        EXPECT_TRUE(done) << "message " << id << " was not delivered";
        return done;
    }

    // The addresses the discard agent delivered the message to, once it is
    // finished; those it bounced or deferred are not delivered.
    std::set<std::string> delivered(const std::string& id) const
    {
        std::set<std::string> addresses;
        finished(id);
        for (const std::string& line : handlertest::splitLines(testsupport::readFile(path_))) {
            const std::string marker = " " + id + ": to=<";
            const size_t at = line.find(marker);
            if (at == std::string::npos || line.find("postfix/discard[") == std::string::npos ||
                line.find(", status=sent ") == std::string::npos)
                continue;
            const size_t begin = at + marker.size();
            size_t end = line.find(">, orig_to=<", begin);
            if (end == std::string::npos)
                end = line.find(">, relay=", begin);
            // Postfix logs the address quoted as in a message header.
            addresses.insert(lower(unquoted(line.substr(begin, end - begin))));
        }
        return addresses;
    }

private:
    std::string path_;
};

// The pid of the running Postfix master.
inline pid_t masterPid()
{
    return static_cast<pid_t>(std::atol(testsupport::readFile("/var/spool/postfix/pid/master.pid").c_str()));
}

// The parent of a live process; 0 once it has ended (a zombie has).
// Read with read(2): a process that ends between the open and the read
// fails the read, which an ifstream would throw on.
inline pid_t parentOf(pid_t pid)
{
    char buffer[1024];
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : read(fd, buffer, sizeof buffer);
    if (fd >= 0)
        close(fd);
    const std::string stat(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 4 >= stat.size() || stat[end + 2] == 'Z')
        return 0;
    return static_cast<pid_t>(std::atol(stat.c_str() + end + 4));
}

// The processes that Postfix's master started and that still run.
inline std::set<pid_t> childrenOf(pid_t master)
{
    std::set<pid_t> children;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            parentOf(static_cast<pid_t>(std::stol(name))) == master)
            children.insert(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// After a reload the master closes the status pipes of the processes
// it started before, which end as soon as they are idle, and starts new
// ones with the new settings: once the old ones are gone, the new
// settings are in force.
inline void reloadPostfix()
{
    const pid_t master = masterPid();
    const std::set<pid_t> before = childrenOf(master);
    ASSERT_FALSE(before.empty());
    const testsupport::RunResult reloaded = testsupport::run({"/usr/sbin/postfix", "reload"});
    ASSERT_EQ(reloaded.exitCode, 0) << reloaded.err;
    ASSERT_TRUE(testsupport::eventually([&] {
        return std::none_of(before.begin(), before.end(), [&](pid_t pid) { return parentOf(pid) == master; });
    })) << "Postfix's processes of the old settings did not end";
}

} // namespace addresstest
