// A new file beside a target, to be filled and then renamed over it: made by
// mkstemp in the target's folder (so the rename stays on one file system and
// never reuses a file or link already there), written through a buffered
// stream, and removed when the object goes unless its owner cleared
// autoclean. Creation failures throw SystemError; removal failures are only
// written to standard error.
// Not a TempFile: the master.cf writer needs a std::ostream that throws and
// a name it renames itself, where TempFile returns -1 and publishes the file.
#pragma once

#include <ext/stdio_filebuf.h>

#include <ostream>
#include <string>

namespace vantor {

class TmpFileBase {
protected:
    explicit TmpFileBase(const std::string& target);
    ~TmpFileBase() = default;

    std::string tempPath;
    __gnu_cxx::stdio_filebuf<char> filebuf;
};

class TmpFile : private TmpFileBase, public std::ostream {
public:
    TmpFile(const std::string& target, bool autoclean);
    ~TmpFile() override;
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;

    using TmpFileBase::tempPath;
    bool autoclean;

    // The descriptor, for fchmod and fsync; -1 once closed.
    int fd();
    // Flushes and closes the file; false when either failed.
    bool close();
};

} // namespace vantor
