// A sender option that shares its argument with the unknown option '-' or
// 'I' ("--f<sender>", "-If<sender>"): replacing the sender must leave a line
// that is still refused, not one whose "--" makes every later argument a
// recipient, nor one whose "-I" asks for a direct mode.
#include "argv_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using Args = std::vector<std::string>;

char** heap_line(const Args& args)
{
    std::vector<const char*> pointers{"sendmail"};
    for (const std::string& arg : args)
        pointers.push_back(arg.c_str());
    return copy_argv(static_cast<int>(pointers.size()), pointers.data());
}

Args entries(char** argv)
{
    Args out;
    for (char** entry = argv + 1; *entry; ++entry)
        out.emplace_back(*entry);
    return out;
}

// The recipients collected from argv, or {"<refused>"}.
Args recipients(char** argv)
{
    testsupport::LogCapture quiet;
    char** handler = static_cast<char**>(calloc(1, sizeof(char*)));
    int from_headers = 0;
    const int length = collect_recipients(argv_length(argv), argv, HANDLER_ARGV_LIMIT, &handler, 0, &from_headers);
    Args out{"<refused>"};
    if (length >= 0) {
        out.clear();
        for (char** entry = handler; *entry; ++entry)
            out.emplace_back(*entry);
    }
    free_argv(handler);
    return out;
}

TEST(SenderDashOption, ARefusedLineStaysRefusedWhenItsSenderIsReplaced)
{
    const Args lines[] = {
        {"--fold@example.org", "-Fx", "bob@example.net"},
        {"--f", "old@example.org", "-t", "bob@example.net"},
        {"-i", "--fold@example.org", "bob@example.net"},
        {"-If<>", "bob@example.net"},
    };
    for (const Args& line : lines) {
        char** argv = heap_line(line);
        ASSERT_EQ(recipients(argv), Args{"<refused>"});
        ASSERT_EQ(set_sender_option(&argv, "new@example.org"), 0);
        EXPECT_EQ(recipients(argv), Args{"<refused>"}) << testing::PrintToString(entries(argv));
        EXPECT_FALSE(asks_for_direct_mode(argv_length(argv), argv)) << testing::PrintToString(entries(argv));
        char* sender = get_sender_option(argv_length(argv), argv);
        EXPECT_STREQ(sender, "new@example.org");
        free(sender);
        free_argv(argv);
    }
}

} // namespace
