// The two header-block readers of the message utilities on any message text:
// the name/value list that sendmail and the milter read back, and the raw
// lines that the mail handlers edit. Each reader's block, written out the way
// the programs write it, must read back the same, and a block the list
// reader refuses must leave the caller's list as it was.
#include "fuzz_input.h"
#include "mailflow/header_list.h"
#include "mailflow/mh_message.h"
#include "mailflow/strbuf.h"
#include "runtime/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz::fail;

// Reports are formatted, so their arguments are checked too, and dropped.
FILE* open_text(const std::string& text)
{
    // fmemopen refuses no size, and a stream of no bytes is an empty message.
    FILE* stream = text.empty() ? fmemopen(const_cast<char*>(""), 1, "r")
                                : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!stream)
        fail("fmemopen");
    if (text.empty())
        fgetc(stream); // past the one byte, so the stream is at its end
    return stream;
}

struct Header {
    std::string name;
    std::string value;
    int index;
    bool operator==(const Header&) const = default;
};

std::vector<Header> headers_of(const header_list_t& list)
{
    std::vector<Header> out;
    for (const header_node_t* node = list.head; node; node = node->next)
        out.push_back({node->header.name, node->header.value, node->header.index});
    return out;
}

std::string describe(const std::vector<Header>& headers)
{
    std::string text;
    for (const Header& h : headers)
        text += "[" + h.name + "|" + h.value + "|" + std::to_string(h.index) + "]";
    return text;
}

void drop_tail(header_list_t* list)
{
    header_node_t* node = list->head;
    while (node && node->next)
        node = node->next;
    if (!node)
        fail("no header to drop");
    *node->prev_next = nullptr;
    free(node->header.name);
    free(node->header.value);
    free(node);
}

// -1, or the headers the list reader adds behind one header already there.
int read_list(const std::string& text, header_list_t* list)
{
    header_list_init(list);
    if (!header_list_add(list, "X-Before", "kept"))
        fail("header_list_add");
    FILE* stream = open_text(text);
    const int count = get_message_headers(stream, list);
    fclose(stream);
    return count;
}

void check_list_reader(const std::string& text)
{
    header_list_t list;
    const int count = read_list(text, &list);
    const int length = header_list_length(&list);
    if (count < 0) {
        if (length != 1 || strcmp(list.head->header.value, "kept") != 0)
            fail("a refused block changed the list", describe(headers_of(list)));
        header_list_free(&list);
        return;
    }
    if (length != count + 1)
        fail("count and length differ");
    // Every name's occurrences are numbered 1..n, whatever their case.
    for (const header_node_t* node = list.head; node; node = node->next) {
        const int total = header_list_count(&list, node->header.name);
        if (node->header.index < 1 || node->header.index > total)
            fail("index out of range", node->header.name);
        if (header_list_find(&list, node->header.name, node->header.index) != &node->header)
            fail("find misses a header by its own index", node->header.name);
    }

    // Printed (without the header that was there before, the list's tail,
    // as the input may use its name too) and read again.
    drop_tail(&list);
    char* printed = nullptr;
    size_t printed_size = 0;
    FILE* out = open_memstream(&printed, &printed_size);
    if (!out || header_list_print(out, &list, "\n") != count || fclose(out) != 0)
        fail("header_list_print");
    std::string again_text(printed, printed_size);
    free(printed);
    header_list_t again;
    const int again_count = read_list(again_text, &again);
    if (again_count != count)
        fail("printed block reads back with another count", again_text);
    drop_tail(&again);
    // Indexes follow the order of addition, which printing keeps.
    if (headers_of(again) != headers_of(list))
        fail("printed block reads back differently", describe(headers_of(list)) + " -> " + describe(headers_of(again)));
    header_list_free(&again);
    header_list_free(&list);
}

std::vector<std::string> lines_of(const mh_message_t* message)
{
    std::vector<std::string> out;
    const mh_line_t* line;
    TAILQ_FOREACH(line, &message->lines, link)
    out.push_back(line->text);
    return out;
}

std::string join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "|";
    return text;
}

std::string written(const mh_message_t* message)
{
    const int fd = memfd_create("header_list", MFD_CLOEXEC);
    if (fd < 0)
        fail("memfd_create");
    const off_t size = mh_message_write_headers(fd, message);
    if (size < 0)
        fail("mh_message_write_headers");
    std::string text(static_cast<size_t>(size), '\0');
    if (pread(fd, text.data(), text.size(), 0) != size)
        fail("pread");
    close(fd);
    return text;
}

void check_line_reader(const std::string& text)
{
    FILE* stream = open_text(text);
    mh_message_t* message = mh_message_read_headers(stream);
    fclose(stream);
    if (!message)
        return; // only memory can fail it
    const std::vector<std::string> lines = lines_of(message);
    for (const std::string& line : lines) {
        if (line.empty() || line.back() != '\n' || line.find('\0') != std::string::npos)
            fail("a kept line without its end", line);
    }
    const std::string block = written(message);
    FILE* again_stream = open_text(block);
    mh_message_t* again = mh_message_read_headers(again_stream);
    fclose(again_stream);
    if (!again)
        fail("written block unreadable");
    if (lines_of(again) != lines || strcmp(again->eol, message->eol) != 0 ||
        strcmp(again->foldIndent, message->foldIndent) != 0)
        fail("written block reads back differently", join(lines) + " -> " + join(lines_of(again)));
    mh_message_free(again);

    // The edits the handlers make, with a prefix the message itself uses.
    std::string prefix = lines.empty() ? std::string("From:") : lines.front().substr(0, lines.front().find(':') + 1);
    char* value = nullptr;
    size_t free_bytes = 0;
    for (mh_line_t* at = nullptr; (at = mh_lines_get_value(&message->lines, at, prefix.c_str(), &value, &free_bytes));)
        ;
    free(value);
    const int had = mh_lines_has_prefix(&message->lines, prefix.c_str());
    const int removed = mh_lines_remove_by_prefix(&message->lines, prefix.c_str());
    if ((removed > 0) != (had != 0) || mh_lines_has_prefix(&message->lines, prefix.c_str()))
        fail("removal by prefix", prefix);
    mh_message_free(message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietLogHooks();
    const std::string text = fuzz::asText(data, size);
    check_list_reader(text);
    check_line_reader(text);
    return 0;
}
