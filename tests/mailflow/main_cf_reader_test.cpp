// main.cf read as Postfix reads it: each file's value of recipient_delimiter
// must be the one postconf -h shows for the same file.
#include "mailflow/main_cf_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace {

TEST(MainCf, ValuesAreThoseOfPostconf)
{
    testsupport::ScratchDir dir;
    testsupport::writeFile(dir.file("master.cf"), "");
    const std::string path = dir.file("main.cf");
    const std::string files[] = {
        // A continued value.
        "recipient_delimiter = +\n  -\n",
        "recipient_delimiter = + \n\t-  \n",
        "recipient_delimiter =\n +-\n",
        "recipient_delimiter\n = +\n",
        // Comment and blank lines between a line and its continuation.
        "recipient_delimiter = +\n# comment\n\n   # indented comment\n \n -\n",
        // A commented line sets nothing; '#' later in a line is text.
        "#recipient_delimiter = -\nrecipient_delimiter = +\n",
        "recipient_delimiter = + # not a comment\n",
        // An indented line belongs to the line before it.
        "myhostname = x\n  recipient_delimiter = -\n",
        "  recipient_delimiter = -\n",
        "recipient_delimiter_x = -\nrecipient_delimiter=+\r\n",
        "recipient_delimiter = +\nrecipient_delimiter = .\n",
    };
    for (const std::string& text : files) {
        testsupport::writeFile(path, text);
        testsupport::ageFile(path);
        const testsupport::RunResult shown =
            testsupport::run({"/usr/sbin/postconf", "-c", dir.path(), "-h", "recipient_delimiter"});
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        char value[32] = "unset";
        EXPECT_EQ(read_main_cf_param(path.c_str(), "recipient_delimiter", value, sizeof value, ""), 0) << text;
        EXPECT_EQ(std::string(value) + "\n", shown.out) << text;
    }
}

} // namespace
