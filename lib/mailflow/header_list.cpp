// Header lists and the header-block reader. The reader is fed by whoever
// submitted the message, so every limit is enforced here: at most one header
// beyond HEADER_LIST_LIMIT, and a header line it cannot take makes the whole
// block unreadable (-1) rather than a list with a guessed header. Where the
// block ends is Postfix's call, as Postfix delivers the message: at an empty
// line, or at the first line that is not a header, which starts the body.
#include "mailflow/header_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mailflow/message_messages.h"
#include "mailflow/text_copy.h"
#include "runtime/errno_keeper.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"

namespace msg = vantor::mailflow::msg;

namespace {

// Frees a list when it goes out of scope.
struct list_guard {
    header_list_t list{nullptr};
    ~list_guard() { header_list_free(&list); }
};

bool matches(const header_t& header, const char* name, int index)
{
    return strcasecmp(header.name, name) == 0 && (index == 0 || header.index == index);
}

void unlink_node(header_node_t* node)
{
    *node->prev_next = node->next;
    if (node->next)
        node->next->prev_next = node->prev_next;
}

void free_node(header_node_t* node)
{
    std::free(node->header.name);
    std::free(node->header.value);
    std::free(node);
}

// The copy of text after the first ':' (after) or before it (!after), trimmed.
char* header_line_part(const char* line, bool after)
{
    const char* colon = std::strchr(line, ':');
    if (!colon) {
        errno = EINVAL;
        return nullptr;
    }
    if (after)
        return strdup_trim(colon + 1);
    vantor::HeapText name(strndup(line, static_cast<size_t>(colon - line)));
    if (!name) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return nullptr;
    }
    return strdup_trim(name.get());
}

// Appends "\n" and the continuation line to the value: the line up to its
// '\n' without the CRs that end it, as for a header's first line; a CR
// inside it is no line end to Postfix, which reads it as a blank. The
// file's last line, without a '\n', is taken only with a CR in it. null, or
// the reason it cannot be done with errno set.
const char* append_continuation(header_t* header, const char* line)
{
    if (!std::strpbrk(line, "\r\n")) {
        errno = EINVAL;
        return msg::reasonNoEol;
    }
    size_t add_length = std::strcspn(line, "\n");
    while (add_length > 0 && line[add_length - 1] == '\r')
        --add_length;
    const size_t old_length = std::strlen(header->value);
    char* grown = static_cast<char*>(std::realloc(header->value, old_length + add_length + 2));
    if (!grown)
        return msg::reasonValueMemory;
    grown[old_length] = '\n';
    std::memcpy(grown + old_length + 1, line, add_length);
    grown[old_length + 1 + add_length] = '\0';
    header->value = grown;
    return nullptr;
}

// The length of the header name that starts line, or 0 when the line is no
// header. As Postfix's is_header(): printable ASCII other than ':' and the
// blank, then optional blanks or tabs, then ':'.
size_t header_name_length(const char* line, size_t length)
{
    size_t name = 0;
    bool blanks = false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ':')
            return name;
        if (c == ' ' || c == '\t') {
            if (name == 0)
                return 0;
            blanks = true;
        } else if (c > ' ' && c < 0x7f && !blanks) {
            ++name;
        } else {
            return 0;
        }
    }
    return 0;
}

// Adds the header line whose name takes its first name_length bytes to list;
// null, or the reason it cannot be added with errno set (EFBIG when the list
// is full). The blanks that end the line stay in the value until the header
// is known to end there (finish_value).
const char* add_header_line(header_list_t* list, const char* line, size_t name_length)
{
    vantor::HeapText name(strndup(line, name_length));
    if (!name) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return msg::reasonNotAdded;
    }
    const char* start = std::strchr(line, ':') + 1;
    while (*start == ' ')
        ++start;
    size_t length = std::strcspn(start, "\n");
    while (length > 0 && start[length - 1] == '\r')
        --length;
    vantor::HeapText value(strndup(start, length));
    if (!value) {
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(errno));
        return msg::reasonNoValue;
    }
    if (!header_list_add(list, name.get(), value.get()))
        return msg::reasonNotAdded;
    return nullptr;
}

// Trims the end of a header's value once no further line continues it,
// counting what goes.
void finish_value(header_t* header)
{
    const size_t whole = std::strlen(header->value);
    size_t length = whole;
    while (length > 0 && std::strchr(" \r\n", header->value[length - 1]))
        --length;
    header->value[length] = '\0';
    header->trimmed_end = whole - length;
}

// A header's size as Postfix's sendmail -t counts it while it collects the
// header (line_length_limit at its default).
class PostfixHeaderSize {
public:
    // Adds a line of the header (text without its '\n'); false when Postfix
    // would drop a piece of it. Postfix reads a line in pieces of at most
    // kPiece bytes, the last one (empty after a line of whole pieces)
    // without the CRs that end the line, and appends a piece only while the
    // header holds fewer than HEADER_SIZE_LIMIT bytes; the first piece of a
    // continuation line comes after a "\n".
    bool add(const char* text, size_t length, bool first_line)
    {
        if (first_line)
            size_ = 0;
        const size_t whole = length / kPiece;
        size_t last = length % kPiece;
        while (last > 0 && text[whole * kPiece + last - 1] == '\r')
            --last;
        for (size_t piece = 0; piece <= whole; ++piece) {
            if (size_ >= HEADER_SIZE_LIMIT)
                return false;
            size_ += (piece < whole ? kPiece : last) + (piece == 0 && !first_line ? 1 : 0);
        }
        return true;
    }

private:
    static constexpr size_t kPiece = HEADER_LINE_PIECE;
    size_t size_ = 0;
};

} // namespace

void header_list_init(header_list_t* list)
{
    list->head = nullptr;
}

header_t* header_list_add(header_list_t* list, const char* name, const char* value)
{
    int length = 0;
    const int index = header_list_next_index(list, name, &length);
    if (length > HEADER_LIST_LIMIT) {
        errno = EFBIG;
        return nullptr;
    }
    auto* node = static_cast<header_node_t*>(std::calloc(1, sizeof(header_node_t)));
    if (node) {
        node->header.name = strdup(name);
        node->header.value = strdup(value);
    }
    if (!node || !node->header.name || !node->header.value) {
        const vantor::ErrnoKeeper keep;
        if (node)
            free_node(node);
        log_hooks.log(LOG_ERR, msg::systemError, std::strerror(keep.saved()));
        return nullptr;
    }
    node->header.index = index;
    node->next = list->head;
    node->prev_next = &list->head;
    if (list->head)
        list->head->prev_next = &node->next;
    list->head = node;
    return &node->header;
}

int header_list_length(const header_list_t* list)
{
    int length = 0;
    for (const header_node_t* node = list->head; node; node = node->next)
        ++length;
    return length;
}

void header_list_free(header_list_t* list)
{
    while (header_node_t* node = list->head) {
        list->head = node->next;
        free_node(node);
    }
}

header_t* header_list_find(const header_list_t* list, const char* name, int index)
{
    for (header_node_t* node = list->head; node; node = node->next) {
        if (matches(node->header, name, index))
            return &node->header;
    }
    return nullptr;
}

int header_list_remove(header_list_t* list, const char* name, int index)
{
    int removed = 0;
    header_node_t* node = list->head;
    while (node) {
        header_node_t* next = node->next;
        if (matches(node->header, name, index)) {
            unlink_node(node);
            free_node(node);
            ++removed;
        }
        node = next;
    }
    return removed;
}

int header_list_count(const header_list_t* list, const char* name)
{
    return header_list_next_index(list, name, nullptr) - 1;
}

int header_list_next_index(const header_list_t* list, const char* name, int* length)
{
    int index = 1;
    int total = 0;
    for (const header_node_t* node = list->head; node; node = node->next) {
        ++total;
        if (matches(node->header, name, 0))
            ++index;
    }
    if (length)
        *length = total;
    return index;
}

int header_list_print(FILE* file, const header_list_t* list, const char* eol)
{
    int count = 0;
    for (const header_node_t* node = list->head; node; node = node->next, ++count) {
        if (std::fprintf(file, "%s: %s%s", node->header.name, node->header.value, eol) < 0)
            return -1;
    }
    return count;
}

char* header_line_name(const char* line)
{
    return header_line_part(line, false);
}

char* header_line_value(const char* line)
{
    return header_line_part(line, true);
}

int get_message_headers(FILE* stream, header_list_t* list, sendmail_header_view_t* sendmail)
{
    // Headers are collected apart first so that a block that fails half-way
    // adds nothing to the caller's list.
    list_guard block;
    char* raw = nullptr;
    size_t capacity = 0;
    const char* reason = nullptr;
    int error = 0;
    PostfixHeaderSize size;
    if (sendmail)
        sendmail->kept_whole = true;
    for (;;) {
        const off_t line_start = ftello(stream);
        const ssize_t length = getdelim(&raw, &capacity, '\n', stream);
        if (length < 0) {
            // A failed read (or no memory for the line) is no end of the
            // block: the headers after it would be lost unnoticed.
            if (!std::feof(stream)) {
                error = errno;
                log_hooks.log(LOG_ERR, msg::systemError, std::strerror(error));
            }
            break;
        }
        if (std::strcmp(raw, "\n") == 0 || std::strcmp(raw, "\r\n") == 0)
            break;
        size_t name_length = 0;
        const bool continued = (raw[0] == ' ' || raw[0] == '\t') && block.list.head;
        if (!continued && block.list.head)
            finish_value(&block.list.head->header);
        if (continued) {
            reason = append_continuation(&block.list.head->header, raw);
        } else if ((name_length = header_name_length(raw, static_cast<size_t>(length))) > 0) {
            reason = add_header_line(&block.list, raw, name_length);
        } else {
            // Not a header (an indented line before any header is none
            // either): the body starts here, so the line is left to be read
            // as the body's first. A stream that cannot go back would lose it.
            if (line_start < 0 || fseeko(stream, line_start, SEEK_SET) != 0) {
                error = errno;
                log_hooks.log(LOG_ERR, msg::systemError, std::strerror(error));
            }
            break;
        }
        if (!reason && sendmail) {
            const size_t text = static_cast<size_t>(length) - (raw[length - 1] == '\n' ? 1 : 0);
            if (!size.add(raw, text, !continued))
                sendmail->kept_whole = false;
        }
        if (reason) {
            error = errno;
            raw[std::strcspn(raw, "\r\n")] = '\0';
            log_hooks.log(LOG_WARNING, msg::headerParse, msg::headerReader, raw, reason);
            break;
        }
    }
    std::free(raw);
    if (block.list.head)
        finish_value(&block.list.head->header);
    if (reason || error) {
        errno = error;
        return -1;
    }
    int count = 0;
    for (const header_node_t* node = block.list.head; node; node = node->next, ++count) {
        header_t* added = header_list_add(list, node->header.name, node->header.value);
        if (!added) {
            error = errno;
            log_hooks.log(LOG_ERR, msg::headerReverse, msg::headerReader);
            errno = error;
            return -1;
        }
        added->trimmed_end = node->header.trimmed_end;
    }
    return count;
}
