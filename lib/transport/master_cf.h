// The process's one master.cf configuration: master.cf in Postfix's
// configuration directory and the file of services taken out of use,
// master.cf.disabled, each read once into a MasterCfModel, changed in memory
// and written back whole. The first load takes the lock files of both paths
// and holds them until release or exit, so no other configuring program
// changes either file between our read and our write. A file is replaced by
// a temporary file beside it, fsynced, given mode 0644 and renamed over it.
//
// Neither file is read through a symbolic link.
//
// Failures: PostfixConfigurationError for a file that cannot be read or
// parsed or is a link, std::logic_error for a change before the first load,
// std::out_of_range for a service that is not there, std::invalid_argument
// for a service that could not be written as one line Postfix reads back,
// vantor::mail::FSError and SystemError for the writing.
#pragma once

#include "runtime/lock_file.h"
#include "transport/master_cf_model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantor::mail::postfix {

inline constexpr char masterCfDisabledPath[] = "/var/spool/postfix/vantor/master.cf.disabled";

namespace msg {
inline constexpr char notLoaded[] = "modules configuration isn't loaded yet";
inline constexpr char unableToOpen[] = "unable to open ";
// After unableToOpen and the path: either file is read without following a link.
inline constexpr char linkNotFollowed[] = ": a symbolic link, not followed";
// "unable to parse <path>: syntax error at position <offset> near '<rest of the line>'"
inline constexpr char unableToParse[] = "unable to parse ";
inline constexpr char syntaxErrorAt[] = ": syntax error at position ";
// boost::format texts; the argument is the service name.
inline constexpr char invalidServiceName[] = "invalid master.cf service name '%1%'";
inline constexpr char invalidServiceFields[] = "invalid master.cf fields for service '%1%'";
inline constexpr char invalidServiceCommand[] = "invalid master.cf command for service '%1%'";
// FSError messages of the writer: "<message> for <target> (<temporary file>)".
inline constexpr char writeFailed[] = "write";
inline constexpr char renameFailed[] = "rename";
} // namespace msg

// Which model an inquiry looks at; any other value acts as Any (the enabled
// model first, then the disabled one).
enum class MasterCfSection { Disabled = 0, Enabled = 1, Any = 2 };

// The one line a service is written as: its fields joined by single blanks.
// Refuses a name outside the grammar's name characters, a type, wakeup or
// process limit that has no column form, and a command that is empty or has
// an empty word or a word with a byte outside 0x20-0x7E or a '#', so that
// nothing a caller passes can start another line or entry.
std::string masterCfLine(const MasterCfModule& module);

// The text a model is written as: every line up to the last one that is not
// empty, each with its line feed; all of them when every line is empty.
std::string masterCfText(const MasterCfModel& model);

class MasterCf {
public:
    // Constructed by the first call; a failed construction is tried again by
    // the next one.
    static MasterCf& instance();

    MasterCf(const MasterCf&) = delete;
    MasterCf& operator=(const MasterCf&) = delete;

    // Reads both files unless they were read already and force is false. A
    // missing or empty disabled file is not read.
    void load(bool force);
    // Writes each model that changed (every model with force).
    void save(bool force);
    // Drops both locks and both models, changes not saved included, once the
    // files are written: a reload of Postfix that follows may take long, and
    // other configuring programs need not wait for it. A later load reads
    // the files again under fresh locks.
    void release();

    // Puts the service into the enabled or the disabled model and takes it
    // out of the other one. A service already there keeps its place; a new
    // one goes after the last line that is not empty.
    void add(const MasterCfModule& module, bool enabled);
    // From both models; a service found nowhere is not an error.
    void remove(const std::string& name, ModuleType type);
    // The enabled services in key order.
    std::vector<MasterCfModule> list() const;
    // The same without copies, valid until the enabled model changes.
    const std::map<MasterCfKey, MasterCfModule>& services() const;

    bool exists(const std::string& name, ModuleType type, MasterCfSection section) const;
    std::pair<const MasterCfModule*, const std::string*> get(const std::string& name, ModuleType type,
                                                             MasterCfSection section) const;
    // Moves a service, with its line unchanged, into the enabled model (true
    // when it is there already) or into the disabled model (false when it
    // is not enabled).
    bool enable(const std::string& name, ModuleType type);
    bool disable(const std::string& name, ModuleType type);

private:
    MasterCf();

    void requireLoaded() const;
    void takeLocks();
    static void parseFile(const std::string& path, MasterCfModel& target);
    // The caller holds the target's lock.
    static void writeFile(const std::string& target, const MasterCfModel& model);

    std::unique_ptr<MasterCfModel> enabled;
    std::unique_ptr<MasterCfModel> disabled;
    bool enabledDirty = false;
    bool disabledDirty = false;
    std::string path;
    // Held from the first load until release or the end of the process:
    // master.cf's first, then the disabled file's, always in this order.
    std::unique_ptr<FileLock> enabledLock;
    std::unique_ptr<FileLock> disabledLock;
};

} // namespace vantor::mail::postfix
