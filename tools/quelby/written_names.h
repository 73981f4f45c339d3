// The host names whose alias-domain records a quelby run may have written to
// the virtual table while main.cf still named another host: a small file at a
// fixed path, written before a run's first change and removed at its end.
// The next run finds there the records a killed or failed run left behind,
// and the file's presence alone says that the last run did not finish.
// Failures throw vantor::SystemError.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quelby {

inline constexpr char writtenNamesPath[] = "/var/lib/vantor/quelby-names";

// The names, one a line; nothing when there is no file. A line that is no
// domain name cannot have been written by quelby and is skipped; a file
// that is a link, no regular file or longer than quelby writes is refused.
std::optional<std::vector<std::string>> readWrittenNames();
// Which file a run wrote: another run replaces it with a file of its own.
struct WrittenNamesFile {
    dev_t device;
    ino_t inode;
};

// Replaces the file as a whole: a kill leaves the old list or the new one.
// Names that are no domain name are left out.
WrittenNamesFile writeWrittenNames(const std::vector<std::string>& names);
// Removes the file a run wrote once the run is over, unless another run
// holds quelby's lock or has replaced the file meanwhile: that run's list
// then stands, and it removes its own.
void removeWrittenNames(const WrittenNamesFile& written);
// Removes whatever a run killed while replacing the file left under the
// temporary name, a directory included; the caller holds quelby's lock.
void clearWrittenNamesTemp();

} // namespace quelby
