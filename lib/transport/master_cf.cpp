// master.cf and master.cf.disabled: read whole into memory and recognised by
// the grammar, changed as models, and written back with one write into a
// temporary file that is fsynced and renamed over the target. The lock files
// taken by the first load stay held, so a read, the changes and the write
// form one step that no other configuring program can come between.
#include "transport/master_cf.h"

#include "mail/fs_error.h"
#include "postfix-server/postfix-control/main_cf.h"
#include "process/fd_holder.h"
#include "runtime/stream_io.h"
#include "transport/master_cf_parser.h"
#include "transport/tmp_file.h"

#include <boost/format.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace vantor::mail::postfix {

namespace {

// Postfix reads any word as a name ("[::1]:10025", "Relay"), but this
// system only writes the names of the services it makes, and those stay
// within lower-case letters, digits and "-.:_". Services read from the file
// are written back with their own text.
bool isNameChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

// A word may hold blanks ("-o name=value") but no line break and nothing
// outside printable ASCII; and no '#': Postfix reads it as part of the word,
// but anyone reading the file takes it for the start of a comment.
bool isWordChar(unsigned char c)
{
    return c >= 0x20 && c <= 0x7e && c != '#';
}

char flagText(boost::logic::tribool flag)
{
    if (flag)
        return 'y';
    if (!flag)
        return 'n';
    return '-';
}

[[noreturn]] void refuse(const char* format, const std::string& name)
{
    throw std::invalid_argument((boost::format(format) % name).str());
}

bool isLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link in either file's place is refused, not followed: the folder of the
// disabled file is the mail system's, and a link planted there would have
// the file it names read as root and quoted into a syntax error.
[[noreturn]] void refuseLink(const std::string& path)
{
    throw PostfixConfigurationError(msg::unableToOpen + path + msg::linkNotFollowed);
}

std::string readWhole(const std::string& path)
{
    // Non-blocking, so that a fifo in the file's place fails the size test
    // instead of waiting for a writer.
    process::FdHolder fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd.isOpen() && errno == ELOOP && isLink(path))
        refuseLink(path);
    struct stat st;
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        throw PostfixConfigurationError(msg::unableToOpen + path);
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    if (read_all(fd.get(), text) != 0)
        throw PostfixConfigurationError(msg::unableToOpen + path);
    return text;
}

// Every line up to the last one that is not empty, each with its line feed;
// all of them when every line is empty.
std::string fileText(const MasterCfModel::Lines& lines)
{
    auto end = lines.end();
    const auto lastText =
        std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) { return !line.empty(); });
    if (lastText != lines.rend())
        end = lastText.base();
    std::size_t size = 0;
    for (auto line = lines.begin(); line != end; ++line)
        size += line->size() + 1;
    std::string text;
    text.reserve(size);
    for (auto line = lines.begin(); line != end; ++line)
        text.append(*line).push_back('\n');
    return text;
}

// Makes the rename itself survive a crash. The new file is in place already,
// so a failure here changes nothing the caller could act on.
void syncFolder(const std::string& target)
{
    const std::string folder = std::filesystem::path(target).parent_path().string();
    process::FdHolder fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isOpen())
        ::fsync(fd.get());
}

} // namespace

std::string masterCfLine(const MasterCfModule& module)
{
    if (module.name.empty() || !std::all_of(module.name.begin(), module.name.end(), isNameChar))
        refuse(msg::invalidServiceName, module.name);
    const char* type = moduleTypeKeyword(module.type);
    if (type == nullptr || module.wakeup < -1 || module.maxproc < -1)
        refuse(msg::invalidServiceFields, module.name);
    if (module.command.empty())
        refuse(msg::invalidServiceCommand, module.name);
    for (const std::string& word : module.command)
        if (word.empty() || !std::all_of(word.begin(), word.end(), isWordChar))
            refuse(msg::invalidServiceCommand, module.name);

    std::string line = module.name;
    line.append(1, ' ').append(type);
    for (boost::logic::tribool flag : {module.priv, module.unpriv, module.chroot})
        line.append(1, ' ').append(1, flagText(flag));
    line.append(1, ' ');
    if (module.wakeup == -1)
        line.append(1, '-');
    else
        line.append(std::to_string(module.wakeup)).append(module.wakeupFlag ? "?" : "");
    line.append(1, ' ').append(module.maxproc == -1 ? std::string("-") : std::to_string(module.maxproc));
    for (const std::string& word : module.command)
        line.append(1, ' ').append(word);
    return line;
}

std::string masterCfText(const MasterCfModel& model)
{
    return fileText(model.lines());
}

MasterCf& MasterCf::instance()
{
    static MasterCf object;
    return object;
}

MasterCf::MasterCf()
{
    mainCfPath();
    // The answer mainCfPath was computed from, when it came from the plain
    // query: no second postconf run.
    const std::string directory = configDirectory();
    if (directory.empty())
        throw PostfixConfigurationError(msg::noConfigDirectory);
    path = directory + "/master.cf";
}

void MasterCf::requireLoaded() const
{
    if (!enabled)
        throw std::logic_error(msg::notLoaded);
}

void MasterCf::takeLocks()
{
    if (!enabledLock)
        enabledLock = std::make_unique<FileLock>(path, 0, 0);
    if (!disabledLock)
        disabledLock = std::make_unique<FileLock>(masterCfDisabledPath, 0, 0);
}

void MasterCf::load(bool force)
{
    if (!force && enabled)
        return;
    takeLocks();
    auto model = std::make_unique<MasterCfModel>();
    parseFile(path, *model);
    enabled = std::move(model);
    namespace fs = std::filesystem;
    // Of the link itself: a link is refused below, not taken for its target.
    const fs::file_status disabledStatus = fs::symlink_status(masterCfDisabledPath);
    if (fs::is_symlink(disabledStatus))
        refuseLink(masterCfDisabledPath);
    if (fs::exists(disabledStatus) && fs::file_size(masterCfDisabledPath) != 0) {
        auto disabledModel = std::make_unique<MasterCfModel>();
        parseFile(masterCfDisabledPath, *disabledModel);
        disabled = std::move(disabledModel);
    }
    enabledDirty = false;
    disabledDirty = false;
}

void MasterCf::save(bool force)
{
    requireLoaded();
    if (force || enabledDirty) {
        writeFile(path, *enabled);
        enabledDirty = false;
    }
    if (disabled && (force || disabledDirty)) {
        writeFile(masterCfDisabledPath, *disabled);
        disabledDirty = false;
    }
}

void MasterCf::release()
{
    enabled.reset();
    disabled.reset();
    enabledDirty = false;
    disabledDirty = false;
    // In the reverse order of taking them.
    disabledLock.reset();
    enabledLock.reset();
}

void MasterCf::add(const MasterCfModule& module, bool toEnabled)
{
    requireLoaded();
    const std::string line = masterCfLine(module);
    if (toEnabled) {
        enabled->insert(module, line);
        enabledDirty = true;
        if (disabled && disabled->remove(module.name, module.type))
            disabledDirty = true;
    } else {
        if (!disabled)
            disabled = std::make_unique<MasterCfModel>();
        disabled->insert(module, line);
        disabledDirty = true;
        if (enabled->remove(module.name, module.type))
            enabledDirty = true;
    }
}

void MasterCf::remove(const std::string& name, ModuleType type)
{
    requireLoaded();
    if (enabled->remove(name, type))
        enabledDirty = true;
    if (disabled && disabled->remove(name, type))
        disabledDirty = true;
}

std::vector<MasterCfModule> MasterCf::list() const
{
    requireLoaded();
    return enabled->list();
}

const std::map<MasterCfKey, MasterCfModule>& MasterCf::services() const
{
    requireLoaded();
    return enabled->services();
}

bool MasterCf::exists(const std::string& name, ModuleType type, MasterCfSection section) const
{
    requireLoaded();
    const bool inDisabled = disabled && disabled->has(name, type);
    switch (section) {
    case MasterCfSection::Disabled:
        return inDisabled;
    case MasterCfSection::Enabled:
        return enabled->has(name, type);
    default:
        return enabled->has(name, type) || inDisabled;
    }
}

std::pair<const MasterCfModule*, const std::string*> MasterCf::get(const std::string& name, ModuleType type,
                                                                   MasterCfSection section) const
{
    requireLoaded();
    const auto fromDisabled = [&] {
        if (!disabled)
            throw std::out_of_range(msg::noSuchModule + name);
        return disabled->get(name, type);
    };
    switch (section) {
    case MasterCfSection::Disabled:
        return fromDisabled();
    case MasterCfSection::Enabled:
        return enabled->get(name, type);
    default:
        return enabled->has(name, type) ? enabled->get(name, type) : fromDisabled();
    }
}

bool MasterCf::enable(const std::string& name, ModuleType type)
{
    requireLoaded();
    if (enabled->has(name, type))
        return true;
    if (!disabled || !disabled->has(name, type))
        throw std::out_of_range(msg::noSuchModule + name);
    const auto [module, line] = disabled->get(name, type);
    enabled->insert(MasterCfModule(*module), std::string(*line));
    disabled->remove(name, type);
    enabledDirty = true;
    disabledDirty = true;
    return true;
}

bool MasterCf::disable(const std::string& name, ModuleType type)
{
    requireLoaded();
    if (!enabled->has(name, type))
        return false;
    if (!disabled)
        disabled = std::make_unique<MasterCfModel>();
    const auto [module, line] = enabled->get(name, type);
    disabled->insert(MasterCfModule(*module), std::string(*line));
    enabled->remove(name, type);
    enabledDirty = true;
    disabledDirty = true;
    return true;
}

void MasterCf::parseFile(const std::string& path, MasterCfModel& target)
{
    const std::string text = readWhole(path);
    const std::size_t stop = recognizeMasterCf(text, target);
    if (stop == text.size())
        return;
    const std::size_t lineEnd = text.find('\n', stop);
    const std::string near = text.substr(stop, lineEnd == std::string::npos ? std::string::npos : lineEnd - stop);
    throw PostfixConfigurationError(msg::unableToParse + path + msg::syntaxErrorAt + std::to_string(stop) + " near '" +
                                    near + "'");
}

void MasterCf::writeFile(const std::string& target, const MasterCfModel& model)
{
    const std::string text = fileText(model.lines());
    TmpFile file(target, true);
    // One write: the stream hands a text longer than its buffer straight on.
    // The stream's own exception would say neither the file nor the cause
    // (a full disk reads "basic_ios::clear: iostream error"), so its state
    // is tested while errno still holds the failed write's cause.
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    if (!file) {
        const int err = errno;
        throw FSError(msg::writeFailed, file.tempPath, target, err);
    }
    // Whatever the umask and whoever owned the file before: Postfix and
    // every user read master.cf.
    if (::fchmod(file.fd(), 0644) != 0)
        throw FSError("chmod", file.tempPath, errno);
    // The content must be on disk before the rename makes it the file;
    // otherwise a crash could leave an empty master.cf behind.
    if (::fsync(file.fd()) != 0)
        throw FSError("fsync", file.tempPath, errno);
    if (!file.close())
        throw FSError("close", file.tempPath, errno);
    if (::rename(file.tempPath.c_str(), target.c_str()) != 0) {
        const int err = errno;
        throw FSError(msg::renameFailed, file.tempPath, target, err);
    }
    file.autoclean = false;
    syncFolder(target);
}

} // namespace vantor::mail::postfix
