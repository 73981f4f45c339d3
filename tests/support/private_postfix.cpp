// A Postfix of a test's own inside the sandbox; see private_postfix.h.
#include "support/private_postfix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Postfix's own sendmail, whatever stands at the sendmail paths of the host.
constexpr char kPostfixSendmail[] = "/usr/sbin/sendmail";
constexpr char kPostcat[] = "/usr/sbin/postcat";

// Falls back to uid 0 when there is no postfix user, which leaves the data folder to root.
uid_t postfixUid()
{
    const passwd* pw = getpwnam("postfix");
    return pw ? pw->pw_uid : 0;
}

} // namespace

PrivatePostfix::PrivatePostfix(const std::vector<Listener>& listeners) : base_(sandboxFile("postfix"))
{
    // create_directories also makes the missing folders above.
    fs::create_directories(conf() + "/sasl");
    fs::create_directories(base_ + "/queue");
    fs::create_directories(base_ + "/data");
    // A gid of -1 leaves the group as it is.
    chown((base_ + "/data").c_str(), postfixUid(), static_cast<gid_t>(-1));
    // Debian's Postfix reads it from the configuration folder.
    std::ofstream(conf() + "/sasl/smtpd.conf") << "pwcheck_method: alwaystrue\nmech_list: PLAIN\n";
    // Every message is held: SMTP ones by the static:HOLD client check. Every transport set here
    // discards. A milter that fails makes smtpd answer with a temporary error.
    std::ofstream(conf() + "/main.cf")
        << "compatibility_level = 3.6\n"
        << "queue_directory = " << base_ << "/queue\n"
        << "data_directory = " << base_ << "/data\n"
        << "command_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
        << "shlib_directory = /usr/lib/postfix\nmeta_directory = /etc/postfix\n"
        << "mail_owner = postfix\nsetgid_group = postdrop\n"
        << "myhostname = mx." << kMyOrigin << "\nmydomain = " << kMyOrigin << "\nmyorigin = " << kMyOrigin << "\n"
        << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmydestination =\n"
        << "mynetworks = 127.0.0.0/8\nsmtpd_peername_lookup = no\nbiff = no\n"
        << "alias_maps =\nalias_database =\n"
        << "smtpd_recipient_restrictions = check_client_access static:HOLD, permit_mynetworks, reject\n"
        << "default_transport = discard\nlocal_transport = discard\nrelay_transport = discard\n"
        << "virtual_transport = discard\n"
        << "milter_default_action = tempfail\n"
        << "smtpd_recipient_limit = 20000\n";
    std::ofstream master(conf() + "/master.cf");
    for (const std::string& line : lines(readFile("/etc/postfix/master.cf"))) {
        // The host's own smtp inet service is left out, so this copy does not listen on the same
        // service. rfind at 0 is a prefix test.
        if (line.rfind("smtp ", 0) == 0 && line.find("inet") != std::string::npos)
            continue;
        // Local submissions have no smtpd restriction to hold them: their
        // cleanup holds every message at its first header.
        if (line.rfind("pickup ", 0) == 0) {
            master << line << " -o cleanup_service_name=holdcleanup\n";
            continue;
        }
        master << line << "\n";
    }
    // The cleanup that pickup is pointed at: it holds each message through header_checks.
    master << "holdcleanup unix n - n - 0 cleanup -o header_checks=static:HOLD\n";
    // One smtpd per listener on its own port, with its own milter. Options are appended as
    // written.
    for (const Listener& listener : listeners)
        master << "127.0.0.1:" << listener.smtp
               << " inet n - n - - smtpd -o smtpd_milters=inet:127.0.0.1:" << listener.milter << " " << listener.options
               << "\n";
    master.close();
    // Dated back before the start, so postfix does not wait for main.cf to age.
    ageFile(conf() + "/main.cf");
    const RunResult started = run({"/usr/sbin/postfix", "-c", conf(), "start"});
    EXPECT_EQ(started.exitCode, 0) << started.err << started.out;
    // Each port is polled until it accepts, so a test can connect at once.
    for (const Listener& listener : listeners)
        EXPECT_TRUE(waitForPort(listener.smtp));
}

PrivatePostfix::~PrivatePostfix()
{
    // The stop's result is not checked.
    run({"/usr/sbin/postfix", "-c", conf(), "stop"});
}

std::string PrivatePostfix::postcat(const std::string& queueId) const
{
    // -b, -h and -e select body, headers and envelope of the queue file that -q names by its id.
    return run({kPostcat, "-c", conf(), "-bh", "-e", "-q", queueId}).out;
}

std::string PrivatePostfix::body(const std::string& queueId) const
{
    const std::string shown = run({kPostcat, "-c", conf(), "-b", "-q", queueId}).out;
    EXPECT_EQ(shown.substr(0, 1), "\n") << shown;
    // The output is expected to start with an empty line, which is cut: "\nHi\n" gives "Hi\n".
    return shown.substr(1);
}

std::vector<std::string> PrivatePostfix::recipients(const std::string& queueId) const
{
    const RunResult shown = run({kPostcat, "-c", conf(), "-e", "-q", queueId});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    std::vector<std::string> found;
    const std::string prefix = "recipient: ";
    for (const std::string& line : lines(shown.out)) {
        // Envelope recipients are the lines that start with "recipient: ", in postcat's order.
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
}

std::vector<std::string> PrivatePostfix::heldIds() const
{
    std::vector<std::string> ids;
    // A missing hold folder means nothing is held yet.
    if (fs::exists(holdDir())) {
        for (const auto& entry : fs::directory_iterator(holdDir()))
            ids.push_back(entry.path().filename().string());
    }
    // Sorted so that submit can binary_search the list it took before sending.
    std::sort(ids.begin(), ids.end());
    return ids;
}

size_t PrivatePostfix::held() const
{
    return heldIds().size();
}

std::string PrivatePostfix::submit(const std::vector<std::string>& args, const std::string& message) const
{
    // Held ids before sending. The new message is the id not in this list.
    const std::vector<std::string> before = heldIds();
    std::vector<std::string> command = {kPostfixSendmail, "-C", conf()};
    command.insert(command.end(), args.begin(), args.end());
    const RunResult sent = run(command, message);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    // A failed sendmail returns empty at once instead of polling.
    if (sent.exitCode != 0)
        return "";
    std::string id;
    eventually([&] {
        // If several new ids appear, the last in sorted order wins. Polling ends on the first pass
        // that finds one.
        for (const std::string& name : heldIds()) {
            if (!std::binary_search(before.begin(), before.end(), name))
                id = name;
        }
        return !id.empty();
    });
    // Empty when nothing new appeared before eventually gave up.
    EXPECT_NE(id, "") << "no message held after sendmail " << (args.empty() ? "" : args[0]);
    return id;
}

} // namespace testsupport
