// One file of the master.cf format held in memory: every line in file order
// (comments, blank lines and the exact text of every service entry as read)
// and, per service, its fields and the line that holds it. Lookups of a
// service that is not there throw std::out_of_range.
#pragma once

#include <boost/logic/tribool.hpp>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantor::mail::postfix {

namespace msg {
inline constexpr char noSuchModule[] = "no such module ";
} // namespace msg

// The service type; the numbers order services of the same name.
enum class ModuleType { Inet = 0, Unix = 1, UnixDgram = 2, Fifo = 3, Pass = 4 };

// The keyword of the type in the file ("inet", "unix", ...); null for a
// value outside the enumeration.
const char* moduleTypeKeyword(ModuleType type);

// One service entry. A "-" in a column keeps the default, so a chroot column
// of "-" reads as true.
class MasterCfModule {
public:
    std::string name;
    ModuleType type = ModuleType::Inet;
    boost::logic::tribool priv = boost::logic::indeterminate;
    boost::logic::tribool unpriv = boost::logic::indeterminate;
    boost::logic::tribool chroot = true;
    int wakeup = -1;         // -1: "-"
    bool wakeupFlag = false; // the "?" after a wakeup time
    int maxproc = -1;        // -1: "-"
    // One word per element; a word may hold blanks ("-o name=value").
    std::list<std::string> command;
};

// Services are identified by name and type, ordered by name (byte-wise) and
// then by the type's number.
using MasterCfKey = std::pair<std::string, ModuleType>;

// Invariant: every service has exactly one line, and comment and blank lines
// have no key.
class MasterCfModel {
public:
    using Lines = std::list<std::string>;

    MasterCfModel() = default;
    // The positions point into the own lines: a copy would point into another's.
    MasterCfModel(const MasterCfModel&) = delete;
    MasterCfModel& operator=(const MasterCfModel&) = delete;

    bool has(const std::string& name, ModuleType type) const;
    // The module and its line text.
    std::pair<const MasterCfModule*, const std::string*> get(const std::string& name, ModuleType type) const;
    // A service already there takes the new text in its place; a new one
    // becomes the last line. This is how a file is read.
    void put(const MasterCfModule& module, const std::string& line);
    // As put, but a new service goes right after the last line that is not
    // empty, before the empty lines a file ends with: writing the model drops
    // those, so adding never leaves a blank line behind.
    void insert(const MasterCfModule& module, const std::string& line);
    bool remove(const std::string& name, ModuleType type);
    // A line without a key: a comment or blank line.
    void appendRaw(const std::string& text);
    // Copies of every service in key order.
    std::vector<MasterCfModule> list() const;
    // Every service in key order, without copies; valid until the model
    // changes, so a walk that removes services walks list() instead.
    const std::map<MasterCfKey, MasterCfModule>& services() const { return modules_; }

    const Lines& lines() const { return lines_; }

private:
    void place(const MasterCfModule& module, const std::string& line, Lines::iterator before);

    Lines lines_;
    std::map<MasterCfKey, MasterCfModule> modules_;
    std::map<MasterCfKey, Lines::iterator> positions_;
};

} // namespace vantor::mail::postfix
