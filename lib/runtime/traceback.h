// A call stack captured where an exception is built and printed when it is
// reported. Capture never fails; without symbol texts the raw addresses print.
#pragma once

#include <cstddef>
#include <ostream>

namespace vantor {

// An exception that should carry its stack derives from Traceback as well as
// from its exception base; reportFatalError finds it by a dynamic cast.
class Traceback {
public:
    // skip drops that many innermost frames (the capturing constructors).
    explicit Traceback(std::size_t skip);
    // A copy refetches its own symbol texts when printed.
    Traceback(const Traceback& other);
    Traceback& operator=(const Traceback& other);
    virtual ~Traceback();

    // "Traceback:" with one demangled symbol line per frame, or "Traceback
    // addresses:" with the bare return addresses when no symbol text exists.
    std::ostream& print(std::ostream& out) const;

private:
    static constexpr std::size_t maxFrames = 11;

    std::size_t count_;
    std::size_t skip_;
    void* addresses_[maxFrames];
    mutable char** symbols_ = nullptr; // one malloc'ed block from backtrace_symbols()
};

} // namespace vantor
