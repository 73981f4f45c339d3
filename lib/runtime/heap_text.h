// Ownership of memory that C interfaces hand out with malloc: the texts of
// the mail-flow functions, idn, url and ini helpers, strerror copies. A
// unique_ptr with this deleter frees it on every early return and throw.
#pragma once

#include <cstdlib>
#include <memory>

namespace vantor {

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// A malloc'd C string; null stands for "none".
using HeapText = std::unique_ptr<char, FreeDeleter>;

} // namespace vantor
