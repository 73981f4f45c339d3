// printf_alloc: formatted heap strings, and the fatal exit when memory runs
// out.
#include "runtime/printf_alloc.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(PrintfAlloc, OutOfMemoryEndsTheProcessWithStatusOne)
{
    if (kSanitized)
        GTEST_SKIP() << "an address-space limit cannot be set under the address sanitizer";
    testsupport::ForkedRun run = testsupport::run_forked([] {
        // Leave the child little room beyond what it already maps.
        long pages = 0;
        if (FILE* statm = fopen("/proc/self/statm", "r")) {
            if (fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            fclose(statm);
        }
        rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
        rlimit cap = {limit, limit};
        setrlimit(RLIMIT_AS, &cap);
        free(printf_alloc("%*s", 512 << 20, ""));
        _exit(7);
    });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("Cannot allocate memory: ", 0), 0u) << run.err;
}

} // namespace
