// printf_alloc: formatted heap strings, and the fatal exit when memory runs
// out.
#include "runtime/printf_alloc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/forked_run.h"

namespace {

TEST(PrintfAlloc, FormatsIntoAnOwnedString)
{
    const std::string long_arg(10000, 'z');
    char* text = printf_alloc("%s-%d-%.*s", long_arg.c_str(), 42, 3, "abcdef");
    EXPECT_EQ(std::string(text), long_arg + "-42-abc");
    free(text);
}

TEST(PrintfAlloc, OutOfMemoryEndsTheProcessWithStatusOne)
{
    if (!testsupport::kAddressSpaceLimitable)
        GTEST_SKIP() << "an address-space limit cannot be set under the address sanitizer";
    testsupport::ForkedRun run = testsupport::run_forked([] {
        // Leave the child little room beyond what it already maps.
        testsupport::limit_address_space(64u << 20);
        free(printf_alloc("%*s", 512 << 20, ""));
        _exit(7);
    });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("Cannot allocate memory: ", 0), 0u) << run.err;
}

} // namespace
