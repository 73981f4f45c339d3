// The header block of the editable message read and written on its own: a
// block written out reads back as the same lines, also when the input ended
// in a last line of a lone CR, which becomes the block's empty line rather
// than a header line that would end the block early once written.
#include "mailflow/mh_message.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Block {
    std::vector<std::string> lines;
    std::string eol;
    std::string written;
};

Block read_block(const std::string& text)
{
    FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    mh_message_t* message = mh_message_read_headers(stream);
    fclose(stream);
    Block block;
    if (!message)
        return block;
    const mh_line_t* line;
    TAILQ_FOREACH(line, &message->lines, link)
    block.lines.emplace_back(line->text);
    block.eol = message->eol;
    const int fd = memfd_create("mh_message_headers_test", MFD_CLOEXEC);
    const off_t size = mh_message_write_headers(fd, message);
    block.written.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0 && pread(fd, block.written.data(), block.written.size(), 0) != size)
        block.written = "<unreadable>";
    close(fd);
    mh_message_free(message);
    return block;
}

TEST(MhMessageHeaders, WrittenBlockReadsBackAsTheSameLines)
{
    const std::string inputs[] = {
        "From: a@example.org\nSubject: x\n\nbody\n",
        "From: a@example.org\r\nTo: b@example.org,\r\n\tc@example.org\r\n\r\n",
        "Subject: no end",
        // The lone CR ends the input: it is the block's end, not a header.
        "From: a@example.org\n\r",
        "\r",
    };
    for (const std::string& input : inputs) {
        const Block first = read_block(input);
        const Block again = read_block(first.written);
        EXPECT_EQ(again.lines, first.lines) << input;
        EXPECT_EQ(again.eol, first.eol) << input;
    }
}

TEST(MhMessageHeaders, ALastLoneCarriageReturnEndsTheBlock)
{
    const Block block = read_block("From: a@example.org\n\r");
    EXPECT_EQ(block.lines, std::vector<std::string>{"From: a@example.org\n"});
    EXPECT_EQ(block.eol, "\r\n");
}

} // namespace
