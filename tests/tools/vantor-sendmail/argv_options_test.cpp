// The wrapper's passes over a sendmail command line: the envelope sender read,
// removed and put first, and the recipients collected for the handlers, with
// the options whose values must not be taken for recipients.
#include "argv_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

using testsupport::LogCapture;

namespace {

using Args = std::vector<std::string>;

// A command line as the wrapper gets it: argv[0] first, null at the end.
class CommandLine {
public:
    explicit CommandLine(const Args& args) : args_(args)
    {
        args_.insert(args_.begin(), "sendmail");
        for (std::string& arg : args_)
            pointers_.push_back(arg.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()); }
    const char* const* argv() const { return pointers_.data(); }

private:
    Args args_;
    std::vector<char*> pointers_;
};

// A heap vector's entries after argv[0], then the vector freed.
Args take(char** vector)
{
    Args args;
    if (!vector)
        return {"<null>"};
    for (char** entry = vector + 1; *entry; ++entry)
        args.emplace_back(*entry);
    free_argv(vector);
    return args;
}

std::string sender_of(const Args& args)
{
    const CommandLine line(args);
    char* sender = get_sender_option(line.argc(), line.argv());
    const std::string text = sender ? sender : "<none>";
    std::free(sender);
    return text;
}

TEST(SenderOption, LastFOrRValueWins)
{
    const std::pair<Args, std::string> cases[] = {
        {{"one@example.net"}, "<none>"},
        {{"-f", "a@example.com", "one@example.net"}, "a@example.com"},
        {{"-fa@example.com", "one@example.net"}, "a@example.com"},
        {{"-f", "a@example.com", "-r", "b@example.com"}, "b@example.com"},
        {{"-r", "b@example.com", "-fa@example.com"}, "a@example.com"},
        {{"-tf", "a@example.com"}, "a@example.com"},
        {{"-f", "<>", "one@example.net"}, "<>"},
        {{"-oi", "-f", ""}, ""},
        // A value that looks like an option is still the value.
        {{"-f", "-t", "one@example.net"}, "-t"},
        // After the operands' end marker nothing is an option.
        {{"--", "-fa@example.com"}, "<none>"},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(sender_of(args), expected) << ::testing::PrintToString(args);
}

TEST(SenderOption, RemovalKeepsEverythingElseInOrder)
{
    const std::pair<Args, Args> cases[] = {
        {{"-i", "-f", "a@example.com", "one@example.net"}, {"-i", "one@example.net"}},
        {{"-fa@example.com", "-r", "b@example.com", "one@example.net"}, {"one@example.net"}},
        {{"-tf", "a@example.com", "one@example.net"}, {"-t", "one@example.net"}},
        {{"-tifa@example.com", "one@example.net"}, {"-ti", "one@example.net"}},
        // After the first operand nothing is an option, as for Postfix.
        {{"a@example.com", "-f", "a@example.com"}, {"a@example.com", "-f", "a@example.com"}},
        // An option's value is never an option of its own.
        {{"-F", "-fa@example.com", "one@example.net"}, {"-F", "-fa@example.com", "one@example.net"}},
        {{"one@example.net", "-oi"}, {"one@example.net", "-oi"}},
    };
    for (const auto& [args, expected] : cases) {
        const CommandLine line(args);
        EXPECT_EQ(take(remove_sender_options(line.argc(), line.argv())), expected) << ::testing::PrintToString(args);
    }
}

TEST(SenderOption, SetPutsTheOnlySenderRightAfterTheProgram)
{
    const CommandLine line({"-i", "-r", "old@example.com", "-t", "one@example.net"});
    char** argv = copy_argv(line.argc(), line.argv());
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(set_sender_option(&argv, "new@example.com"), 0);
    EXPECT_STREQ(argv[0], "sendmail");
    // A CHMFROM later replaces it the same way.
    ASSERT_EQ(set_sender_option(&argv, "newer@example.com"), 0);
    EXPECT_EQ(take(argv), (Args{"-f", "newer@example.com", "-i", "-t", "one@example.net"}));
}

struct Collected {
    int length;
    Args recipients;
    int from_headers;
};

Collected collect(const Args& args, int limit = HANDLER_ARGV_LIMIT)
{
    const CommandLine line(args);
    char** handler = static_cast<char**>(std::calloc(4, sizeof(char*)));
    const char* const head[] = {"", "none", "s@example.com"};
    for (int i = 0; i < 3; ++i)
        handler[i] = strdup(head[i]);
    int from_headers = 0;
    const int length = collect_recipients(line.argc(), line.argv(), limit, &handler, 3, &from_headers);
    Collected result{length, {}, from_headers};
    for (int i = 3; handler[i]; ++i)
        result.recipients.emplace_back(handler[i]);
    free_argv(handler);
    return result;
}

TEST(Recipients, OperandsOnlyNeverOptionValues)
{
    // Postfix's sendmail gets the same vector and reads it this way: the
    // first operand ends the options, and no option takes an argument
    // beyond its value.
    const std::pair<Args, Args> cases[] = {
        {{"-i", "one@example.net", "two@example.net"}, {"one@example.net", "two@example.net"}},
        {{"one@example.net", "-f", "a@example.com", "two@example.net"},
         {"one@example.net", "-f", "a@example.com", "two@example.net"}},
        {{"-oi", "-oem", "one@example.net"}, {"one@example.net"}},
        {{"-o", "r", "one@example.net"}, {"one@example.net"}},
        {{"-oMr", "esmtp", "one@example.net"}, {"esmtp", "one@example.net"}},
        {{"-q1h", "extra", "one@example.net"}, {"extra", "one@example.net"}},
        {{"-F", "-bs", "one@example.net"}, {"one@example.net"}},
        // Two arguments Postfix reads before its getopt: "-q" alone takes no
        // value, and "-V" before two characters stands for "-XV".
        {{"-q", "one@example.net"}, {"one@example.net"}},
        {{"-V", "ab", "one@example.net"}, {"ab", "one@example.net"}},
        {{"-V", "abc", "one@example.net"}, {"one@example.net"}},
        {{"--", "-not-an-option@example.net"}, {"-not-an-option@example.net"}},
        {{"-", "one@example.net"}, {"-", "one@example.net"}},
    };
    for (const auto& [args, expected] : cases) {
        const Collected got = collect(args);
        EXPECT_EQ(got.recipients, expected) << ::testing::PrintToString(args);
        EXPECT_EQ(got.length, 3 + static_cast<int>(expected.size())) << ::testing::PrintToString(args);
        EXPECT_EQ(got.from_headers, 0);
    }
    EXPECT_EQ(collect({"-t", "-i"}).from_headers, 1);
    EXPECT_EQ(collect({"-ti", "one@example.net"}).recipients, Args{"one@example.net"});
}

TEST(Recipients, BadOptionsAndTooManyRecipientsFail)
{
    struct Case {
        Args args;
        int limit;
        std::string message;
    };
    const Case cases[] = {
        {{"-Y", "one@example.net"}, HANDLER_ARGV_LIMIT, "Unknown option '-Y'"},
        {{"-i", "-f"}, HANDLER_ARGV_LIMIT, "Option '-f' requires an argument"},
        {{"-t:", "one@example.net"}, HANDLER_ARGV_LIMIT, "Unknown option '-:'"},
        {{"-o"}, HANDLER_ARGV_LIMIT, "Option '-o' requires an argument"},
        {{"a@example.net", "b@example.net"},
         4,
         "Unable to add all recipients specified in argv: total number of arguments exceeds 4"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(collect(c.args, c.limit).length, -1) << ::testing::PrintToString(c.args);
        ASSERT_EQ(log.messages().size(), 1u) << ::testing::PrintToString(c.args);
        EXPECT_EQ(log.messages()[0].text, c.message);
    }
    EXPECT_EQ(collect({"a@example.net", "b@example.net"}, 5).length, 5);
}

TEST(Recipients, PassesDoNotDisturbEachOther)
{
    // Each pass starts getopt afresh, even over a vector of another length
    // right after a pass that stopped early.
    LogCapture log;
    EXPECT_EQ(collect({"-Y"}).length, -1);
    EXPECT_EQ(sender_of({"-i", "-f", "a@example.com"}), "a@example.com");
    EXPECT_EQ(collect({"x@example.net"}).recipients, Args{"x@example.net"});
    // The caller's vector keeps its order.
    const CommandLine line({"-i", "one@example.net", "two@example.net"});
    char** copy = copy_argv(line.argc(), line.argv());
    int from_headers = 0;
    char** handler = static_cast<char**>(std::calloc(1, sizeof(char*)));
    ASSERT_EQ(collect_recipients(line.argc(), copy, HANDLER_ARGV_LIMIT, &handler, 0, &from_headers), 2);
    EXPECT_EQ(take(copy), (Args{"-i", "one@example.net", "two@example.net"}));
    free_argv(handler);
}

// Replacing the sender must leave the handlers the same recipients, however
// the options around the old sender are written.
TEST(Recipients, SameBeforeAndAfterTheSenderIsReplaced)
{
    const Args cases[] = {
        {"-q1h", "-fuser@example.com", "rcpt@example.com"},
        {"-q", "1h", "-fuser@example.com", "rcpt@example.com"},
        {"-oMr", "-fuser@example.com", "rcpt@example.com"},
        {"-tif", "user@example.com", "-Q", "x", "rcpt@example.com"},
        {"-V", "-f", "user@example.com", "rcpt@example.com"},
        {"-r", "old@example.com", "--", "-f", "rcpt@example.com"},
        {"rcpt@example.com", "-f", "user@example.com"},
    };
    for (const Args& args : cases) {
        const CommandLine line(args);
        char** replaced = copy_argv(line.argc(), line.argv());
        ASSERT_EQ(set_sender_option(&replaced, "new@example.com"), 0);
        const Args before = collect(args).recipients;
        Args replaced_args = take(copy_argv(argv_length(replaced), replaced));
        EXPECT_EQ(collect(replaced_args).recipients, before) << ::testing::PrintToString(args);
        EXPECT_EQ(sender_of(replaced_args), "new@example.com") << ::testing::PrintToString(args);
        free_argv(replaced);
    }
}

// Only an option asks for a mode without a message, never an option's value
// or a recipient.
TEST(DirectMode, DecidedOnTheParsedOptions)
{
    const std::pair<Args, bool> cases[] = {
        {{"-bs"}, true},
        {{"-bp"}, true},
        {{"-b", "s"}, true},
        {{"-ibs"}, true},
        {{"-q"}, true},
        {{"-I"}, true},
        {{"-bm", "one@example.net"}, false},
        {{"-b", "v", "one@example.net"}, false},
        {{"-F", "-bob", "one@example.net"}, false},
        {{"-f", "-bs", "one@example.net"}, false},
        {{"-f", "-q", "one@example.net"}, false},
        {{"-q1h", "one@example.net"}, false},
        {{"one@example.net", "-bs"}, false},
        {{"--", "-I"}, false},
    };
    for (const auto& [args, direct] : cases) {
        const CommandLine line(args);
        EXPECT_EQ(asks_for_direct_mode(line.argc(), line.argv()), direct) << ::testing::PrintToString(args);
    }
}

} // namespace
