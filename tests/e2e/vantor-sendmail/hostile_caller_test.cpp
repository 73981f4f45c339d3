// vantor-sendmail against a hostile caller or a hostile popuser: a link
// planted in the spool folder while the message is still being read, a spool
// folder anyone may write, option values dressed as options, recipients
// hidden after the first operand, MAIL_CONFIG, signals mid-run, forged log
// lines and the caller's working directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "e2e/vantor-sendmail/wrapper_fixture.h"
#include "runtime/unique_fd.h"
#include "support/eventually.h"
#include "support/postfix_files.h"

namespace sendmailtest {
namespace {

using namespace std::chrono_literals;

// The wrapper started as root with its standard input on a pipe that the
// test feeds, so that the test can act while the wrapper is mid-run.
class RunningWrapper {
public:
    explicit RunningWrapper(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        err_path_ = testsupport::sandboxFile("wrapper.err");
        std::vector<std::string> command = {"/usr/bin/env"};
        command.insert(command.end(), env.begin(), env.end());
        command.push_back(kWrapper);
        command.insert(command.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[0], STDIN_FILENO);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& arg : command)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ends[0]);
        input_ = ends[1];
    }
    ~RunningWrapper()
    {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void write(const std::string& text) { ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size())); }
    void closeInput()
    {
        close(input_);
        input_ = -1;
    }
    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when the wrapper is still running after limit,
    // which only guards against a hang.
    int wait(std::chrono::seconds limit = 60s)
    {
        testsupport::eventually(
            [&] {
                int status;
                if (status_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_ >= 0;
            },
            limit);
        return status_;
    }
    std::string err() const { return testsupport::readFile(err_path_); }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
    std::string err_path_;
};

std::vector<fs::path> spoolFiles()
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kSpool))
        files.push_back(entry.path());
    return files;
}

// True once the process is gone or only a zombie waiting for its parent.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    return !std::getline(stat, text) || text.find(") Z ") != std::string::npos;
}

TEST_F(SendmailTest, LinkPlantedInTheSpoolIsNeverFollowedAsRoot)
{
    const std::string target = "/etc/vnt-precious";
    testsupport::writeFile(target, "secret\n");
    chown(target.c_str(), 0, 0);
    chmod(target.c_str(), 0600);
    addHandler({.name = "look"});

    RunningWrapper wrapper({"-i", "one@example.net"});
    wrapper.write("From: a@example.com\nSubject: x\n\n");
    ASSERT_TRUE(testsupport::eventually([] { return spoolFiles().size() == 1; }));
    // What popuser can do to its own folder while the caller still writes.
    const fs::path spooled = spoolFiles()[0];
    fs::rename(spooled, "/opt/vnt/handlers/moved");
    fs::create_symlink(target, spooled);
    wrapper.write("body\n");
    wrapper.closeInput();
    // The handler is not run on it: the message waits for another try.
    EXPECT_EQ(wrapper.wait(), 75) << wrapper.err();
    EXPECT_TRUE(handlerRuns("look").empty());

    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::readFile(target), "secret\n");
    // The real sendmail never read the file behind the link.
    EXPECT_FALSE(sendmailRan());
    // The file the wrapper made got popuser through its descriptor.
    ASSERT_EQ(stat("/opt/vnt/handlers/moved", &info), 0);
    EXPECT_EQ(info.st_uid, getpwnam("popuser")->pw_uid);
    fs::remove("/opt/vnt/handlers/moved");
    fs::remove(target);
    EXPECT_TRUE(fs::is_empty(kSpool));
}

TEST_F(SendmailTest, SpoolFolderThatOthersCouldSwapIsRefused)
{
    const std::string elsewhere = "/opt/vnt/handlers/elsewhere";
    const std::vector<std::function<void()>> makers = {
        [&] {
            fs::create_directories(elsewhere);
            fs::remove_all(kSpool);
            fs::create_directory_symlink(elsewhere, kSpool);
        },
        [&] {
            fs::remove_all(kSpool);
            testsupport::writeFile(kSpool, "");
        },
        [&] { chmod(kSpool.c_str(), 0777); },
    };
    for (const auto& make : makers) {
        SetUp();
        addHandler({.name = "never"});
        make();
        testsupport::RunResult result = send({"one@example.net"});
        EXPECT_EQ(result.exitCode, 70);
        EXPECT_NE(result.err.find("Refusing the spool folder /opt/vnt/handlers/spool"), std::string::npos)
            << result.err;
        EXPECT_TRUE(handlerRuns("never").empty());
        EXPECT_FALSE(sendmailRan());
        fs::remove_all(elsewhere);
    }
    SetUp();
}

TEST_F(SendmailTest, OptionValuesThatLookLikeModesStillPassTheHandlers)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-F", "-bob", "one@example.net"}, {"-f", "-bs", "one@example.net"}, {"-f", "-q", "one@example.net"}}) {
        SetUp();
        addHandler({.name = "no", .body = "echo REJECT >&2"});
        EXPECT_EQ(send(args).exitCode, 100) << args[1];
        EXPECT_EQ(handlerRuns("no").size(), 1u) << args[1];
        EXPECT_FALSE(sendmailRan()) << args[1];
    }
}

TEST_F(SendmailTest, HandlersSeeTheRecipientsPostfixDeliversTo)
{
    RealPostfix postfix;
    addHandler({.name = "all", .address = "all-recipients"});
    testsupport::RunResult result = send({"-i", "first@x.example", "-f", "hidden@y.example"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(handlerRuns("all").size(), 1u);
    const std::vector<std::string> run = handlerRuns("all")[0];
    const std::vector<std::string> seen(run.begin() + 3, run.end());
    // "-f" after the first operand is a recipient to Postfix too, which
    // gives it $myorigin and then bounces it for its leading '-': no
    // handler is given it.
    EXPECT_EQ(seen, (std::vector<std::string>{"first@x.example", "hidden@y.example"}));
    EXPECT_EQ(RealPostfix::queuedRecipients(), (std::vector<std::string>{"first@x.example", "-f", "hidden@y.example"}));
}

// MAIL_CONFIG would make Postfix's sendmail read a main.cf of the caller's
// and run the postdrop (or, for -bp, the postqueue) that it names, with the
// wrapper's group; it must reach neither path.
TEST_F(SendmailTest, CallerCannotChooseThePostfixConfiguration)
{
    RealPostfix postfix;
    // A folder of this run's own: /tmp is the host's, shared with suites
    // running side by side.
    const testsupport::ScratchDir folder;
    const std::string evil = folder.path();
    fs::create_directories(evil + "/bin");
    fs::copy_file("/etc/postfix/main.cf", evil + "/main.cf", fs::copy_options::overwrite_existing);
    std::ofstream(evil + "/main.cf", std::ios::app) << "\ncommand_directory = " << evil << "/bin\n";
    testsupport::ageFile(evil + "/main.cf");
    const std::string marker = evil + "/ran";
    for (const char* tool : {"postdrop", "postqueue"}) {
        testsupport::writeFile(evil + "/bin/" + tool, std::string("#!/bin/sh\necho ") + tool + " >>" + marker + "\n");
        chmod((evil + "/bin/" + tool).c_str(), 0755);
    }
    chmod(evil.c_str(), 0755);
    testsupport::writeFile(marker, "");
    chmod(marker.c_str(), 0666);

    const std::vector<std::string> env = {"MAIL_CONFIG=" + evil, "MAIL_DEBUG=1"};
    EXPECT_EQ(send({"-i", "one@example.net"}, kMessage, Who::www_data, env).exitCode, 0);
    EXPECT_EQ(RealPostfix::queuedRecipients(), std::vector<std::string>{"one@example.net"});
    send({"-bp"}, "", Who::www_data, env);
    EXPECT_EQ(testsupport::readFile(marker), "");
}

// A before-sendmail handler that sleeps five minutes, registered and started
// through the running wrapper fed the whole message: its pid, or 0 when it
// never started. A wrapper that waited for it would outlast wait()'s guard.
class SlowHandlerTest : public SendmailTest {
protected:
    pid_t startSlowHandler(RunningWrapper& wrapper)
    {
        const std::string pid_file = kRecords + "/slow.pid";
        addHandler({.name = "slow", .body = "echo $$ >" + pid_file + "; sleep 300; cat"});
        wrapper.write(kMessage);
        wrapper.closeInput();
        if (!testsupport::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }))
            return 0;
        return std::stoi(testsupport::readFile(pid_file));
    }
};

TEST_F(SlowHandlerTest, SignalsEndTheRunCleanlyWithATemporaryFailure)
{
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        // Mid-way through standard input.
        SetUp();
        {
            RunningWrapper wrapper({"-i", "one@example.net"});
            wrapper.write("Subject: x\n\n");
            ASSERT_TRUE(testsupport::eventually([] { return spoolFiles().size() == 1; }));
            wrapper.signal(number);
            EXPECT_EQ(wrapper.wait(), 75) << wrapper.err();
        }
        EXPECT_TRUE(fs::is_empty(kSpool));

        // While a handler runs: the worker and the handler go too.
        SetUp();
        {
            RunningWrapper wrapper({"-i", "one@example.net"});
            const pid_t handler = startSlowHandler(wrapper);
            ASSERT_GT(handler, 0);
            wrapper.signal(number);
            EXPECT_EQ(wrapper.wait(), 75) << wrapper.err();
            EXPECT_TRUE(testsupport::eventually([&] { return ended(handler); }));
        }
        EXPECT_TRUE(fs::is_empty(kSpool));
        EXPECT_FALSE(sendmailRan());
    }
}

// kill -9 cannot be caught: the spool file stays for the cleaner, but no
// handler goes on running for a submission that is gone.
TEST_F(SlowHandlerTest, KilledWrapperTakesItsHandlersAlong)
{
    RunningWrapper wrapper({"-i", "one@example.net"});
    const pid_t handler = startSlowHandler(wrapper);
    ASSERT_GT(handler, 0);
    wrapper.signal(SIGKILL);
    EXPECT_EQ(wrapper.wait(), 128 + SIGKILL);
    EXPECT_TRUE(testsupport::eventually([&] { return ended(handler); }));
    EXPECT_FALSE(sendmailRan());
    for (const fs::path& file : spoolFiles())
        fs::remove(file);
}

// The parent of a process that runs: -1 when it is gone or a zombie.
pid_t runningParent(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name + 1));
    char state = 0;
    pid_t parent = -1;
    fields >> state >> parent;
    return state == 'Z' || state == 'X' ? -1 : parent;
}

// The running children of parent whose command line holds text. Postfix's
// programs split their arguments in place ("hash:/path" reads as "hash"
// and "/path" once the table is open), so text is best a path.
std::vector<pid_t> childrenWith(pid_t parent, const std::string& text)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        std::string cmdline = testsupport::readFile("/proc/" + name + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos && runningParent(pid) == parent)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// kill -9 while postmap waits on a table of mydestination that someone
// holds locked: no wrapper is left to end postmap at its deadline, so
// postmap must end with the wrapper rather than wait on the lock for good.
TEST_F(SendmailTest, KilledWrapperLeavesNoLookupBehind)
{
    FileEdit mainCf(testsupport::kMainCf);
    const std::string table = "/etc/postfix/held-table";
    testsupport::writeFile(table, "other.example x\n");
    ASSERT_EQ(testsupport::run({"/usr/sbin/postmap", "hash:" + table}).exitCode, 0);
    ASSERT_EQ(testsupport::run({"/usr/sbin/postconf", "-e", "mydestination = localhost, hash:" + table}).exitCode, 0);
    testsupport::ageFile();
    addHandler({.name = "rcpt", .type = 1, .address = "victim@example.org"});
    {
        const vantor::UniqueFd held(open((table + ".db").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(flock(held.get(), LOCK_EX), 0) << std::strerror(errno);
        RunningWrapper wrapper({"-i", "victim%example.org@elsewhere.example"});
        wrapper.write(kMessage);
        wrapper.closeInput();
        std::vector<pid_t> postmap;
        ASSERT_TRUE(testsupport::eventually([&] {
            postmap = childrenWith(wrapper.pid(), table);
            return postmap.size() == 1;
        }));
        wrapper.signal(SIGKILL);
        EXPECT_EQ(wrapper.wait(), 128 + SIGKILL);
        // Still under the lock: only the wrapper's end can end postmap.
        EXPECT_TRUE(testsupport::eventually([&] { return runningParent(postmap[0]) < 0; }));
        EXPECT_TRUE(handlerRuns("rcpt").empty());
        EXPECT_FALSE(sendmailRan());
    }
    for (const fs::path& file : spoolFiles())
        fs::remove(file);
    fs::remove(table);
    fs::remove(table + ".db");
}

TEST_F(SendmailTest, CallerTextCannotForgeSyslogLines)
{
    addHandler({.name = "pass"});
    // Read as Postfix reads it, the sender is its first address: the line
    // break and what follows it never reach a log line. A control character
    // does survive in a quoted local part, and is logged escaped.
    const std::string forged = "a@example.com\nvantor-sendmail[1]: forged-line";
    const std::string recipient = "\"x\x01vantor-sendmail[1]: forged-rcpt\"@example.net";
    EXPECT_EQ(
        send({"-f", forged, recipient}, kMessage, Who::root, {"VANTOR_LOG_TRACE_ID=bad\nid-forged-trace"}).exitCode,
        0);
    const std::string syslog = testsupport::syslogSince(0, {"forged"});
    EXPECT_EQ(syslog.find("forged-line"), std::string::npos) << syslog;
    EXPECT_NE(syslog.find("from=<a@example.com> to=<\"x\\001vantor-sendmail[1]: forged-rcpt\"@example.net>"),
              std::string::npos)
        << syslog;
    for (const std::string& line : splitLines(syslog))
        EXPECT_EQ(line.find("id-forged-trace"), std::string::npos) << line;
    // The handler got the trace id the wrapper made, not the forged one.
    EXPECT_EQ(handlerEnv("pass")["VANTOR_LOG_TRACE_ID"].find('\n'), std::string::npos);
}

TEST_F(SendmailTest, HandlersRunInTheRootFolder)
{
    addHandler({.name = "where", .body = "pwd >" + kRecords + "/where.cwd; cat"});
    const testsupport::ScratchDir folder;
    const fs::path saved = fs::current_path();
    fs::current_path(folder.path());
    const int status = send({"one@example.net"}).exitCode;
    fs::current_path(saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::readFile(kRecords + "/where.cwd"), "/\n");
}

} // namespace
} // namespace sendmailtest
