// The header-block reader (block ends, folding, file order, parse errors and
// the header limit) and the list operations over its result.
#include "mailflow/header_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mailflow/message_messages.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

using testsupport::formatText;

namespace msg = vantor::mailflow::msg;

namespace {

struct HeaderList {
    header_list_t list;
    HeaderList() { header_list_init(&list); }
    ~HeaderList() { header_list_free(&list); }

    // name, index, value per header, head first.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        for (const header_node_t* node = list.head; node; node = node->next)
            out.push_back(std::string(node->header.name) + "#" + std::to_string(node->header.index) + "=" +
                          node->header.value);
        return out;
    }
};

struct Read {
    int result;
    int error;
    std::vector<std::string> headers;
    std::string rest; // what the stream still holds after the reader
};

// With sendmail (may be null), the block read as it is for Postfix's
// sendmail -t.
Read read_headers(const std::string& message, sendmail_header_view_t* sendmail = nullptr)
{
    std::string copy = message;
    FILE* stream = fmemopen(copy.data(), copy.size(), "r");
    EXPECT_NE(stream, nullptr);
    HeaderList headers;
    errno = 0;
    Read read;
    read.result = get_message_headers(stream, &headers.list, sendmail);
    read.error = errno;
    read.headers = headers.entries();
    int c;
    while ((c = std::fgetc(stream)) != EOF)
        read.rest += static_cast<char>(c);
    std::fclose(stream);
    return read;
}

TEST(GetMessageHeaders, ReadsTheBlockInFileOrder)
{
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> headers;
        std::string rest;
    };
    const Case cases[] = {
        {"CRLF block end",
         "From: a@example.com\r\nSubject:  Hi there \r\n\r\nbody: not a header\r\n",
         {"From#1=a@example.com", "Subject#1=Hi there"},
         "body: not a header\r\n"},
        {"end of file", "To: b@example.com\nX-Last: no line end", {"To#1=b@example.com", "X-Last#1=no line end"}, ""},
        {"folded value keeps the blank or tab of each continuation",
         "Subject: first\r\n\tsecond\r\n  third\nTo: t\n\nbody",
         {"Subject#1=first\n\tsecond\n  third", "To#1=t"},
         "body"},
        // Indexes count in the order of addition, and the reader adds the
        // last header of the file first so that the list ends in file order.
        {"repeated names",
         "Received: from one\nreceived: from two\nReceived: from three\n\n",
         {"Received#3=from one", "received#2=from two", "Received#1=from three"},
         ""},
        {"empty message", "", {}, ""},
        {"empty value and value with colons",
         "X-Empty:\nX-Time: 12:30:00\n\n",
         {"X-Empty#1=", "X-Time#1=12:30:00"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_headers(c.message);
        EXPECT_EQ(read.result, static_cast<int>(c.headers.size()));
        EXPECT_EQ(read.headers, c.headers);
        EXPECT_EQ(read.rest, c.rest);
    }
}

// As Postfix reads a message: the first line that is not a header ends the
// block and is the body's first line, left in the stream for it.
TEST(GetMessageHeaders, ALineThatIsNoHeaderEndsTheBlock)
{
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> headers;
        std::string rest;
    };
    const Case cases[] = {
        {"no colon", "To: a\nnot a header line\r\nCc: b\n\nbody", {"To#1=a"}, "not a header line\r\nCc: b\n\nbody"},
        {"indented line before any header", "\tindented first\nFrom: a\n\n", {}, "\tindented first\nFrom: a\n\n"},
        {"blank inside the name", "To: a\nX Y: v\n", {"To#1=a"}, "X Y: v\n"},
        {"empty name", "To: a\n: v\n", {"To#1=a"}, ": v\n"},
        {"control character in the name", "To: a\nX\x01: v\n", {"To#1=a"}, "X\x01: v\n"},
        {"eight-bit name", "To: a\nN\xc3\xa4me: v\n", {"To#1=a"}, "N\xc3\xa4me: v\n"},
        {"mbox From line",
         "From a@example.com Mon Jan  1 00:00:00 2024\nTo: a\n",
         {},
         "From a@example.com Mon Jan  1 00:00:00 2024\nTo: a\n"},
        // Blanks between the name and the colon are old syntax, still a header.
        {"blanks before the colon", "To \t: a\nCc: b\n\n", {"To#1=a", "Cc#1=b"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        const Read read = read_headers(c.message);
        EXPECT_EQ(read.result, static_cast<int>(c.headers.size()));
        EXPECT_EQ(read.headers, c.headers);
        EXPECT_EQ(read.rest, c.rest);
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST(GetMessageHeaders, ContinuationWithoutLineEndFailsTheWholeBlock)
{
    testsupport::LogCapture log;
    const Read read = read_headers("From: a\nSubject: a\n continued without end");
    EXPECT_EQ(read.result, -1);
    EXPECT_TRUE(read.headers.empty());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              (testsupport::LoggedMessage{
                  4, formatText(msg::headerParse, msg::headerReader, " continued without end", msg::reasonNoEol)}));
}

// The blanks that end a line of a folded header are part of it (inside a
// quoted string or a domain literal Postfix delivers to them), and so is a
// CR that ends no line; only the ends of the whole value are trimmed.
TEST(GetMessageHeaders, KeepsTheBlanksThatEndAContinuedLine)
{
    struct Case {
        const char* name;
        std::string message;
        std::string header;
    };
    const Case cases[] = {
        {"quoted string", "To: \"vic \n\ttim\"@x.example\n\n", "To#1=\"vic \n\ttim\"@x.example"},
        {"domain literal over CRLF lines", "To: v@[127.0.0.1 \r\n ]  \r\n\r\n", "To#1=v@[127.0.0.1 \n ]"},
        {"blanks of every line", "Cc: a  \n b \n c  \n\n", "Cc#1=a  \n b \n c"},
        {"one line", "Subject:  x  \r\n\n", "Subject#1=x"},
        {"a CR inside a continued line", "To: a,\n b,\rc \r\r\n\n", "To#1=a,\n b,\rc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_headers(c.message);
        EXPECT_EQ(read.result, 1);
        EXPECT_EQ(read.headers, std::vector<std::string>{c.header});
    }
}

// Postfix's sendmail -t reads a line in pieces of 2048 bytes, without the
// CRs that end it, joins a header's lines with "\n", and refuses the
// message when a piece comes once the header holds 102400 bytes.
TEST(GetMessageHeaders, TellsWhetherPostfixsSendmailKeepsEveryHeaderWhole)
{
    // A header whose lines, joined, hold held bytes before its last line
    // (none when held is 0: then the header is the one line "To: (c...)"
    // of last bytes); last is then that final line.
    const auto header = [](const std::string& name, size_t held, const std::string& last, const std::string& eol) {
        std::string text = name + " (";
        if (held == 0) {
            text += std::string(std::stoul(last) - text.size() - 1, 'c') + ")";
            return text + eol;
        }
        size_t joined = text.size();
        while (held - joined > 1000) {
            text += std::string(900, 'c') + eol + " ";
            joined += 902;
        }
        text += std::string(held - joined, 'c') + eol;
        return text + last + eol;
    };
    const std::string last = " ) v@x.example";
    // The line before the last one ends in a blank.
    const auto blankBeforeLast = [&](size_t held) {
        std::string text = header("To:", held - 1, last, "\n");
        return text.insert(text.rfind("\n" + last), " ");
    };
    struct Case {
        const char* name;
        std::string headers;
        bool whole;
    };
    const Case cases[] = {
        {"one line of 102399 bytes", header("To:", 0, "102399", "\n"), true},
        {"one line of 102400 bytes", header("To:", 0, "102400", "\n"), false},
        {"one line of 102400 bytes with CRLF", header("To:", 0, "102400", "\r\n"), false},
        {"102399 bytes before the last line", header("To:", 102399, last, "\n"), true},
        {"102400 bytes before the last line", header("To:", 102400, last, "\n"), false},
        {"102399 bytes before the last line over CRLF", header("To:", 102399, last, "\r\n"), true},
        {"102400 bytes before the last line over CRLF", header("To:", 102400, last, "\r\n"), false},
        {"the CRs that end a line", header("To:", 102399, last, "\r\r\n"), true},
        {"a blank that ends a line", blankBeforeLast(102399), true},
        {"a blank that ends a line at the limit", blankBeforeLast(102400), false},
        {"any header", header("Subject:", 102400, last, "\n"), false},
        {"a line that crosses the limit ends the header",
         header("To:", 102399, " " + std::string(2000, 'c') + ")", "\n"), true},
        {"a line after it", header("To:", 102399, " )", "\n") + " v@x.example\n", false},
        // Postfix takes a line of whole pieces and then an empty one.
        {"a line of whole pieces", header("To:", 100351, " " + std::string(2046, 'c') + ")", "\n"), false},
        {"a line one byte shorter", header("To:", 100351, " " + std::string(2045, 'c') + ")", "\n"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendmail_header_view_t view{};
        const Read read = read_headers("X-First: 1\n" + c.headers + "Cc: w@x.example\n\nbody\n", &view);
        EXPECT_EQ(read.result, 3);
        EXPECT_EQ(view.kept_whole, c.whole);
    }
}

std::string many_headers(int count)
{
    std::string block;
    for (int i = 0; i < count; ++i)
        block += "X-N: " + std::to_string(i) + "\n";
    return block + "\nbody";
}

TEST(GetMessageHeaders, HoldsAtMostOneHeaderBeyondTheLimit)
{
    const Read full = read_headers(many_headers(HEADER_LIST_LIMIT + 1));
    EXPECT_EQ(full.result, HEADER_LIST_LIMIT + 1);
    EXPECT_EQ(full.headers.front(), "X-N#" + std::to_string(HEADER_LIST_LIMIT + 1) + "=0");

    testsupport::LogCapture log;
    const Read over = read_headers(many_headers(HEADER_LIST_LIMIT + 2));
    EXPECT_EQ(over.result, -1);
    EXPECT_EQ(over.error, EFBIG);
    EXPECT_TRUE(over.headers.empty());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text,
              formatText(msg::headerParse, msg::headerReader, "X-N: 2001", msg::reasonNotAdded));
}

TEST(HeaderList, AddRefusesOnceTheListIsFull)
{
    HeaderList headers;
    for (int i = 0; i <= HEADER_LIST_LIMIT; ++i)
        ASSERT_NE(header_list_add(&headers.list, "X", "v"), nullptr);
    errno = 0;
    EXPECT_EQ(header_list_add(&headers.list, "Y", "v"), nullptr);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(header_list_length(&headers.list), HEADER_LIST_LIMIT + 1);
}

TEST(HeaderList, FindCountRemoveAndPrintMatchNamesWithoutCase)
{
    HeaderList headers;
    header_list_add(&headers.list, "Received", "r1");
    header_list_add(&headers.list, "To", "t");
    header_list_add(&headers.list, "RECEIVED", "r2");
    header_list_add(&headers.list, "received", "r3");

    EXPECT_EQ(header_list_count(&headers.list, "Received"), 3);
    int length = 0;
    EXPECT_EQ(header_list_next_index(&headers.list, "rEcEiVeD", &length), 4);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(header_list_count(&headers.list, "Cc"), 0);

    const header_t* second = header_list_find(&headers.list, "received", 2);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->value, "r2");
    EXPECT_STREQ(header_list_find(&headers.list, "received", 0)->value, "r3");
    EXPECT_EQ(header_list_find(&headers.list, "received", 4), nullptr);

    EXPECT_EQ(header_list_remove(&headers.list, "Received", 2), 1);
    EXPECT_EQ(headers.entries(), (std::vector<std::string>{"received#3=r3", "To#1=t", "Received#1=r1"}));
    // A removal at the head and at the tail keeps the links whole.
    EXPECT_EQ(header_list_remove(&headers.list, "received", 0), 2);
    EXPECT_EQ(headers.entries(), (std::vector<std::string>{"To#1=t"}));
    header_list_add(&headers.list, "Cc", "c");
    EXPECT_EQ(header_list_remove(&headers.list, "To", 0), 1);
    EXPECT_EQ(headers.entries(), (std::vector<std::string>{"Cc#1=c"}));

    char* printed = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&printed, &size);
    header_list_add(&headers.list, "Subject", "folded\n\tline");
    EXPECT_EQ(header_list_print(out, &headers.list, "\r\n"), 2);
    std::fclose(out);
    EXPECT_STREQ(printed, "Subject: folded\n\tline\r\nCc: c\r\n");
    std::free(printed);
}

TEST(HeaderList, LineNameAndValueAreTrimmedPartsAroundTheFirstColon)
{
    char* name = header_line_name("  Content-Type : text/plain; a=b:c \r\n");
    char* value = header_line_value("  Content-Type : text/plain; a=b:c \r\n");
    EXPECT_STREQ(name, "Content-Type");
    EXPECT_STREQ(value, "text/plain; a=b:c");
    std::free(name);
    std::free(value);
    EXPECT_EQ(header_line_name("no colon\n"), nullptr);
    EXPECT_EQ(header_line_value("no colon\n"), nullptr);
}

} // namespace
