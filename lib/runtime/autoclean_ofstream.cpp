// vantor::AutocleanOFStream: removes its file on destruction, leaving errno
// and any pending exception alone.
#include "runtime/autoclean_ofstream.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/errno_keeper.h"

namespace vantor {

AutocleanOFStream::AutocleanOFStream(const std::string& path) : std::ofstream(path, std::ios::out), path_(path)
{
}

AutocleanOFStream::~AutocleanOFStream()
{
    // The destructor may run while an exception unwinds: neither the unlink
    // nor the close may change errno or throw (callers enable stream
    // exceptions, and close() would raise one on a failed flush).
    vantor::ErrnoKeeper keep;
    unlink(path_.c_str());
    exceptions(std::ios::goodbit);
    close();
}

} // namespace vantor
