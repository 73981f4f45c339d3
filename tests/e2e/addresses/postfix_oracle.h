// What the address differentials read back from the sandbox's Postfix, the
// oracle they compare the handlers with: the queue id cleanup gave a
// message, the moment the queue manager is done with it, the addresses the
// discard agent reports delivered, and addresses brought to the internal,
// lower-case form they are compared in. Also the wrapper installed as the
// host's sendmail in front of Debian's. A wait that ends unmet fails the
// calling test.
#pragma once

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

} // namespace addresstest
