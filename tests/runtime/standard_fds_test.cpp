// Closed standard descriptors are reopened on /dev/null, open ones are kept.
#include "runtime/standard_fds.h"

#include "support/forked_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool isDevNull(int fd)
{
    struct stat st, null;
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

TEST(EnsureStandardFds, ReopensOnlyTheClosedOnes)
{
    // In a child, whose descriptors 1 and 2 are capture files: close 0 and 2,
    // and report on 1 what became of each.
    testsupport::ForkedRun run = testsupport::run_forked([] {
        ::close(0);
        ::close(2);
        int rc = ensure_standard_fds();
        std::string report = std::to_string(rc);
        for (int fd = 0; fd < 3; ++fd)
            report += isDevNull(fd) ? " null" : " kept";
        ::write(1, report.data(), report.size());
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "0 null kept null");
}

} // namespace
