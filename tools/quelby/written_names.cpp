// The file of names written by an unfinished run: read without following a
// link, replaced through a synced temporary file and rename.
#include "written_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>

#include "quelby_messages.h"
#include "runtime/exceptions.h"
#include "runtime/lock_file.h"
#include "runtime/name_check.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/unique_fd.h"

namespace quelby {

namespace {

// A list quelby writes holds a few names; anything longer is not its own,
// and cut to a limit its last line would be a name it never wrote.
constexpr std::size_t maxFileSize = 64 * 1024;

std::string tempPath()
{
    return std::string(writtenNamesPath) + ".tmp";
}

} // namespace

std::optional<std::vector<std::string>> readWrittenNames()
{
    vantor::UniqueFd fd(open(writtenNamesPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw vantor::SystemError(std::string(msg::namesRead) + writtenNamesPath, errno);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        throw vantor::SystemError(std::string(msg::namesRead) + writtenNamesPath, errno);
    if (!S_ISREG(st.st_mode))
        throw vantor::VantorUtilException(std::string(msg::namesNotRegular) + writtenNamesPath);

    std::string text(maxFileSize + 1, '\0');
    const ssize_t length = read_all(fd.get(), text.data(), text.size());
    if (length < 0)
        throw vantor::SystemError(std::string(msg::namesRead) + writtenNamesPath, errno);
    if (static_cast<std::size_t>(length) > maxFileSize)
        throw vantor::VantorUtilException(std::string(msg::namesTooLong) + writtenNamesPath);
    text.resize(static_cast<std::size_t>(length));

    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (is_valid_domain_name(line.c_str()))
            names.push_back(line);
    return names;
}

WrittenNamesFile writeWrittenNames(const std::vector<std::string>& names)
{
    // The old name comes from main.cf as it is; one that is no domain name
    // could not have been written by quelby, and might hold a line break.
    std::string text;
    for (const std::string& name : names)
        if (is_valid_domain_name(name.c_str()))
            text += name + '\n';
    // The callers hold quelby's lock: a file under the temporary name is a
    // killed run's and may go.
    vantor::TempFile file(AT_FDCWD, tempPath(), vantor::TempFile::Leftover::remove);
    struct stat st;
    if (!file.isOpen() || write_all(file.fd(), text.data(), text.size()) < 0 || file.sync() != 0 ||
        fstat(file.fd(), &st) != 0 || file.close() != 0 || file.publish(writtenNamesPath) != 0)
        throw vantor::SystemError(std::string(msg::namesWrite) + writtenNamesPath, errno);
    return {st.st_dev, st.st_ino};
}

void removeWrittenNames(const WrittenNamesFile& written)
{
    // Tried, not waited for: a run holding the lock has read this list
    // already and writes its own, so nothing is lost by leaving it.
    const std::unique_ptr<file_lock_t, int (*)(file_lock_t*)> lock(file_lock_try(writtenNamesPath, 1),
                                                                   file_lock_release);
    if (!file_lock_held(lock.get()))
        return;
    struct stat st;
    if (lstat(writtenNamesPath, &st) != 0) {
        if (errno == ENOENT)
            return;
        throw vantor::SystemError(std::string(msg::namesRemove) + writtenNamesPath, errno);
    }
    if (st.st_dev != written.device || st.st_ino != written.inode)
        return;
    if (unlink(writtenNamesPath) != 0 && errno != ENOENT)
        throw vantor::SystemError(std::string(msg::namesRemove) + writtenNamesPath, errno);
}

void clearWrittenNamesTemp()
{
    // remove_all removes a link, not what it names, and takes a directory
    // with all it holds.
    std::error_code error;
    std::filesystem::remove_all(tempPath(), error);
    if (error)
        throw vantor::SystemError(std::string(msg::namesRemove) + tempPath(), error.value());
}

} // namespace quelby
