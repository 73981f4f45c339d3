// What the tests of spooling a message share: the handlers' spool folder
// emptied before every test (inside the sandbox only, where its parent is a
// scratch copy), a scratch folder for input files, and a file or folder put
// on standard input for a scope.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mailflow/message_spool.h"
#include "support/fs_fixture.h"

namespace spooltest {

// Puts the file or folder at path on standard input for the object's life.
// stdio's end-of-file and error marks are cleared both ways, so that a read
// that ran into the end does not stick to the next test's input.
class StdinFrom {
public:
    explicit StdinFrom(const std::string& path) : saved_(dup(STDIN_FILENO))
    {
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        dup2(fd, STDIN_FILENO);
        close(fd);
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        clearerr(stdin);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_;
};

class SpoolFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        std::filesystem::remove_all(HANDLERS_SPOOL_DIR);
        std::filesystem::create_directories(HANDLERS_SPOOL_DIR);
    }

    // The paths of what the spool folder holds.
    static std::vector<std::string> spoolEntries()
    {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(HANDLERS_SPOOL_DIR))
            paths.push_back(entry.path());
        return paths;
    }

    testsupport::ScratchDir scratch_;
};

} // namespace spooltest
