// Argument vectors of the variadic process-execution functions: element 0
// first, up to a NULL argument. Running out of memory ends the program; a
// list too long for a fixed vector is refused and reported, never cut.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "runtime/heap_text.h"

namespace vantor::proc_argv {

using MallocArgv = std::unique_ptr<char*[], vantor::FreeDeleter>;

// The arguments up to NULL in a malloc'ed NULL-terminated vector.
MallocArgv from_list(va_list args);

inline constexpr int kMaxArguments = 99;
using BoundedArgv = char * [kMaxArguments + 2];

// vector = path, the arguments up to NULL, NULL. false, reported through
// print_error, when there are more than kMaxArguments.
bool with_path(BoundedArgv& vector, const char* path, va_list args);

} // namespace vantor::proc_argv
