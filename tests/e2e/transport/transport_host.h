// The host as transport-sync and ortix-transport leave it, read back the way
// Postfix reads it: master.cf's transport lines (each also a service that
// postconf -M lists), the records of sdd_transport_maps (postmap -s), the
// bind addresses main.cf sets (postconf -n) and the service script's calls.
// The fixture puts main.cf and master.cf back after every test and lets the
// service script's restart fail at once, so no run waits for a Postfix that
// is not there.
#pragma once

#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/postmap_records.h"
#include "support/run.h"
#include "transport/sender_transport.h"

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace transporttest {

inline constexpr char transportSync[] = "/opt/vnt/admin/sbin/transport-sync";
inline constexpr char ortixTransport[] = "/opt/vnt/admin/sbin/ortix-transport";
inline constexpr char masterCf[] = "/etc/postfix/master.cf";
inline constexpr char mainCf[] = "/etc/postfix/main.cf";
inline constexpr char mapTable[] = "hash:/var/spool/postfix/vantor/sdd_transport_maps";
inline constexpr char mapFile[] = "/var/spool/postfix/vantor/sdd_transport_maps";
inline constexpr char disabledCf[] = "/var/spool/postfix/vantor/master.cf.disabled";

using testsupport::lines;

// The refusal of an IPv6 address that both programs print.
inline std::string ipv6Refused(const std::string& address)
{
    return (boost::format(vantor::mail::postfix::msg::invalidIpv6Address) % address).str();
}

// master.cf's lines of services named "vantor-...", in file order; Postfix
// must list as many.
inline std::vector<std::string> transportLines()
{
    testsupport::ageFile();
    return testsupport::masterCfServices("vantor-");
}

// "key value" for every record, sorted; none when the map was never built.
inline std::vector<std::string> mapRecords()
{
    testsupport::ageFile();
    return testsupport::postmapRecordLines(mapTable);
}

// The value main.cf sets explicitly, "" when it sets none.
inline std::string mainCfValue(const std::string& name)
{
    testsupport::ageFile();
    return testsupport::mainCfValue(name);
}

inline void setMainCf(const std::string& name, const std::string& value)
{
    testsupport::ageFile();
    const testsupport::RunResult result = testsupport::run({"/usr/sbin/postconf", "-e", name + "=" + value});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    testsupport::ageFile();
}

inline void putRecord(const std::string& key, const std::string& value)
{
    testsupport::ageFile();
    const testsupport::RunResult result =
        testsupport::run({"/usr/sbin/postmap", "-i", mapTable}, key + " " + value + "\n");
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The calls of the service script, each "action" (its second argument).
inline std::vector<std::string> scriptCalls()
{
    std::vector<std::string> actions;
    for (const std::vector<std::string>& call : testsupport::standinCalls())
        if (!call.empty() && call[0] == "vantorrc")
            actions.push_back(call.size() == 3 && call[1] == "postfix" ? call[2] : "(other)");
    return actions;
}

// Everything a run could change, to compare before and after a refusal:
// the files' texts, and when postmap last wrote the map's index.
struct HostState {
    std::string masterCf;
    std::string mainCf;
    std::string mapSource;
    long long indexWritten;
    bool operator==(const HostState&) const = default;
};

inline HostState hostState()
{
    struct stat index {};
    ::stat((std::string(mapFile) + ".db").c_str(), &index);
    return {testsupport::readFile(masterCf), testsupport::readFile(mainCf), testsupport::readFile(mapFile),
            index.st_mtim.tv_sec * 1000000000LL + index.st_mtim.tv_nsec};
}

inline std::ostream& operator<<(std::ostream& out, const HostState& state)
{
    return out << "master.cf:\n"
               << state.masterCf << "map:\n"
               << state.mapSource << "index written at " << state.indexWritten;
}

// Counts the renames onto master.cf (each write of the file is one) while it lives.
class MasterCfWrites {
public:
    MasterCfWrites() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The moves away from the temporary files too: two moves onto
        // master.cf in a row, not read in between, would be one event.
        EXPECT_GE(inotify_add_watch(fd_, "/etc/postfix", IN_MOVED_TO | IN_MOVED_FROM), 0);
    }
    ~MasterCfWrites() { ::close(fd_); }
    MasterCfWrites(const MasterCfWrites&) = delete;
    MasterCfWrites& operator=(const MasterCfWrites&) = delete;

    int count()
    {
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::strcmp(event->name, "master.cf") == 0)
                    ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

class TransportHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        savedMaster_ = testsupport::readFile(masterCf);
        savedMain_ = testsupport::readFile(mainCf);
        ASSERT_FALSE(savedMaster_.empty());
        for (const std::string& file : {std::string(mapFile), std::string(mapFile) + ".db", std::string(disabledCf)})
            std::filesystem::remove(file);
        testsupport::writeFile(testsupport::sandboxFile("calls.log"), "");
        testsupport::writeFile(testsupport::sandboxFile("standins.ctl"), "");
        testsupport::failStandin("vantorrc", 1, "restart");
    }
    void TearDown() override
    {
        if (!testsupport::inSandbox())
            return;
        testsupport::restoreFile(masterCf, savedMaster_);
        testsupport::restoreFile(mainCf, savedMain_);
        testsupport::ageFile();
    }

    std::string savedMaster_;
    std::string savedMain_;
};

} // namespace transporttest
