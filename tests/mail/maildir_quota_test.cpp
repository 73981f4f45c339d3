// The maildirsize writer, reader, usage scan and quota test, on scratch
// Maildirs; set_mbox_quota on the sandbox's mailbox tree with popuser.
#include "mail/maildir_quota.h"
#include "mail/maildir_quota_messages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
namespace quota_msg = vantor::mail::quota_msg;
using testsupport::formatText;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

constexpr int64_t kNoLimit = INT64_MAX;

// Creates the new, cur and tmp subdirectories under dir, along with any missing parents, and
// returns dir unchanged so a call can be nested inside another expression, as
// makeMaildir(dir.file("Maildir")) is.
std::string makeMaildir(const std::string& dir)
{
    for (const char* sub : {"new", "cur", "tmp"})
        fs::create_directories(dir + "/" + sub);
    return dir;
}

// The content is size bytes of 'x', so when a scan falls back to a message's own size, that size
// is exactly the number given here.
void writeSized(const std::string& path, size_t size)
{
    writeFile(path, std::string(size, 'x'));
}

void setMtime(const std::string& path, time_t when)
{
    // Both the access time and the modification time are set to when, with zero nanoseconds;
    // AT_SYMLINK_NOFOLLOW makes a link's own times change rather than its target's.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// "<quota header>\n" followed by the writer's right-aligned usage line.
std::string quotaFile(const std::string& header, long bytes, long long count)
{
    // For example, quotaFile("100S,0C", 0, 0) gives "100S,0C\n", then "0" right-aligned in twelve
    // columns twice, then "\n"; 2060 bytes in 2 messages becomes eight spaces, "2060", eleven
    // spaces, "2".
    return header + "\n" + formatText("%12ld%12lld\n", bytes, count);
}

// Holds the return value of read_maildir_usage and the two totals it reports; bytes and count
// start at -1 so a total the call never set stands out.
struct Usage {
    int result;
    int64_t bytes = -1;
    int64_t count = -1;
};

Usage usageOf(const std::string& maildir)
{
    // The braces zero result before the call overwrites it.
    Usage usage{};
    usage.result = read_maildir_usage(maildir.c_str(), &usage.bytes, &usage.count);
    return usage;
}

// ---- parsing ----

TEST(MaildirsizeParse, HeaderLines)
{
    // Rejected headers are expected to leave both limits at kNoLimit, though the outputs start at
    // -1, so the parser has to write them on failure too. A missing count part gives 0, an empty
    // header is accepted as 0 and 0, and leading blanks pass while trailing blanks, negative
    // numbers and values beyond int64 do not.
    struct Case {
        const char* text;
        int result;
        int64_t bytes;
        int64_t count;
    } cases[] = {
        {"5242880S,0C", 1, 5242880, 0},
        {"100S", 1, 100, 0},
        {"100S,5C", 1, 100, 5},
        {"  7S,3C", 1, 7, 3},
        {"", 1, 0, 0},
        {"100X,5C", 0, kNoLimit, kNoLimit},
        {"100S;5C", 0, kNoLimit, kNoLimit},
        {"5C", 0, kNoLimit, kNoLimit},
        {"100S,5", 0, kNoLimit, kNoLimit},
        {"100S,C", 0, kNoLimit, kNoLimit},
        {"100S,5C ", 0, kNoLimit, kNoLimit},
        {"100S ", 0, kNoLimit, kNoLimit},
        {"-5S", 0, kNoLimit, kNoLimit},
        {"99999999999999999999S", 0, kNoLimit, kNoLimit},
        {"1S,99999999999999999999C", 0, kNoLimit, kNoLimit},
    };
    for (const Case& c : cases) {
        int64_t bytes = -1, count = -1;
        EXPECT_EQ(parse_maildirsize_header(c.text, &bytes, &count), c.result) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
}

TEST(MaildirsizeParse, UsageLines)
{
    // An accepted line holds exactly two integers separated by spaces or tabs, and either may be
    // negative. Anything before, after or between them that is not a blank makes the line invalid.
    struct Case {
        const char* text;
        int result;
        int64_t bytes;
        int64_t count;
        // EINVAL marks a malformed line; ERANGE marks a number too large for int64.
        int err; // errno of a rejected line
    } cases[] = {
        {"1000 4", 1, 1000, 4, 0},
        {"-200 -1", 1, -200, -1, 0},
        {"        2048           1", 1, 2048, 1, 0},
        {"5\t\t6", 1, 5, 6, 0},
        {"1000", 0, 0, 0, EINVAL},
        {"1000 ", 0, 0, 0, EINVAL},
        {"1000 4 ", 0, 0, 0, EINVAL},
        {"1000 4 x", 0, 0, 0, EINVAL},
        {"1000x 4", 0, 0, 0, EINVAL},
        {"", 0, 0, 0, EINVAL},
        {"99999999999999999999 1", 0, 0, 0, ERANGE},
        {"1 99999999999999999999", 0, 0, 0, ERANGE},
    };
    for (const Case& c : cases) {
        int64_t bytes = 0, count = 0;
        // Cleared so that an errno left by an earlier case cannot satisfy the check of a rejected
        // row.
        errno = 0;
        EXPECT_EQ(parse_maildirsize_numbers(c.text, &bytes, &count, false), c.result) << c.text;
        if (c.result) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
            EXPECT_EQ(count, c.count) << c.text;
        } else {
            EXPECT_EQ(errno, c.err) << c.text;
        }
    }
}

// ---- reading ----

TEST(MaildirsizeRead, FileContents)
{
    // A row's quotas are checked even when the read fails, because the header is parsed before the
    // usage lines. First row: 1000 + (-200) = 800 bytes and 4 + (-1) = 3 messages.
    struct Case {
        std::string content;
        int result;
        int64_t bytes; // checked on success only
        int64_t count;
        int64_t byteQuota;
        int64_t countQuota;
        // When true, one LOG_ERR message with quota_msg::headerCorrupted is expected; otherwise
        // the read must log nothing at all.
        bool corrupted; // the header message is logged
    } cases[] = {
        {"1000S,0C\n1000 4\n-200 -1\n", 1, 800, 3, 1000, 0, false},
        {"100S\n", 1, 0, 0, 100, 0, false},
        {"\n", 1, 0, 0, 0, 0, false},
        {"0S,0C\n9223372036854775807 1\n9223372036854775807 1\n", 1, INT64_MAX, 2, 0, 0, false},
        {"1000S,0C\n  800 3", 0, 0, 0, 1000, 0, false},
        {"1000S,0C\n800 3 x\n", 0, 0, 0, 1000, 0, false},
        {"1000S,0C\n-900 -1\n", 0, 0, 0, 1000, 0, false},
        {std::string("1000S,0C\n800 3\0x\n", 17), 0, 0, 0, 1000, 0, false},
        {"100X,5C\n1 1\n", 0, 0, 0, kNoLimit, kNoLimit, true},
        {"100S;5C\n", 0, 0, 0, kNoLimit, kNoLimit, true},
        {"5C\n", 0, 0, 0, kNoLimit, kNoLimit, true},
        {"-5S\n", 0, 0, 0, kNoLimit, kNoLimit, true},
        {"100S", 0, 0, 0, kNoLimit, kNoLimit, true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string maildir = makeMaildir(dir.file("Maildir"));
        // Rows: two INT64_MAX byte lines saturate rather than wrap; a last line without its
        // newline, a third field, totals below zero (here -900 bytes) or an embedded NUL make the
        // file unreadable. Only a bad header, including one with no newline, logs the corruption
        // message and reports no limits.
        writeFile(maildir + "/maildirsize", c.content);
        testsupport::LogCapture log;
        int64_t bytes = -1, count = -1, byteQuota = -1, countQuota = -1;
        // With true as the second argument, an unreadable file gives 0 without any scan, as
        // MissingFileIsScannedUnlessNoScanAndCwdIsKept shows.
        EXPECT_EQ(read_maildirsize(maildir.c_str(), true, &bytes, &count, &byteQuota, &countQuota), c.result)
            << c.content;
        if (c.result) {
            EXPECT_EQ(bytes, c.bytes) << c.content;
            EXPECT_EQ(count, c.count) << c.content;
        }
        EXPECT_EQ(byteQuota, c.byteQuota) << c.content;
        EXPECT_EQ(countQuota, c.countQuota) << c.content;
        const std::vector<testsupport::LoggedMessage> corrupted = {{LOG_ERR, quota_msg::headerCorrupted}};
        EXPECT_EQ(log.messages(), c.corrupted ? corrupted : std::vector<testsupport::LoggedMessage>{}) << c.content;
    }
}

TEST(MaildirsizeRead, FileOfTheBufferSizeOrMoreIsUnreadableAndScanned)
{
    // fileOf fills the file to an exact size. For 5119 bytes: the 6-byte header, "1", 5110 spaces
    // and "1\n". The cases expect a file of 5120 bytes or more to be treated as unreadable.
    const std::string header = "0S,0C\n";
    // One usage line "1 <spaces>1\n" filling the file to the given size.
    auto fileOf = [&](size_t size) { return header + "1" + std::string(size - header.size() - 3, ' ') + "1\n"; };
    struct Case {
        size_t size;
        int readable;
    } cases[] = {{5119, 1}, {5120, 0}, {6000, 0}};
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string maildir = makeMaildir(dir.file("Maildir"));
        // The name has no S= field, so a scan counts the file's own 10 bytes, which tells a scan
        // apart from the file's claim of 1 byte.
        writeSized(maildir + "/cur/1.M1.h:2,S", 10);
        const std::string content = fileOf(c.size);
        ASSERT_EQ(content.size(), c.size);
        writeFile(maildir + "/maildirsize", content);
        int64_t bytes = -1, count = -1, byteQuota, countQuota;
        EXPECT_EQ(read_maildirsize(maildir.c_str(), true, &bytes, &count, &byteQuota, &countQuota), c.readable)
            << c.size;
        // read_maildir_usage falls back to a scan when the file cannot be read, so both outcomes
        // count one message and only the byte total shows which source was used.
        const Usage usage = usageOf(maildir);
        EXPECT_EQ(usage.result, 1);
        // The file says 1 byte in 1 message; a scan finds the 10-byte message.
        EXPECT_EQ(usage.bytes, c.readable ? 1 : 10) << c.size;
        EXPECT_EQ(usage.count, 1) << c.size;
    }
}

TEST(MaildirsizeRead, MissingFileIsScannedUnlessNoScanAndCwdIsKept)
{
    ScratchDir dir;
    const std::string maildir = makeMaildir(dir.file("Maildir"));
    writeSized(maildir + "/new/1.M1.h", 30);
    // The scan works in the current directory, as MaildirScan shows, so the reader changes into
    // the Maildir. The later checks require it to change back.
    const fs::path before = fs::current_path();

    int64_t bytes, count, byteQuota = 0, countQuota = 0;
    // With the no-scan flag set, a missing file gives 0.
    EXPECT_EQ(read_maildirsize(maildir.c_str(), true, &bytes, &count, &byteQuota, &countQuota), 0);
    // Allowed to scan, the reader returns the scanned 30 bytes in 1 message and reports no limit
    // for either quota.
    EXPECT_EQ(read_maildirsize(maildir.c_str(), false, &bytes, &count, &byteQuota, &countQuota), 1);
    EXPECT_EQ(bytes, 30);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(byteQuota, kNoLimit);
    EXPECT_EQ(countQuota, kNoLimit);
    EXPECT_EQ(fs::current_path(), before);

    // A Maildir that does not exist still fails when scanning is allowed, and the directory is
    // still restored.
    EXPECT_EQ(read_maildirsize(dir.file("absent").c_str(), false, &bytes, &count, &byteQuota, &countQuota), 0);
    EXPECT_EQ(fs::current_path(), before);
}

TEST(MaildirsizeRead, NeitherALinkNorAFifoInItsPlaceIsRead)
{
    // A reader may run as root for every mailbox: a link must not show it a
    // file of popuser's choosing, and a fifo must not hold it up.
    ScratchDir dir;
    // A valid file claiming 5 bytes in 1 message under a 10-byte quota; had it been read through
    // the link, the totals and the quota check below would show it.
    writeFile(dir.file("elsewhere"), "10S,0C\n5 1\n");
    const struct {
        const char* name;
        // Puts a symlink or a fifo where maildirsize would be.
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"link", [&](const std::string& file) { fs::create_symlink(dir.file("elsewhere"), file); }},
        {"fifo", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string maildir = makeMaildir(dir.file(std::string("Maildir-") + c.name));
        writeSized(maildir + "/cur/1.M1.h:2,S", 30);
        c.plant(maildir + "/maildirsize");
        // The reads run in a forked child so that a hang on the fifo stays inside that process;
        // alarm(10) ends the child if it is still running after ten seconds.
        const testsupport::ForkedRun run = testsupport::run_forked([&] {
            alarm(10);
            int64_t bytes = -1, count = -1, byteQuota, countQuota;
            const int unscanned = read_maildirsize(maildir.c_str(), true, &bytes, &count, &byteQuota, &countQuota);
            const int scanned = read_maildirsize(maildir.c_str(), false, &bytes, &count, &byteQuota, &countQuota);
            // Prints the no-scan result, the scanning result, the scanned totals, and 1 if the
            // byte quota is kNoLimit.
            printf("%d %d %lld %lld %d", unscanned, scanned, static_cast<long long>(bytes),
                   static_cast<long long>(count), byteQuota == kNoLimit);
            fflush(stdout);
            // The exit status is the quota check for 100 bytes and 1 message. Read through the
            // link, 5 + 100 would exceed the 10-byte quota and give 1.
            _exit(maildir_quota_exceeded(maildir.c_str(), 100, 1));
        });
        EXPECT_EQ(run.exit_code, 0) << "a quota was read";
        // Unreadable: 0 without a scan; the scan finds the 30-byte message.
        EXPECT_EQ(run.out, "0 1 30 1 1");
    }
}

TEST(MaildirQuotaExceeded, ComparesUsagePlusMessageWithTheQuotas)
{
    // The boundaries show that a message fits when usage plus message equals the quota (800 + 200
    // = 1000) and exceeds it at one more. A 0 limit, either S or C, is not checked: 999999999 +
    // 1000000000 bytes passes under 0S. With 5C, 4 + 1 messages fit and 4 + 2 do not.
    struct Case {
        const char* content; // null: no maildirsize
        long bytes;
        long count;
        int exceeded;
    } cases[] = {
        {"1000S,0C\n800 3\n", 200, 1, 0},
        {"1000S,0C\n800 3\n", 201, 1, 1},
        {"100S\n", 100, 1, 0},
        {"100S\n", 101, 1, 1},
        {"1S,0C\n0 0\n", 1, 1, 0},
        {"1S,0C\n0 0\n", 2, 1, 1},
        {"1000S,5C\n800 4\n", 0, 1, 0},
        {"1000S,5C\n800 4\n", 0, 2, 1},
        {"0S,0C\n999999999 9\n", 1000000000, 1, 0},
        // The sum saturates: a huge message cannot wrap round into a fit.
        {"1000S,0C\n800 3\n", LONG_MAX, 1, 1},
        {"0S,5C\n0 9223372036854775807\n", 0, 1, 1},
        // Unreadable or absent: nothing is scanned and the message passes.
        {"1000S,0C\n  800 3", 100000, 1, 0},
        {"100X,5C\n", 100000, 1, 0},
        {nullptr, 100000, 1, 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string maildir = makeMaildir(dir.file("Maildir"));
        // This 5000-byte message exceeds the quotas of the unreadable rows, so their passing
        // result shows no scan was made.
        writeSized(maildir + "/cur/1.M1.h:2,S", 5000);
        if (c.content)
            writeFile(maildir + "/maildirsize", c.content);
        // Captures whatever the check logs so the output stays quiet; the messages are not
        // checked.
        testsupport::LogCapture quiet;
        EXPECT_EQ(maildir_quota_exceeded(maildir.c_str(), c.bytes, c.count), c.exceeded)
            << (c.content ? c.content : "(none)") << " + " << c.bytes << "/" << c.count;
    }
}

// ---- scanning ----

TEST(MaildirScan, MessageSizeFromTheFileName)
{
    // S= overrides the file's own size only when its digits run up to ':' or to the end of the
    // name. A later S= field is tried when an earlier one fails, as with "S=x,S=40". An empty or
    // overflowing value, a lowercase s= or a following ",W=" field leaves the own size.
    struct Case {
        const char* name;
        size_t ownSize;
        int64_t counted;
    } cases[] = {
        {"17.M1P2.host,S=2048:2,S", 5, 2048},
        {"17.M1P2.host,S=2048", 5, 2048},
        {"17.M1.h,S=12,W=13:2,", 7, 7},
        {"17.M1.h,S=x,S=40:2,S", 7, 40},
        {"17.M1.h,S=:2,", 7, 7},
        {"17.M1.h,S=99999999999999999999:2,", 3, 3},
        {"17.M1.h,S=99999999999999999999,S=9:2,", 3, 9},
        {"17.M1.h,s=100:2,", 4, 4},
        {"17.M1.h:2,S", 6, 6},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string maildir = makeMaildir(dir.file("Maildir"));
        writeSized(maildir + "/cur/" + c.name, c.ownSize);
        const Usage usage = usageOf(maildir);
        EXPECT_EQ(usage.result, 1) << c.name;
        EXPECT_EQ(usage.bytes, c.counted) << c.name;
        EXPECT_EQ(usage.count, 1) << c.name;
    }
}

TEST(MaildirScan, CountsNewCurAndTheFoldersOnly)
{
    ScratchDir dir;
    const std::string maildir = makeMaildir(dir.file("Maildir"));
    // The expected totals are 2048 (from S=) + 7 + 500 + 9 = 2564 bytes in 4 messages, taken from
    // new and cur of the Maildir and of .Sent only.
    makeMaildir(maildir + "/.Sent");
    writeSized(maildir + "/new/1.M1.h,S=2048", 5);
    writeSized(maildir + "/cur/2.M2.h:2,S", 7);
    writeSized(maildir + "/.Sent/cur/3.M3.h,S=500:2,S", 1);
    writeSized(maildir + "/.Sent/new/4.M4.h", 9);
    // Not messages: tmp, the folder marker, a plain dotted file, a link to a
    // folder (it would count .Sent twice) and a directory that is no folder.
    writeSized(maildir + "/tmp/5.M5.h", 1000);
    writeSized(maildir + "/.Sent/maildirfolder", 0);
    writeSized(maildir + "/.junk", 100);
    fs::create_directory_symlink(".Sent", maildir + "/.Link");
    fs::create_directories(maildir + "/Other/new");
    writeSized(maildir + "/Other/new/6.M6.h", 1000);
    // A folder without cur or new is still a folder with nothing in it.
    fs::create_directories(maildir + "/.Empty");

    // tmp and Other/new get later times than the rest, so newest coming out as .Sent/cur's time
    // shows that those two directories are not consulted either.
    setMtime(maildir + "/new", 1700000000);
    setMtime(maildir + "/cur", 1700000100);
    setMtime(maildir + "/.Sent/new", 1700000200);
    setMtime(maildir + "/.Sent/cur", 1700000300);
    setMtime(maildir + "/tmp", 1800000000);
    setMtime(maildir + "/Other/new", 1800000000);

    const fs::path before = fs::current_path();
    // scan_maildir_usage takes no path and works on the current directory; the test changes back
    // before any check so that later tests start where they expect.
    ASSERT_EQ(chdir(maildir.c_str()), 0);
    int64_t bytes = -1, count = -1;
    time_t newest = 0;
    const int result = scan_maildir_usage(&bytes, &count, &newest);
    ASSERT_EQ(chdir(before.c_str()), 0);

    EXPECT_EQ(result, 1);
    EXPECT_EQ(bytes, 2048 + 7 + 500 + 9);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(newest, 1700000300);
}

TEST(MaildirScan, MissingDirectoryCountsAsEmpty)
{
    ScratchDir dir;
    int64_t bytes = 5, count = 1;
    time_t newest = 7;
    // A missing directory returns 1 and adds nothing. The outputs keep 5, 1 and 7, which shows the
    // function adds to its outputs rather than resetting them.
    EXPECT_EQ(scan_maildir_dir(dir.file("absent").c_str(), &bytes, &count, &newest), 1);
    EXPECT_EQ(bytes, 5);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(newest, 7);
}

TEST(MaildirScan, FolderMtimeNeedsCurAndNew)
{
    ScratchDir dir;
    const std::string folder = makeMaildir(dir.file(".Sent"));
    setMtime(folder + "/cur", 1700000000);
    setMtime(folder + "/new", 1700000050);
    time_t newest = 1600000000;
    // newest is raised to the later of cur's and new's times: 1600000000 becomes 1700000050.
    EXPECT_EQ(update_max_folder_mtime(folder.c_str(), &newest), 1);
    EXPECT_EQ(newest, 1700000050);

    // Without new, the call is expected to return 0 with errno set to EIO and to write
    // quota_msg::subfolderStat naming "new" to the child's stderr.
    fs::remove(folder + "/new");
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        time_t ignored = 0;
        const int result = update_max_folder_mtime(folder.c_str(), &ignored);
        _exit(result == 0 && errno == EIO ? 0 : 1);
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find(formatText(quota_msg::subfolderStat, "new")), std::string::npos) << run.err;
}

// ---- writing ----

TEST(MaildirsizeWrite, ReplacesTheFileWithHeaderAndOneUsageLine)
{
    ScratchDir dir;
    const std::string maildir = makeMaildir(dir.file("Maildir"));
    makeMaildir(maildir + "/.Sent");
    writeSized(maildir + "/new/1.M1.h,S=2048", 5);
    writeSized(maildir + "/.Sent/cur/2.M2.h:2,S", 12);
    // The old file's claim of 99999 bytes in 999 messages must be ignored: the writer rescans,
    // giving 2048 from S= plus 12 own bytes, which is 2060 in 2 messages.
    writeFile(maildir + "/maildirsize", "1S,0C\n99999 999\n");
    const fs::path before = fs::current_path();
    const time_t start = time(nullptr);

    // The uid and gid given here become the file's owner; the mode comes out as 0644.
    ASSERT_EQ(write_maildirsize(maildir.c_str(), getuid(), getgid(), 5242880, 0), 1);

    EXPECT_EQ(readFile(maildir + "/maildirsize"), "5242880S,0C\n        2060           2\n");
    struct stat st;
    ASSERT_EQ(stat((maildir + "/maildirsize").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_GE(st.st_mtime, start - 1) << "not dated back: nothing changed during the scan";
    // An empty tmp shows that no temporary file was left behind.
    EXPECT_TRUE(fs::is_empty(maildir + "/tmp"));
    EXPECT_EQ(fs::current_path(), before);

    int64_t bytes, count, byteQuota, countQuota;
    EXPECT_EQ(read_maildirsize(maildir.c_str(), true, &bytes, &count, &byteQuota, &countQuota), 1);
    EXPECT_EQ(byteQuota, 5242880);
    EXPECT_EQ(countQuota, 0);
    EXPECT_EQ(bytes, 2060);
    EXPECT_EQ(count, 2);
}

TEST(MaildirsizeWrite, DatesTheFileBackWhenTheMaildirCannotBeChecked)
{
    ScratchDir dir;
    const std::string maildir = dir.file("Maildir");
    // This Maildir has no cur, and .junk is an entry the scan reports, so the Maildir cannot be
    // fully checked.
    fs::create_directories(maildir + "/new");
    fs::create_directories(maildir + "/tmp");
    writeSized(maildir + "/.junk", 3);
    setMtime(maildir + "/new", 1700000000);
    const time_t start = time(nullptr);

    const testsupport::ForkedRun run = testsupport::run_forked(
        [&] { _exit(write_maildirsize(maildir.c_str(), getuid(), getgid(), 100, 0) == 1 && errno == 0 ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(formatText(quota_msg::subfolderStat, "cur")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(formatText(quota_msg::badEntry, ".junk", fs::canonical(maildir).c_str())), std::string::npos)
        << run.err;

    // The usage line is 0 0 because new is empty and cur is missing.
    EXPECT_EQ(readFile(maildir + "/maildirsize"), quotaFile("100S,0C", 0, 0));
    struct stat st;
    ASSERT_EQ(stat((maildir + "/maildirsize").c_str(), &st), 0);
    // The modification time is set to new's time minus 960 seconds, 1700000000 - 960 = 1699999040,
    // while the access time stays current.
    EXPECT_EQ(st.st_mtime, 1700000000 - 960);
    EXPECT_GE(st.st_atime, start - 1);
}

TEST(MaildirsizeWrite, GivesUpAfterFiveAttemptsLeavingTheOldFile)
{
    // Without tmp/ no temporary file can be made: five attempts, 8 s of pauses.
    ScratchDir dir;
    const std::string maildir = dir.file("Maildir");
    fs::create_directories(maildir + "/new");
    fs::create_directories(maildir + "/cur");
    // The existing content is compared afterwards to show that the failed attempts left it
    // untouched.
    writeFile(maildir + "/maildirsize", "1S,0C\n0 0\n");

    const testsupport::ForkedRun run = testsupport::run_forked(
        [&] { _exit(write_maildirsize(maildir.c_str(), getuid(), getgid(), 100, 0) == 0 && errno == EAGAIN ? 0 : 1); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find(quota_msg::attemptsExceeded), std::string::npos) << run.err;
    EXPECT_EQ(readFile(maildir + "/maildirsize"), "1S,0C\n0 0\n");
}

TEST(MaildirsizeWrite, UnusableMaildirFailsSilently)
{
    ScratchDir dir;
    const testsupport::ForkedRun run = testsupport::run_forked(
        [&] { _exit(write_maildirsize(dir.file("absent").c_str(), getuid(), getgid(), 100, 0)); });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
}

// ---- set_mbox_quota on the sandbox's mailbox tree ----

class SetMboxQuota : public ::testing::Test {
protected:
    // The mailbox tree's root. A mailbox lives at <root>/<domain>/<mailname>, with its Maildir
    // below it.
    static constexpr char kRoot[] = "/var/qmail/mailnames";

    void SetUp() override
    {
        // These tests write under the root and need the popuser account, so they are skipped
        // outside the sandbox.
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox's /var/qmail and popuser";
        // popuser's ids are recorded to check file ownership and to chown planted trees.
        const passwd* pw = getpwnam("popuser");
        ASSERT_NE(pw, nullptr);
        popUid_ = pw->pw_uid;
        popGid_ = pw->pw_gid;
    }
    void TearDown() override
    {
        // Removes both domains the tests create, including the converted name used by
        // NamesAreLowerCasedAndTheDomainConvertedToAscii.
        for (const char* domain : {"quota.example", "xn--bcher-kva.example"})
            fs::remove_all(std::string(kRoot) + "/" + domain);
    }

    // The mailbox directory with an empty Maildir; its path.
    static std::string makeMailbox(const std::string& domain, const std::string& mailname)
    {
        // With an empty mailname the path ends in "/", and domain can carry a whole relative path
        // such as "quota.example/anna".
        const std::string mailbox = std::string(kRoot) + "/" + domain + "/" + mailname;
        makeMaildir(mailbox + "/Maildir");
        return mailbox;
    }

    // These stay 0 until SetUp fills them in.
    uid_t popUid_ = 0;
    gid_t popGid_ = 0;
};

TEST_F(SetMboxQuota, WritesTheMappedQuotaOwnedByPopuser)
{
    struct Case {
        long quota;
        const char* header;
    } cases[] = {{0, "1S,0C"}, {-1, "0S,0C"}, {5242880, "5242880S,0C"}};
    for (const Case& c : cases) {
        const std::string mailbox = makeMailbox("quota.example", "john");
        writeSized(mailbox + "/Maildir/new/1.M1.h,S=2048", 5);
        writeSized(mailbox + "/Maildir/cur/2.M2.h:2,S", 10);
        const fs::path before = fs::current_path();

        EXPECT_EQ(set_mbox_quota("quota.example", "john", c.quota), 1) << c.quota;

        const std::string file = mailbox + "/Maildir/maildirsize";
        // 2058 is 2048 from the S= field plus the cur message's own 10 bytes.
        EXPECT_EQ(readFile(file), quotaFile(c.header, 2058, 2)) << c.quota;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, popUid_);
        EXPECT_EQ(st.st_gid, popGid_);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_TRUE(fs::is_empty(mailbox + "/Maildir/tmp"));
        EXPECT_EQ(fs::current_path(), before);
        fs::remove_all(mailbox);
    }
}

TEST_F(SetMboxQuota, AttachmentsComeOffTheQuota)
{
    // The tree's size counts its directories as well as its files.
    auto treeSize = [](const std::string& top) {
        // lstat is used so links are measured, not followed; the tree's own directory entry is
        // counted as well.
        struct stat st;
        lstat(top.c_str(), &st);
        long total = st.st_size;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
            lstat(entry.path().c_str(), &st);
            total += st.st_size;
        }
        return total;
    };
    struct Case {
        long quota;
        size_t files; // bytes in files
        long left;    // quota less the whole tree; -1: over it
        const char* header;
    } cases[] = {
        {1000, 300, 700, nullptr},
        {1000, 1500, -1, "1S,0C"},
        {-1, 1500, -1, "0S,0C"},
    };
    for (const Case& c : cases) {
        const std::string mailbox = makeMailbox("quota.example", "john");
        const std::string attachments = mailbox + "/@attachments";
        fs::create_directories(attachments + "/a/b");
        writeSized(attachments + "/one", c.files / 3);
        writeSized(attachments + "/a/b/two", c.files - c.files / 3);
        // overhead is what the tree's directories take on top of its file bytes.
        const long overhead = treeSize(attachments) - static_cast<long>(c.files);
        // For the tree to weigh exactly 1000 - left, the quota grows by what
        // the directories take.
        const long quota = c.left >= 0 ? c.quota + overhead : c.quota;
        // When a quota is left, the header carries it, for example "700S,0C" for a quota of 1000 +
        // overhead less a tree of 300 + overhead. When the tree is larger than the quota, the
        // header becomes "1S,0C", the same as quota 0.
        const std::string header = c.header ? c.header : formatText("%ldS,0C", c.left);
        // The warning is expected only for a real quota that the attachments exceed; -1 maps to
        // "0S,0C" without any warning.
        const bool warned = c.quota >= 0 && c.left < 0;

        const testsupport::ForkedRun run =
            testsupport::run_forked([&] { _exit(set_mbox_quota("quota.example", "john", quota)); });
        // The call returns 1 even when it warns.
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(readFile(mailbox + "/Maildir/maildirsize"), quotaFile(header, 0, 0)) << c.quota;
        const std::string warning = std::string(quota_msg::attachmentsTooBig) + "\n";
        // The warning is expected on both stderr and stdout.
        EXPECT_EQ(run.err, warned ? warning : "");
        EXPECT_EQ(run.out, warned ? warning : "");
        fs::remove_all(mailbox);
    }
}

TEST_F(SetMboxQuota, NamesAreLowerCasedAndTheDomainConvertedToAscii)
{
    struct Case {
        const char* domain;
        const char* mailname;
        const char* mailbox;
    } cases[] = {
        {"Quota.EXAMPLE", "John.Doe", "quota.example/john.doe"},
        {"b\xc3\xbc"
         "cher.example",
         "anna", "xn--bcher-kva.example/anna"},
    };
    for (const Case& c : cases) {
        // The directory is made under its expected lowercased, converted name, so the write only
        // lands if set_mbox_quota maps the given names to it.
        const std::string mailbox = makeMailbox(c.mailbox, "");
        // The second row's domain contains non-ASCII bytes; the expected directory uses the
        // ASCII-compatible form given in the table.
        EXPECT_EQ(set_mbox_quota(c.domain, c.mailname, 100), 1) << c.domain;
        EXPECT_EQ(readFile(mailbox + "/Maildir/maildirsize"), quotaFile("100S,0C", 0, 0)) << c.domain;
    }
}

TEST_F(SetMboxQuota, RefusesNamesThatAreNotOnePathComponent)
{
    // john's real mailbox exists, so the check at the end shows that no refused pair, such as
    // "quota.example/john" with "Maildir", reached it.
    makeMailbox("quota.example", "john");
    struct Case {
        const char* domain;
        const char* mailname;
        std::string what;
    } cases[] = {
        {"quota example", "john", "invalid domain name 'quota example'"},
        {"-quota.example", "john", "invalid domain name '-quota.example'"},
        {"quota.example/john", "Maildir", "invalid domain name 'quota.example/john'"},
        {"", "john", "invalid domain name ''"},
        {"quota.example", "../john", "invalid mail name '../john'"},
        {"quota.example", "john/Maildir", "invalid mail name 'john/Maildir'"},
        {"quota.example", "", "invalid mail name ''"},
        {"quota.example", nullptr, "invalid mail name ''"},
    };
    // Each refusal is expected to throw std::invalid_argument with the quoted name; a null mail
    // name is reported as empty.
    for (const Case& c : cases) {
        try {
            set_mbox_quota(c.domain, c.mailname, 100);
            ADD_FAILURE() << "accepted " << c.what;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.what);
        }
    }
    EXPECT_FALSE(fs::exists(std::string(kRoot) + "/quota.example/john/Maildir/maildirsize"));
}

TEST_F(SetMboxQuota, ReportsConversionAndMissingMailboxFailures)
{
    // A 70-character label is longer than a DNS label may be, so conversion is expected to fail
    // with "Invalid length".
    const std::string longLabel(70, 'a');
    const std::string missing = std::string(kRoot) + "/quota.example/nobody";
    struct Case {
        std::string domain;
        const char* mailname;
        std::string message;
    } cases[] = {
        {longLabel + ".example", "john",
         formatText(quota_msg::idnFailed, (longLabel + ".example").c_str(), "Invalid length")},
        {"..", "john", formatText(quota_msg::idnFailed, "..", "Invalid length")},
        {"quota.example", "nobody",
         formatText(quota_msg::openMbox, missing.c_str(), strerror(ENOENT)) +
             formatText("\nSystem error %d: %s", ENOENT, strerror(ENOENT))},
    };
    for (const Case& c : cases) {
        const testsupport::ForkedRun run =
            testsupport::run_forked([&] { _exit(set_mbox_quota(c.domain.c_str(), c.mailname, 100)); });
        EXPECT_EQ(run.exit_code, 0);
        // The exit status 0 is the function's return value; stderr must hold exactly the message
        // and a newline.
        EXPECT_EQ(run.err, c.message + "\n");
    }
}

// Runs in a second process of this test program, whose runtime
// configuration is read afresh; the parent test below starts it.
TEST_F(SetMboxQuota, ChildWithConfiguredRoot)
{
    // Only the parent test sets this variable, so an ordinary run skips this test.
    if (getenv("VNT_QUOTA_ROOT_CHILD") == nullptr)
        GTEST_SKIP() << "started by KeepsTheConfiguredRootAsWritten";
    // The names are mixed case; the parent test checks that they are lowercased while the
    // configured root keeps its capitals.
    EXPECT_EQ(set_mbox_quota("Quota.EXAMPLE", "John", 100), 1);
}

TEST_F(SetMboxQuota, KeepsTheConfiguredRootAsWritten)
{
    const std::string root = "/var/qmail/MailNames";
    const std::string mailbox = root + "/quota.example/john";
    makeMaildir(mailbox + "/Maildir");
    const std::string conf = "/etc/vnt/vnt.conf";
    const bool hadConf = fs::exists(conf);
    const std::string oldConf = hadConf ? readFile(conf) : "";
    // Points the mailbox root at a directory with capitals; the previous configuration is restored
    // once the child has run.
    writeFile(conf, "VANTOR_MAILNAMES_D " + root + "\n");
    setenv("VNT_QUOTA_ROOT_CHILD", "1", 1);
    // /proc/self/exe names this test program, and the filter runs only the child test, which
    // inherits the environment variable set above.
    const testsupport::RunResult child = testsupport::run(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SetMboxQuota.ChildWithConfiguredRoot"});
    // The variable and the configuration are restored before any check, so a failure does not
    // leave them changed for later tests.
    unsetenv("VNT_QUOTA_ROOT_CHILD");
    if (hadConf)
        writeFile(conf, oldConf);
    else
        fs::remove(conf);

    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The file appears under the root with capitals, so the root was used as written.
    EXPECT_EQ(readFile(mailbox + "/Maildir/maildirsize"), quotaFile("100S,0C", 0, 0));
    fs::remove_all(root);
}

// Everything below a path, with each entry's size and mtime: what a write or
// a touch through a link would change.
std::vector<std::string> treeState(const std::string& top)
{
    std::vector<std::string> state;
    // The iterator does not follow directory links below the top, and lstat records links
    // themselves. Path, size, mtime and owner together show a write, a touch or a chown.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        state.push_back(formatText("%s %ld %ld %u", entry.path().c_str(), static_cast<long>(st.st_size),
                                   static_cast<long>(st.st_mtime), static_cast<unsigned>(st.st_uid)));
    }
    // Sorted so that the order in which the directory is read does not matter when two states are
    // compared.
    std::sort(state.begin(), state.end());
    return state;
}

TEST_F(SetMboxQuota, LinksPopuserPlantsLeadRootNowhereElse)
{
    // Outside the mailbox tree but on its file system, laid out like a
    // mailbox with a message and some attachments, so that a write, a count
    // or a rename through a link would show.
    const std::string outside = "/var/qmail/elsewhere";
    const std::string mailbox = std::string(kRoot) + "/quota.example/john";
    // Replaces whatever is at link, including a directory, with a symlink to target.
    const auto linkTo = [](const std::string& target, const std::string& link) {
        fs::remove_all(link);
        fs::create_symlink(target, link);
    };
    // Each case plants one link; result is the expected exit status, and err is the exact expected
    // stderr.
    const struct {
        const char* name;
        std::function<void()> plant;
        int result;
        const char* header; // of the mailbox's own maildirsize; null: none written
        std::string err = "";
    } cases[] = {
        // Popuser can plant a domain folder only in a root it may write to
        // (one made popuser's by hand; packaging makes it root's).
        {"domain folder",
         [&] {
             // Makes the root writable by popuser, which planting a domain link needs; the end of
             // the test hands the root back to uid 0.
             ASSERT_EQ(lchown(kRoot, popUid_, popGid_), 0);
             linkTo(outside + "/domain", std::string(kRoot) + "/quota.example");
         },
         0, nullptr,
         formatText(quota_msg::openMbox, mailbox.c_str(), strerror(ELOOP)) +
             formatText("\nSystem error %d: %s\n", ELOOP, strerror(ELOOP))},
        {"mailbox folder", [&] { linkTo(outside + "/domain/john", mailbox); }, 0, nullptr,
         formatText(quota_msg::openMbox, mailbox.c_str(), strerror(ELOOP)) +
             formatText("\nSystem error %d: %s\n", ELOOP, strerror(ELOOP))},
        {"Maildir", [&] { linkTo(outside + "/domain/john/Maildir", mailbox + "/Maildir"); }, 0, nullptr},
        // Not counted: the usage line stays empty, the quota whole.
        {"new", [&] { linkTo(outside + "/domain/john/Maildir/new", mailbox + "/Maildir/new"); }, 1, "1000S,0C"},
        {"@attachments", [&] { linkTo(outside + "/domain/john/@attachments", mailbox + "/@attachments"); }, 1,
         "1000S,0C"},
        // Replaced by the new file, not written through.
        {"maildirsize", [&] { linkTo(outside + "/victim", mailbox + "/Maildir/maildirsize"); }, 1, "1000S,0C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the outside tree and the domain from scratch, so a case cannot see a
        // link planted by the previous one.
        fs::remove_all(outside);
        fs::remove_all(std::string(kRoot) + "/quota.example");
        // A 5000-byte message and 600 bytes of attachments outside: counting either through a link
        // would change the usage line or the header.
        makeMaildir(outside + "/domain/john/Maildir");
        writeSized(outside + "/domain/john/Maildir/new/1.M1.h", 5000);
        fs::create_directories(outside + "/domain/john/@attachments");
        writeSized(outside + "/domain/john/@attachments/big", 600);
        // Writing through the maildirsize link would change this file's size or time.
        writeFile(outside + "/victim", "secret\n");
        makeMailbox("quota.example", "john");
        c.plant();
        // As the storage manager leaves it: popuser's from the domain down,
        // so that popuser is who could have planted the link.
        const std::string domainDir = std::string(kRoot) + "/quota.example";
        // lchown changes a planted link itself rather than its target.
        lchown(domainDir.c_str(), popUid_, popGid_);
        // The walk is skipped when the domain is itself a link, so outside is not chowned through
        // it.
        if (fs::is_directory(fs::symlink_status(domainDir))) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(domainDir))
                lchown(entry.path().c_str(), popUid_, popGid_);
        }
        const std::vector<std::string> before = treeState(outside);

        const testsupport::ForkedRun run =
            testsupport::run_forked([&] { _exit(set_mbox_quota("quota.example", "john", 1000)); });
        EXPECT_EQ(run.exit_code, c.result) << run.err;
        EXPECT_EQ(run.err, c.err);
        // Nothing outside may change in size, mtime or owner.
        EXPECT_EQ(treeState(outside), before);
        const std::string file = mailbox + "/Maildir/maildirsize";
        if (c.header) {
            EXPECT_EQ(readFile(file), quotaFile(c.header, 0, 0));
            // The mailbox's maildirsize must be a regular file, which shows that a planted link
            // was replaced rather than written through.
            EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
        }
    }
    // Gives the root back to uid 0, keeping popuser's group.
    EXPECT_EQ(lchown(kRoot, 0, popGid_), 0);
    fs::remove_all(outside);
}

TEST_F(SetMboxQuota, MissingPopuserWritesNothing)
{
    const std::string mailbox = makeMailbox("quota.example", "john");
    ScratchDir scratch;
    std::istringstream lines(readFile("/etc/passwd"));
    std::string passwd;
    // Keeps every line except those starting with "popuser:"; rfind from position 0 tests only for
    // that prefix.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("popuser:", 0) != 0)
            passwd += line + "\n";
    writeFile(scratch.file("passwd"), passwd);

    // The child hides popuser behind a mount of its own namespace.
    const testsupport::ForkedRun run = testsupport::run_forked([&] {
        // The child gets its own mount namespace, makes its mounts private so the bind mount stays
        // inside it, and mounts the filtered file over /etc/passwd. Exit status 2 marks a setup
        // failure, apart from the function's 0 or 1.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(scratch.file("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            _exit(2);
        _exit(set_mbox_quota("quota.example", "john", 100));
    });
    // Without popuser, the call is expected to return 0, name popuser in its error, and leave
    // neither a maildirsize nor a temporary file.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("popuser"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(mailbox + "/Maildir/maildirsize"));
    EXPECT_TRUE(fs::is_empty(mailbox + "/Maildir/tmp"));
}

} // namespace
