// The text source of a lookup table while postmap rebuilds the index from it:
// always a new file, removed again when the object goes. Failures to create,
// write or close it throw std::ios_base::failure.
#pragma once

#include <ext/stdio_filebuf.h>

#include <optional>
#include <ostream>
#include <string>

#include "runtime/temp_file.h"

namespace vantor::mail::postfix {

class MapSource {
public:
    explicit MapSource(const std::string& path);
    // Removes the file; never throws and leaves errno alone.
    ~MapSource();
    MapSource(const MapSource&) = delete;
    MapSource& operator=(const MapSource&) = delete;

    // Throws on any failed write (failbit and badbit raise).
    std::ostream& stream() { return stream_; }
    // Flushes and closes the file, which stays until destruction.
    void close();

private:
    TempFile file_;
    std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::ostream stream_{nullptr};
};

} // namespace vantor::mail::postfix
