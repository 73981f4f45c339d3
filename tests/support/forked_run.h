// Runs test code in a forked child with its standard output and standard
// error captured, for code that exits or changes process-wide state, such
// as a limit on its address space that makes allocations fail.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

struct ForkedRun {
    int exit_code;   // the child's exit status, or 128 + signal number
    std::string out; // what it wrote to descriptor 1
    std::string err; // what it wrote to descriptor 2
};

// body runs in the child, which exits with status 0 when body returns.
ForkedRun run_forked(const std::function<void()>& body);

// For a forked child that must run out of memory: limits its address space
// to what it maps now plus headroom bytes. The address sanitizer reserves
// more than any such limit allows, so tests using this skip under it.
void limit_address_space(size_t headroom);
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceLimitable = false;
#else
inline constexpr bool kAddressSpaceLimitable = true;
#endif

} // namespace testsupport
