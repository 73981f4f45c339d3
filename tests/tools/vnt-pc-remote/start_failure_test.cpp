// Resource failures inside the daemon end one message, never the daemon: a
// handler or postmap that cannot be forked makes a temporary failure. The
// user and group switch at start-up, and the pid file: claimed only while
// nobody else holds it locked, written and taken away again only by the
// daemon it names, left as it was found by a start that failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "callbacks.h"
#include "daemon_setup.h"
#include "milter_conn.h"
#include "milter_messages.h"
#include "poplock.h"
#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/private_mounts.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// In a forked child: an unprivileged user that may start no process.
void noMoreProcesses()
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setgid(nobody->pw_gid), 0);
    ASSERT_EQ(setuid(nobody->pw_uid), 0);
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
}

// A message from s@example.net to r@example.org, with one before-queue
// handler that copies it through /bin/cat; null when the handler's argument
// vector cannot be built.
milter_conn_t* catHandlerConn()
{
    milter_conn_t* conn = conn_new();
    addrlist_append_copy(&conn->addresses, "s@example.net");
    addrlist_append_copy(&conn->addresses, "r@example.org");
    conn->recipient_count = 1;
    if (build_handler_argv(conn) != 0) {
        conn_free(conn);
        return nullptr;
    }
    mh_handler_t handler{0,
                         MH_TYPE_GLOBAL,
                         MH_QUEUE_BEFORE_QUEUE,
                         const_cast<char*>("cat"),
                         const_cast<char*>("all"),
                         const_cast<char*>("/bin/cat"),
                         const_cast<char*>("ctx"),
                         0,
                         true};
    mh_handler_list_add_clone(&conn->before_queue, &handler);
    return conn;
}

TEST(StartFailure, HandlerThatCannotBeForkedMakesTheMessageATemporaryFailure)
{
    testsupport::ScratchDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string message = dir.file("message");
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        noMoreProcesses();
        testsupport::writeFile(message, "Subject: x\r\n\r\nbody\r\n");
        milter_conn_t* conn = catHandlerConn();
        ASSERT_NE(conn, nullptr);
        testsupport::LogCapture log;
        const int result = run_milter_queue(nullptr, &conn->before_queue, conn, message.c_str());
        std::printf("result %d\n", result);
        conn_free(conn);
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "result " + std::to_string(SMFIS_TEMPFAIL) + "\n");
}

// Whoever can write to the spool folder can plant a file where the handler's
// output goes; the handler then never runs, and its check must not count as
// passed.
TEST(StartFailure, HandlerKeptFromItsOutputFileMakesTheMessageATemporaryFailure)
{
    testsupport::ScratchDir dir;
    const std::string message = dir.file("message");
    testsupport::writeFile(message, "Subject: x\r\n\r\nbody\r\n");
    testsupport::writeFile(message + ".tmp", "planted");
    milter_conn_t* conn = catHandlerConn();
    ASSERT_NE(conn, nullptr);
    {
        testsupport::LogCapture log;
        EXPECT_EQ(run_milter_queue(nullptr, &conn->before_queue, conn, message.c_str()), SMFIS_TEMPFAIL);
    }
    conn_free(conn);
    EXPECT_EQ(testsupport::readFile(message + ".tmp"), "planted");
    EXPECT_EQ(mh_take_start_failures(), 0) << "the count is taken by the run";
}

// Once Postfix has stopped waiting for the answer, no handler starts: the
// message gets a temporary failure, with the wait named in the log.
TEST(StartFailure, HandlerDueAfterPostfixStoppedWaitingDoesNotStart)
{
    testsupport::ScratchDir dir;
    const std::string message = dir.file("message");
    testsupport::writeFile(message, "Subject: x\r\n\r\nbody\r\n");
    const std::string pass = dir.file("pass");
    testsupport::writeFile(pass, "#!/bin/sh\ncat\n");
    chmod(pass.c_str(), 0755);
    milter_conn_t* conn = catHandlerConn();
    ASSERT_NE(conn, nullptr);
    std::free(conn->before_queue.head->handler.executable);
    conn->before_queue.head->handler.executable = strdup(pass.c_str());
    // A passing run puts its output in the message's place (another inode);
    // a run that never starts leaves the file as it is.
    const auto inode = [&] {
        struct stat st {};
        stat(message.c_str(), &st);
        return st.st_ino;
    };
    const ino_t before = inode();
    conn->answer_wait = milter_wait::content;
    conn->answer_due = std::chrono::steady_clock::now();
    std::vector<testsupport::LoggedMessage> logged;
    {
        testsupport::LogCapture log;
        EXPECT_EQ(run_milter_queue(nullptr, &conn->before_queue, conn, message.c_str()), SMFIS_TEMPFAIL);
        logged = log.messages();
    }
    EXPECT_EQ(inode(), before);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().text, testsupport::formatText(vantor::milter::msg::answerNotAwaited,
                                                          static_cast<void*>(conn), "milter_content_timeout"));
    // The same handler runs while Postfix still waits.
    conn->answer_due = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(run_milter_queue(nullptr, &conn->before_queue, conn, message.c_str()), -1);
    EXPECT_NE(inode(), before);
    conn_free(conn);
}

TEST(StartFailure, PostmapThatCannotBeForkedFailsTheLookUpNotTheProcess)
{
    ASSERT_TRUE(testsupport::inSandbox());
    // The map exists, so the look-up must run postmap.
    fs::create_directories(fs::path(vantor::milter::poplockDb).parent_path());
    testsupport::writeFile(vantor::milter::poplockDb, "");
    chmod(vantor::milter::poplockDb, 0644);
    const testsupport::ForkedRun run = testsupport::run_forked([] {
        noMoreProcesses();
        milter_options.poplock = true;
        milter_conn_t* conn = conn_new();
        std::strcpy(conn->client_address, "127.0.0.1");
        testsupport::LogCapture log;
        std::printf("lookup %d\n", poplock_lookup(conn));
        char* out = nullptr;
        char* err = nullptr;
        std::printf("query %d\n", postmap_query("127.0.0.1", vantor::milter::poplockMap, &out, &err));
        std::printf("alive %s\n", conn->authorized_user ? conn->authorized_user : "unauthorised");
        conn_free(conn);
    });
    fs::remove(vantor::milter::poplockDb);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "lookup -1\nquery -2\nalive unauthorised\n");
}

// A postmap that is there but cannot be executed reads no map, as a failed
// postmap: the client is not authorised, with the reason as postmap's own
// error text.
TEST(StartFailure, PostmapThatCannotBeExecutedAuthorisesNobodyAndSaysWhy)
{
    ASSERT_TRUE(testsupport::inSandbox());
    fs::create_directories(fs::path(vantor::milter::poplockDb).parent_path());
    testsupport::writeFile(vantor::milter::poplockDb, "");
    testsupport::ScratchDir dir;
    const std::string broken = dir.file("postmap");
    testsupport::writeFile(broken, "#!/nonexistent/interpreter\n");
    chmod(broken.c_str(), 0755);
    const testsupport::ForkedRun run = testsupport::run_with_private_mounts(
        [&] { return mount(broken.c_str(), vantor::milter::postmapPath, nullptr, MS_BIND, nullptr) == 0; },
        [] {
            milter_conn_t* conn = conn_new();
            std::strcpy(conn->client_address, "127.0.0.1");
            testsupport::LogCapture log;
            std::printf("lookup %d %s\n", poplock_lookup(conn),
                        conn->authorized_user ? conn->authorized_user : "unauthorised");
            std::string reason = testsupport::formatText(vantor::milter::msg::postmapExecFailed,
                                                         vantor::milter::postmapPath, std::strerror(ENOENT));
            reason.pop_back(); // its line end
            for (const auto& m : log.messages())
                std::printf("%d %s\n", m.level,
                            m.text == testsupport::formatText(vantor::milter::msg::poplockFailed,
                                                              static_cast<void*>(conn), "127.0.0.1", reason.c_str())
                                ? "poplockFailed with the reason"
                                : m.text.c_str());
            conn_free(conn);
        });
    fs::remove(vantor::milter::poplockDb);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "lookup 0 unauthorised\n3 poplockFailed with the reason\n");
}

TEST(StartFailure, MissingPoplockMapIsNotAuthorisedAndSaidOnce)
{
    ASSERT_TRUE(testsupport::inSandbox());
    fs::remove(vantor::milter::poplockDb);
    milter_conn_t* conn = conn_new();
    std::strcpy(conn->client_address, "127.0.0.1");
    testsupport::LogCapture log;
    EXPECT_EQ(poplock_lookup(conn), 0);
    EXPECT_EQ(poplock_lookup(conn), 0);
    EXPECT_EQ(conn->authorized_user, nullptr);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, 4);
    conn_free(conn);
}

std::string groupsNow()
{
    gid_t groups[64];
    const int count = getgroups(64, groups);
    std::string text = std::to_string(getuid()) + " " + std::to_string(getgid()) + ":";
    for (int i = 0; i < count; ++i)
        text += " " + std::to_string(groups[i]);
    return text;
}

TEST(SwitchUserGroup, RootsGroupsGoAndUserAloneTakesItsPrimaryGroup)
{
    const passwd* pop = getpwnam("popuser");
    const group* mail = getgrnam("mail");
    ASSERT_NE(pop, nullptr);
    ASSERT_NE(mail, nullptr);
    const std::string uid = std::to_string(pop->pw_uid), gid = std::to_string(pop->pw_gid);
    struct Case {
        const char* user;
        const char* group;
        std::string expected;
    };
    const Case cases[] = {
        {"popuser", nullptr, uid + " " + gid + ": " + gid},
        {"popuser", "mail", uid + " " + std::to_string(mail->gr_gid) + ": " + std::to_string(mail->gr_gid)},
        {nullptr, "popuser", "0 " + gid + ": " + gid},
        {nullptr, nullptr, "0 0: 0 1 2"},
    };
    for (const Case& c : cases) {
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            // Root with supplementary groups, as a service script may start it.
            const gid_t some[] = {0, 1, 2};
            setgroups(3, some);
            if (switch_user_group(c.user, c.group) == 0)
                std::printf("%s", groupsNow().c_str());
        });
        EXPECT_EQ(run.out, c.expected) << (c.user ? c.user : "-") << " " << (c.group ? c.group : "-") << run.err;
    }
}

TEST(SwitchUserGroup, UnknownNamesAreRefused)
{
    const testsupport::ForkedRun user =
        testsupport::run_forked([] { std::exit(-switch_user_group("nosuchuser", nullptr)); });
    EXPECT_EQ(user.exit_code, 1);
    EXPECT_NE(user.err.find("Unable to get user 'nosuchuser' passwd record"), std::string::npos) << user.err;
    const testsupport::ForkedRun group =
        testsupport::run_forked([] { std::exit(-switch_user_group("popuser", "nosuchgroup")); });
    EXPECT_EQ(group.exit_code, 1);
    EXPECT_NE(group.err.find("Unable to get group 'nosuchgroup' record"), std::string::npos) << group.err;
}

// Claims path and writes this process's pid into it, as the daemon does.
int write_pid_file(PidFile& file, const std::string& path)
{
    return file.claim(path.c_str()) == 0 ? file.write_pid() : -1;
}

TEST(PidFile, PidWithoutNewlineAndNoLinkFollowed)
{
    testsupport::ScratchDir dir;
    const std::string path = dir.file("pid");
    PidFile file;
    ASSERT_EQ(write_pid_file(file, path), 0);
    EXPECT_EQ(testsupport::readFile(path), std::to_string(getpid()));

    const std::string target = dir.file("precious");
    testsupport::writeFile(target, "keep");
    fs::create_symlink(target, dir.file("link"));
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        PidFile link;
        std::exit(-write_pid_file(link, dir.file("link")));
    });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Cannot create pidfile"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(target), "keep");
}

// Whoever may write to the pid file's folder plants something at its path:
// root must write through none of it, nor hang on it.
TEST(PidFile, NothingPlantedIsWrittenThrough)
{
    const passwd* popuser = getpwnam("popuser");
    ASSERT_NE(popuser, nullptr);
    struct Planted {
        const char* what;
        void (*plant)(const std::string& path, const std::string& target, uid_t other);
    };
    const Planted cases[] = {
        {"hard link to another file",
         [](const std::string& path, const std::string& target, uid_t) { fs::create_hard_link(target, path); }},
        {"file of another user",
         [](const std::string& path, const std::string&, uid_t other) {
             testsupport::writeFile(path, "keep");
             ASSERT_EQ(chown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
         }},
        {"fifo", [](const std::string& path, const std::string&, uid_t) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
    };
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.what);
        testsupport::ScratchDir dir;
        const std::string target = dir.file("precious");
        const std::string path = dir.file("pid");
        testsupport::writeFile(target, "keep");
        planted.plant(path, target, popuser->pw_uid);
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            PidFile file;
            std::exit(-write_pid_file(file, path));
        });
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find("Cannot create pidfile"), std::string::npos) << run.err;
        EXPECT_EQ(testsupport::readFile(target), "keep");
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(testsupport::readFile(path), "keep");
        }
    }
}

// A pid file left by an earlier run is ours: it is rewritten, not appended to.
TEST(PidFile, OwnLeftoverReplaced)
{
    testsupport::ScratchDir dir;
    const std::string path = dir.file("pid");
    testsupport::writeFile(path, "123456789012");
    PidFile file;
    ASSERT_EQ(write_pid_file(file, path), 0);
    EXPECT_EQ(testsupport::readFile(path), std::to_string(getpid()));
}

// A claim while another holds the file locked is refused and changes
// nothing: as the running daemon's when the holder wrote its pid and runs,
// otherwise as a lock of someone else's, even once the file names no
// process at all.
TEST(PidFile, RefusedWhileAnotherHoldsTheLock)
{
    testsupport::ScratchDir dir;
    const std::string path = dir.file("pid");
    PidFile first;
    ASSERT_EQ(write_pid_file(first, path), 0);
    char running[96];
    std::snprintf(running, sizeof running, vantor::milter::msg::pidfileRunning, static_cast<int>(getpid()));
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    struct Case {
        std::string recorded;
        std::string reason;
    };
    const Case cases[] = {
        {std::to_string(getpid()), running},
        {std::to_string(ended), vantor::milter::msg::pidfileLocked},
        {"", vantor::milter::msg::pidfileLocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        testsupport::writeFile(path, c.recorded);
        const testsupport::ForkedRun second = testsupport::run_forked([&] {
            PidFile again;
            std::exit(-write_pid_file(again, path));
        });
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.err, "Cannot create pidfile: " + c.reason + "\n");
        EXPECT_EQ(testsupport::readFile(path), c.recorded);
    }
}

// After a daemon died without taking its pid away, another account must not
// be able to keep the next one from starting: were the file readable, that
// account could hold a read lock on it and run a process of its own under
// the recorded pid once the kernel gave the number out again.
TEST(PidFile, NoOtherAccountCanHoldTheLockOfAStaleFile)
{
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "a world-readable file left by an earlier start" : "no file before");
        testsupport::ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string path = dir.file("pid");
        if (leftover) {
            testsupport::writeFile(path, "4711");
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        const testsupport::ForkedRun crashed = testsupport::run_forked([&] {
            PidFile file;
            std::_Exit(-write_pid_file(file, path));
        });
        ASSERT_EQ(crashed.exit_code, 0) << crashed.err;

        // The stranger locks the file if it can, then waits for go's end.
        int go[2], report[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        const pid_t stranger = fork();
        if (stranger == 0) {
            close(go[1]);
            char held = 0;
            if (setgid(testsupport::NOBODY) == 0 && setuid(testsupport::NOBODY) == 0 && read(go[0], &held, 1) == 1) {
                const int fd = open(path.c_str(), O_RDONLY);
                struct flock shared {};
                shared.l_type = F_RDLCK;
                held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &shared) == 0 ? 'y' : 'n';
            }
            (void)!write(report[1], &held, 1);
            (void)!read(go[0], &held, 1);
            _exit(0);
        }
        close(go[0]);
        close(report[1]);
        // The stranger's process now has the number the file records.
        testsupport::writeFile(path, std::to_string(stranger));
        char held = 0;
        EXPECT_EQ(write(go[1], "g", 1), 1);
        EXPECT_EQ(read(report[0], &held, 1), 1);
        EXPECT_EQ(held, 'n');
        const testsupport::ForkedRun next = testsupport::run_forked([&] {
            PidFile file;
            std::exit(-write_pid_file(file, path));
        });
        EXPECT_EQ(next.exit_code, 0) << next.err;
        close(go[1]);
        close(report[0]);
        ASSERT_EQ(waitpid(stranger, nullptr, 0), stranger);
    }
}

// The daemon takes the file away at its end only while it holds the pid it
// wrote; a file rewritten or replaced at its path since stays as it is. A
// start that failed (the claim alone, or a child that wrote its pid and died
// before it ran) removes a file it made and leaves one it found as found.
TEST(PidFile, ReleasedOnlyWhileItHoldsThePidWrittenAndAsFoundAfterAFailedStart)
{
    struct Case {
        const char* what;
        bool before; // "4711" was there
        void (*step)(PidFile& file, const std::string& path);
        bool removed;
        std::string left; // what the path holds when it stays
    };
    const auto written = [](PidFile& file, const std::string&) { ASSERT_EQ(file.write_pid(), 0); };
    const auto claimed = [](PidFile&, const std::string&) {};
    const auto childDied = [](PidFile& file, const std::string&) {
        const pid_t child = fork();
        if (child == 0)
            _exit(file.write_pid() == 0 ? 0 : 1);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
    };
    const Case cases[] = {
        {"written", true, written, true, ""},
        {"written over no file", false, written, true, ""},
        {"only claimed", true, claimed, false, "4711"},
        {"only claimed, made by the claim", false, claimed, true, ""},
        {"written by a child that died", true, childDied, false, "4711"},
        {"written by a child that died, made by the claim", false, childDied, true, ""},
        {"rewritten", true,
         [](PidFile& file, const std::string& path) {
             ASSERT_EQ(file.write_pid(), 0);
             testsupport::writeFile(path, "4712");
         },
         false, "4712"},
        {"replaced", true,
         [](PidFile& file, const std::string& path) {
             ASSERT_EQ(file.write_pid(), 0);
             testsupport::writeFile(path + ".new", "other");
             fs::rename(path + ".new", path);
         },
         false, "other"},
        {"replaced after a failed start", false,
         [](PidFile&, const std::string& path) {
             testsupport::writeFile(path + ".new", "other");
             fs::rename(path + ".new", path);
         },
         false, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScratchDir dir;
        const std::string path = dir.file("pid");
        if (c.before) {
            testsupport::writeFile(path, "4711");
        }
        {
            PidFile file;
            ASSERT_EQ(file.claim(path.c_str()), 0);
            c.step(file, path);
        }
        EXPECT_EQ(fs::exists(path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(testsupport::readFile(path), c.left);
        }
    }
}

} // namespace
