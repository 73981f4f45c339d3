// Test fixture for vantor-sendmail as installed in the sandbox: the wrapper
// made setuid root, the real sendmail replaced by a recording stand-in (or,
// with RealPostfix, by Debian's Postfix sendmail), handlers.db filled with
// recording shell handlers, test users in passwd, and the wrapper run as
// root, www-data, popuser or an ordinary user.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/run.h"

namespace sendmailtest {

namespace fs = std::filesystem;

inline const std::string kWrapper = "/usr/lib/vantor-9.0/sendmail/vantor-sendmail";
inline const std::string kRealSendmail = "/usr/lib/vantor-9.0/sendmail/sendmail.postfix";
inline const std::string kSpool = "/opt/vnt/handlers/spool";
inline const std::string kHandlerBin = "/opt/vnt/handlers/bin";
inline const std::string kRecords = "/opt/vnt/handlers/records";
inline const std::string kHandlersDb = "/var/lib/vantor/mail/handlers/handlers.db";
inline const std::string kOutgoingDb = "/var/lib/vantor/mail/outgoing/data.db";
inline const std::string kWrapperOffFlag = "/var/lib/vantor/mail@disable-sendmail-wrapper.flag";
// An ordinary system user whose home is a domain's directory.
inline const std::string kSysUser = "vsmtest";
inline const std::string kSysUserDomain = "example.com";

inline constexpr int kBeforeRemote = 3;
inline constexpr int kBeforeSendmail = 4;
inline constexpr int kTypeGlobal = 4;

inline const char kMessage[] = "From: Web Site <site@example.com>\n"
                               "To: one@example.net\n"
                               "Subject: hello\n"
                               "\n"
                               "body line\n";

enum class Who { root, www_data, popuser, sys_user };

struct Handler {
    std::string name;
    int queue = kBeforeSendmail;
    std::string body = "cat";  // shell code run after the recording; stdin is the message
    int type = kTypeGlobal;
    std::string address = "all";
};

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (std::string::size_type tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

inline std::map<std::string, std::string> parseEnv(const std::string& text)
{
    std::map<std::string, std::string> env;
    for (const std::string& line : splitLines(text)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

inline void sql(sqlite3* db, const std::string& text)
{
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << text;
}

// Rewrites /etc/passwd or /etc/group of the sandbox for one test.
class FileEdit {
public:
    explicit FileEdit(std::string path) : path_(std::move(path)), saved_(testsupport::readFile(path_)) {}
    ~FileEdit() { testsupport::writeFile(path_, saved_); }
    void dropLinesStartingWith(const std::string& prefix)
    {
        std::string kept;
        for (const std::string& line : splitLines(saved_)) {
            if (line.rfind(prefix, 0) != 0)
                kept += line + "\n";
        }
        testsupport::writeFile(path_, kept);
    }

private:
    std::string path_;
    std::string saved_;
};

class SendmailTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::inSandbox())
            return;
        chown(kWrapper.c_str(), 0, 0);
        chmod(kWrapper.c_str(), 04755);
        fs::copy_file(std::string(getenv("VNT_SOURCE_DIR")) + "/tests/standins/sendmail-postfix", kRealSendmail,
                      fs::copy_options::overwrite_existing);
        chmod(kRealSendmail.c_str(), 0755);
        addSysUser();
    }

    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        for (const std::string& dir : {kSpool, kHandlerBin, kRecords, sendmailRecords()}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        chmod(kRecords.c_str(), 0777);
        chmod(sendmailRecords().c_str(), 0777);
        const passwd* pop = getpwnam("popuser");
        ASSERT_NE(pop, nullptr);
        chown(kSpool.c_str(), pop->pw_uid, pop->pw_gid);
        chmod(kSpool.c_str(), 0770);
        fs::remove(kWrapperOffFlag);
        fs::remove(kOutgoingDb);
        createHandlersDb();
    }

    static std::string sendmailRecords() { return std::string(getenv("VNT_SANDBOX")) + "/sendmail"; }

    static void addSysUser()
    {
        if (getpwnam(kSysUser.c_str()))
            return;
        unsigned id = 2790;
        while (getpwuid(id) || getgrgid(id))
            ++id;
        std::ofstream(std::string("/etc/group"), std::ios::app) << kSysUser << ":x:" << id << ":\n";
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << kSysUser << ":x:" << id << ":" << id << "::/var/www/vhosts/" << kSysUserDomain << ":/bin/sh\n";
    }

    void createHandlersDb()
    {
        fs::remove(kHandlersDb);
        fs::create_directories(fs::path(kHandlersDb).parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(kHandlersDb.c_str(), &db), SQLITE_OK);
        sql(db, "CREATE TABLE handlers (queue INTEGER, type INTEGER, enabled BOOLEAN, priority INTEGER, name "
                "VARCHAR(255) NOT NULL, address VARCHAR(2048) NOT NULL, executable VARCHAR(2048) NOT NULL, context "
                "VARCHAR(2048) NOT NULL, protected BOOLEAN NOT NULL default 0, CONSTRAINT uniq_entries_constaraint "
                "PRIMARY KEY (queue, type, name, address));");
        sqlite3_close(db);
        chmod(kHandlersDb.c_str(), 0644);
    }

    // A handler that records its argument vector (one tab-separated line per
    // run), its environment and its ids, then runs body.
    void addHandler(const Handler& handler)
    {
        const std::string record = kRecords + "/" + handler.name;
        const std::string path = kHandlerBin + "/" + handler.name;
        testsupport::writeFile(path, "#!/bin/sh\n"
                                     "{ printf '%s' \"$0\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } >>" +
                                         record + ".argv\n" + "env >" + record + ".env\n" +
                                         "echo \"$(id -ru) $(id -u) $(id -rg) $(id -g) $(id -G)\" >" + record +
                                         ".ids\n" + handler.body + "\n");
        chmod(path.c_str(), 0755);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(kHandlersDb.c_str(), &db), SQLITE_OK);
        sql(db, "INSERT INTO handlers (queue, type, enabled, priority, name, address, executable, context) VALUES (" +
                    std::to_string(handler.queue) + ", " + std::to_string(handler.type) + ", 1, 0, '" + handler.name +
                    "', '" + handler.address + "', '" + path + "', 'ctx')");
        sqlite3_close(db);
    }

    // Each run of the handler: its argument vector.
    static std::vector<std::vector<std::string>> handlerRuns(const std::string& name)
    {
        std::vector<std::vector<std::string>> runs;
        const std::string path = kRecords + "/" + name + ".argv";
        if (fs::exists(path)) {
            for (const std::string& line : splitLines(testsupport::readFile(path)))
                runs.push_back(splitTabs(line));
        }
        return runs;
    }
    static std::map<std::string, std::string> handlerEnv(const std::string& name)
    {
        return parseEnv(testsupport::readFile(kRecords + "/" + name + ".env"));
    }
    static std::string handlerIds(const std::string& name)
    {
        return testsupport::readFile(kRecords + "/" + name + ".ids");
    }

    static bool sendmailRan() { return fs::exists(sendmailRecords() + "/argv"); }
    static std::vector<std::string> sendmailArgs() { return splitLines(readRecord("argv")); }
    static std::map<std::string, std::string> sendmailEnv() { return parseEnv(readRecord("env")); }
    static std::string sendmailInput() { return readRecord("stdin"); }
    static std::string sendmailIds() { return readRecord("ids"); }
    static std::string readRecord(const std::string& name)
    {
        return testsupport::readFile(sendmailRecords() + "/" + name);
    }
    static void sendmailExits(const std::string& status)
    {
        testsupport::writeFile(sendmailRecords() + "/status", status + "\n");
    }

    // "ruid euid rgid egid groups" as the recording scripts write it.
    static std::string idsOf(const std::string& user, const std::string& group)
    {
        const passwd* pw = getpwnam(user.c_str());
        const struct group* gr = getgrnam(group.c_str());
        if (!pw || !gr)
            return "?";
        const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(gr->gr_gid);
        return uid + " " + uid + " " + gid + " " + gid + " " + gid + "\n";
    }

    static std::string userName(Who who)
    {
        switch (who) {
        case Who::root:
            return "root";
        case Who::www_data:
            return "www-data";
        case Who::popuser:
            return "popuser";
        case Who::sys_user:
            return kSysUser;
        }
        return "";
    }

    // The wrapper run by who, with env ("NAME=value", or "-u NAME" pairs
    // given as two entries) on top of this process's environment. Every run
    // must leave the spool folder empty.
    testsupport::RunResult send(const std::vector<std::string>& args, const std::string& input = kMessage,
                                Who who = Who::root, const std::vector<std::string>& env = {},
                                const std::string& program = kWrapper)
    {
        std::vector<std::string> command;
        if (who != Who::root) {
            const std::string name = userName(who);
            command = {"/usr/bin/setpriv", "--reuid=" + name, "--regid=" + name, "--clear-groups"};
        }
        command.push_back("/usr/bin/env");
        command.insert(command.end(), env.begin(), env.end());
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        testsupport::RunResult result = testsupport::run(command, input);
        EXPECT_TRUE(fs::is_empty(kSpool)) << "the spool file was left behind";
        return result;
    }
};

// Puts Debian's Postfix sendmail behind the wrapper, its maildrop emptied.
class RealPostfix {
public:
    RealPostfix()
    {
        EXPECT_EQ(testsupport::run({"/usr/sbin/postfix", "post-install", "create-missing"}).exitCode, 0);
        for (const auto& entry : fs::directory_iterator(kMaildrop))
            fs::remove(entry.path());
        fs::remove(kRealSendmail);
        fs::create_symlink("/usr/sbin/sendmail", kRealSendmail);
    }
    ~RealPostfix()
    {
        fs::remove(kRealSendmail);
        fs::copy_file(std::string(getenv("VNT_SOURCE_DIR")) + "/tests/standins/sendmail-postfix", kRealSendmail);
        chmod(kRealSendmail.c_str(), 0755);
    }
    // The recipients of the one queued message, as Postfix recorded them.
    static std::vector<std::string> queuedRecipients()
    {
        std::vector<std::string> recipients;
        std::vector<fs::path> queued;
        for (const auto& entry : fs::directory_iterator(kMaildrop))
            queued.push_back(entry.path());
        EXPECT_EQ(queued.size(), 1u);
        if (queued.size() != 1)
            return recipients;
        const std::string prefix = "recipient: ";
        for (const std::string& line : splitLines(testsupport::run({"/usr/sbin/postcat", queued[0].string()}).out)) {
            if (line.rfind(prefix, 0) == 0)
                recipients.push_back(line.substr(prefix.size()));
        }
        return recipients;
    }

    static inline const std::string kMaildrop = "/var/spool/postfix/maildrop";
};

} // namespace sendmailtest
