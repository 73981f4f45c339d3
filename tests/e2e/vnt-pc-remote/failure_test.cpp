// vnt-pc-remote through a real Postfix when something fails: a spool file
// that cannot be completed, POP-before-SMTP records that are missing,
// expired or malformed, a poplock map that cannot be read, and postmap
// warnings that are no failure. Every internal failure is a 4xx for the
// client and nothing reaches the queue.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "milter_fixture.h"
#include "process/run_program.h"
#include "runtime/unique_fd.h"

namespace miltere2e {
namespace {

const std::string kPoplockText = kPoplockDir + "/poplock";

void writePoplock(const std::string& value, const std::string& client = "127.0.0.1")
{
    testsupport::writeFile(kPoplockText, client + " " + value + "\n");
    const testsupport::RunResult made = testsupport::run({"/usr/sbin/postmap", "hash:" + kPoplockText});
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

void removePoplock()
{
    fs::remove(kPoplockText);
    fs::remove(kPoplockText + ".db");
}

// The spool folder on a full file system of its own, for one test.
class FullSpool {
public:
    FullSpool()
    {
        EXPECT_EQ(mount("tmpfs", kSpool.c_str(), "tmpfs", 0, "size=4k,mode=0770"), 0) << std::strerror(errno);
        const passwd* pop = getpwnam("popuser");
        chown(kSpool.c_str(), pop->pw_uid, pop->pw_gid);
        std::ofstream(kSpool + "/.filler") << std::string(4096, 'x');
    }
    ~FullSpool() { umount(kSpool.c_str()); }
};

TEST_F(MilterTest, SpoolThatCannotBeCompletedIsATemporaryFailureAndNothingIsQueued)
{
    addHandler({"pass", kBeforeQueue});
    const size_t held = postfix->held();
    const size_t mark = testsupport::syslogSize();
    {
        FullSpool full;
        // Small enough to sit in the stream's buffer until the end of the
        // message: the failure shows only when the file is flushed.
        const Session small = send();
        EXPECT_EQ(small.finalReply().substr(0, 1), "4") << small.transcript;
        const Session large = send(std::string(kMessage) + std::string(100000, 'b') + "\n");
        EXPECT_EQ(large.finalReply().substr(0, 1), "4") << large.transcript;
        EXPECT_EQ(std::distance(fs::directory_iterator(kSpool), fs::directory_iterator()), 1) << "only the filler";
    }
    EXPECT_EQ(postfix->held(), held);
    EXPECT_TRUE(handlerRuns("pass").empty()) << "no handler saw a cut message";
    const std::string logged = testsupport::syslogSince(mark, {"Unable to complete the spool file"});
    EXPECT_NE(logged.find("Unable to complete the spool file"), std::string::npos) << logged;
}

TEST_F(MilterTest, PopBeforeSmtpRecordAuthorisesUntilItsDeadline)
{
    addHandler({"env", kBeforeQueue});
    const auto authorised = [&]() -> std::string {
        const Session session = send(kMessage, "sender@example.net", {"rcpt@example.org"}, optionsSmtp);
        EXPECT_FALSE(session.queueId().empty()) << session.transcript;
        auto env = handlerEnv("env");
        return env.count("SMTP_AUTHORIZED") ? env["SMTP_AUTHORIZED"] : "(none)";
    };
    writePoplock(std::to_string(time(nullptr) - 10) + ":old@example.org");
    EXPECT_EQ(authorised(), "(none)");
    // Past 2038: the deadline is read in 64 bits.
    writePoplock("4102444800:box@example.org");
    EXPECT_EQ(authorised(), "box@example.org");
    // The plain daemon was started without -b.
    send();
    EXPECT_EQ(handlerEnv("env").count("SMTP_AUTHORIZED"), 0u);

    // No map (no POP3 login yet): not authorised, said once, no failure.
    removePoplock();
    const size_t mark = testsupport::syslogSize();
    EXPECT_EQ(authorised(), "(none)");
    EXPECT_EQ(authorised(), "(none)");
    const std::string logged = testsupport::syslogSince(mark, {"does not exist yet"});
    EXPECT_EQ(count(logged, "does not exist yet"), 1u) << logged;
}

TEST_F(MilterTest, MalformedPopBeforeSmtpRecordIsATemporaryFailure)
{
    for (const std::string value : {"no-colon-here", "12x4:box@example.org", ":box@example.org"}) {
        writePoplock(value);
        const Session session = send(kMessage, "sender@example.net", {"rcpt@example.org"}, optionsSmtp);
        EXPECT_EQ(session.finalReply().substr(0, 1), "4") << value << "\n" << session.transcript;
    }
    removePoplock();
}

// A parameter set twice, to two values, in the main.cf the daemon's postmap
// reads: postmap then warns on every run, for as long as the object lives.
class DuplicateMainCfParameter {
public:
    DuplicateMainCfParameter() : saved_(testsupport::readFile(kMainCf))
    {
        std::ofstream(kMainCf, std::ios::app) << "delay_warning_time = 0h\ndelay_warning_time = 1h\n";
        testsupport::ageFile(kMainCf);
    }
    ~DuplicateMainCfParameter() { testsupport::restoreFile(kMainCf, saved_); }

private:
    static inline const std::string kMainCf = "/etc/postfix/main.cf";
    std::string saved_;
};

TEST_F(MilterTest, PostmapWarningsDoNotTurnClientsWithoutARecordAway)
{
    addHandler({"env", kBeforeQueue});
    writePoplock("4102444800:other@example.org", "192.0.2.1");
    DuplicateMainCfParameter duplicate;
    const testsupport::RunResult probe =
        testsupport::run({"/usr/sbin/postmap", "-q", "127.0.0.1", "hash:" + kPoplockText});
    ASSERT_EQ(probe.exitCode, 1);
    ASSERT_NE(probe.err.find("postmap: warning: "), std::string::npos) << probe.err;

    // No record for this client: accepted, not authorised.
    Session session = send(kMessage, "sender@example.net", {"rcpt@example.org"}, optionsSmtp);
    EXPECT_FALSE(session.queueId().empty()) << session.transcript;
    EXPECT_EQ(handlerEnv("env").count("SMTP_AUTHORIZED"), 0u);

    // A record: authorised, warning or not.
    writePoplock("4102444800:box@example.org");
    session = send(kMessage, "sender@example.net", {"rcpt@example.org"}, optionsSmtp);
    EXPECT_FALSE(session.queueId().empty()) << session.transcript;
    EXPECT_EQ(handlerEnv("env")["SMTP_AUTHORIZED"], "box@example.org");
    removePoplock();
}

// The children of parent, unreaped ones included, as /proc/PID/stat lines.
std::string childrenOf(pid_t parent)
{
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // After the name: " S ppid ...".
        const size_t close = line.rfind(')');
        if (close != std::string::npos && std::atol(line.c_str() + std::min(close + 4, line.size())) == parent)
            found += line + "\n";
    }
    return found;
}

// A map that postmap cannot read, or does not answer from in time (someone
// holds its lock), vouches for nobody: the client counts as not authorised,
// which is logged with the reason, mail that needs no authorisation is
// accepted, and no postmap is left behind.
TEST_F(MilterTest, PopBeforeSmtpMapThatCannotBeReadAuthorisesNobody)
{
    addHandler({"env", kBeforeQueue});
    const std::string openFailed = "postmap: fatal: open database " + kPoplockText + ".db: ";
    const struct {
        const char* what;
        // Spoils the map; what it returns stays open until the message is done.
        std::function<vantor::UniqueFd()> spoil;
        std::string reason; // the end of the line logged
    } maps[] = {
        {"damaged",
         [] {
             testsupport::writeFile(kPoplockText + ".db", std::string(8192, 'x'));
             return vantor::UniqueFd();
         },
         openFailed + "Invalid argument"},
        // The daemon runs as popuser.
        {"closed to the daemon",
         [] {
             chmod((kPoplockText + ".db").c_str(), 0600);
             return vantor::UniqueFd();
         },
         openFailed + "Permission denied"},
        {"held locked",
         [] {
             vantor::UniqueFd held(open((kPoplockText + ".db").c_str(), O_RDONLY | O_CLOEXEC));
             EXPECT_EQ(flock(held.get(), LOCK_EX), 0) << std::strerror(errno);
             return held;
         },
         "postmap did not answer within " + std::to_string(vantor::process::lookupDeadline.count()) + " seconds"},
    };
    for (const auto& map : maps) {
        SCOPED_TRACE(map.what);
        removePoplock(); // a fresh file, not the one the case before spoiled
        writePoplock("4102444800:box@example.org");
        const size_t mark = testsupport::syslogSize();
        {
            const vantor::UniqueFd held = map.spoil();
            const Session session = send(kMessage, "sender@example.net", {"rcpt@example.org"}, optionsSmtp);
            EXPECT_FALSE(session.queueId().empty()) << session.transcript;
            EXPECT_EQ(childrenOf(options->pid()), "");
        }
        EXPECT_EQ(handlerEnv("env").count("SMTP_AUTHORIZED"), 0u);
        const std::string failed = "POP-before-SMTP look-up of 127.0.0.1 failed";
        const std::string logged = testsupport::syslogSince(mark, {failed});
        EXPECT_EQ(count(logged, failed), 1u) << logged;
        EXPECT_EQ(count(logged, "the client counts as not authorised: " + map.reason), 1u) << logged;
        // Berkeley DB's own lines about a damaged file stay out of the log.
        EXPECT_EQ(logged.find("BDB"), std::string::npos) << logged;
    }
    removePoplock();
}

} // namespace
} // namespace miltere2e
