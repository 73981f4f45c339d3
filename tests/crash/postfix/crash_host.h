// The kill-and-rerun loop over the Postfix files a program changes: the host
// is set back to its old state before every cut, the program is killed at
// one system call of its whole process tree (postmap and postconf included),
// and what the kill left is compared, part by part, with the old and the new
// state as Postfix reads them; a rerun must then finish the job.
#pragma once

#include "crash/syscall_stepper.h"
#include "support/postfix_files.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace crashtest {

inline constexpr char absent[] = "<absent>";

// The folder of the maps this system writes.
inline const std::string kSpool = "/var/spool/postfix/vantor";

// A command with its standard input and no added environment.
inline crash::Command program(std::vector<std::string> argv, std::string input = {})
{
    return {std::move(argv), std::move(input), {}};
}

inline std::string fileText(const std::string& path)
{
    if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
        return absent;
    return testsupport::readFile(path);
}

// Sorted lines of a tool's output; the failure report in place of them when
// the tool failed or complained, so that it can match neither state.
inline std::string toolLines(const std::vector<std::string>& argv)
{
    testsupport::ageFile();
    const testsupport::RunResult result = testsupport::run(argv);
    if (result.exitCode != 0 || !result.err.empty())
        return "<unreadable: " + std::to_string(result.exitCode) + " " + result.err + ">";
    std::vector<std::string> lines = testsupport::lines(result.out);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Every record of a hash table as postmap reads it back.
inline std::string mapRecords(const std::string& path)
{
    if (!std::filesystem::exists(path + ".db"))
        return absent;
    return toolLines({"/usr/sbin/postmap", "-s", "hash:" + path});
}

// What main.cf sets, as postconf reads it.
inline std::string mainCfSettings()
{
    return toolLines({"/usr/sbin/postconf", "-n"});
}

// One thing a run changes. Whole: it is written in one step, so a cut leaves
// exactly the old or the new one. Otherwise a run changes it in several
// steps, each complete: every line a cut leaves is one of the old or the new
// state (a torn file would show a line of neither, or fail to read).
struct Part {
    std::string name;
    std::function<std::string()> read;
    bool whole = true;
};

using State = std::vector<std::string>;

inline State observe(const std::vector<Part>& parts)
{
    State state;
    for (const Part& part : parts)
        state.push_back(part.read());
    return state;
}

inline std::set<std::string> lineSet(const std::string& text)
{
    const std::vector<std::string> lines = testsupport::lines(text);
    return {lines.begin(), lines.end()};
}

inline void expectBetween(const std::vector<Part>& parts, const State& before, const State& after, const State& cut,
                          long at)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].name + ", killed at file change " + std::to_string(at));
        if (cut[i] == before[i] || cut[i] == after[i])
            continue;
        ASSERT_FALSE(parts[i].whole) << "neither the old nor the new state:\n" << cut[i];
        ASSERT_FALSE(cut[i].starts_with("<")) << cut[i];
        const std::set<std::string> known = lineSet(before[i] + after[i]);
        for (const std::string& line : lineSet(cut[i]))
            EXPECT_TRUE(known.contains(line)) << "a line of neither state: " << line << "\nin:\n" << cut[i];
    }
}

// The names in a folder, to find what a killed run left behind.
inline std::set<std::string> folderNames(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Files saved byte for byte and put back; a file that was not there is
// removed, and so is anything new in the saved folders (what a killed run
// left behind), so every cut starts from the same host.
class SavedFiles {
public:
    SavedFiles(std::vector<std::string> folders, std::vector<std::string> files) : folders_(std::move(folders))
    {
        for (const std::string& folder : folders_)
            names_.push_back(folderNames(folder));
        for (const std::string& file : files)
            files_.emplace_back(file, fileText(file));
    }

    void restore() const
    {
        for (std::size_t i = 0; i < folders_.size(); ++i)
            for (const std::string& name : folderNames(folders_[i]))
                if (!names_[i].contains(name))
                    std::filesystem::remove_all(folders_[i] + "/" + name);
        for (const auto& [path, text] : files_) {
            std::filesystem::remove(path);
            if (text != absent)
                testsupport::writeFile(path, text);
        }
        testsupport::ageFile();
    }

private:
    std::vector<std::string> folders_;
    std::vector<std::set<std::string>> names_;
    std::vector<std::pair<std::string, std::string>> files_;
};

// The loop itself, killing the program on entry of its calls that change
// files (about `count` of them, spread over all). setUp puts the old state in
// place; it runs before the first run and before every cut. Each cut must leave every part between
// the old and the new state, and a rerun must exit 0 and reach the new
// state. Returns the names killed runs left in the watched folders.
inline std::set<std::string> killEverywhere(const crash::Command& command, const std::vector<Part>& parts,
                                            const std::function<void()>& setUp, long count,
                                            const std::vector<std::string>& watched = {})
{
    setUp();
    std::vector<std::set<std::string>> names;
    for (const std::string& folder : watched)
        names.push_back(folderNames(folder));
    const State before = observe(parts);
    setUp();
    const crash::Outcome whole = crash::run(command, crash::Scope::Tree);
    EXPECT_EQ(whole.status, 0) << whole.output;
    const State after = observe(parts);
    EXPECT_NE(after, before) << "the run changes nothing";
    std::set<std::string> left;
    for (long at : crash::killPoints(static_cast<long>(whole.changes.size()), count)) {
        setUp();
        crash::runKilledAtChange(command, at);
        const State now = observe(parts);
        expectBetween(parts, before, after, now, at);
        for (std::size_t i = 0; i < watched.size(); ++i)
            for (const std::string& name : folderNames(watched[i]))
                if (!names[i].contains(name))
                    left.insert(watched[i] + "/" + name);
        std::string listing;
        for (const std::string& folder : watched)
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                if (entry.is_regular_file())
                    listing += entry.path().string() + " " + std::to_string(entry.file_size()) + "\n";
        testsupport::ageFile();
        const testsupport::RunResult again = testsupport::run(command.argv, command.input);
        EXPECT_EQ(again.exitCode, 0) << "rerun after a kill at file change " << at << ": " << again.err
                                     << "files the kill left:\n"
                                     << listing;
        EXPECT_EQ(observe(parts), after) << "rerun after a kill at file change " << at;
        if (::testing::Test::HasFatalFailure())
            break;
    }
    return left;
}

} // namespace crashtest
