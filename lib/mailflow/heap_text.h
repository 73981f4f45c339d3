// Scoped ownership of the malloc'd C strings that the mail-flow functions hand
// out, so that an early return inside the library frees them.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
using unique_text = std::unique_ptr<char, free_deleter>;
