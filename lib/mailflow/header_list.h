// The header block of a message as a list of name/value records, and the
// reader that fills it from a stream. Failures are logged (allocation at
// LOG_ERR, unreadable header lines at LOG_WARNING) and returned as null or -1.
#pragma once

#include <cstddef>
#include <cstdio>

struct header_t {
    char* name;  // trimmed
    int index;   // occurrence of the name (any case) in the order of addition, from 1
    char* value; // trimmed at its ends; folded lines joined by "\n", each keeping its blanks
    // The blanks, CRs and line breaks that get_message_headers trimmed from
    // the end of value (0 for a header added otherwise): Postfix's sendmail
    // -t reads them as part of the value.
    size_t trimmed_end;
};

struct header_node_t {
    header_t header;
    header_node_t* next;
    header_node_t** prev_next; // the field that points at this node
};

struct header_list_t {
    header_node_t* head;
};

// An addition is refused with errno EFBIG once a list holds more than this
// many headers, so a list never holds more than one header beyond it.
inline constexpr int HEADER_LIST_LIMIT = 2000;

void header_list_init(header_list_t* list);
// Inserts copies of name and value at the head; the new header, or null.
header_t* header_list_add(header_list_t* list, const char* name, const char* value);
int header_list_length(const header_list_t* list);
// Frees every header; the list is empty afterwards.
void header_list_free(header_list_t* list);

// Names compare without regard to case; index 0 matches every index.
header_t* header_list_find(const header_list_t* list, const char* name, int index);
// Unlinks and frees every match; how many there were.
int header_list_remove(header_list_t* list, const char* name, int index);
int header_list_count(const header_list_t* list, const char* name);
// 1 + header_list_count; *length (may be null) gets the list's length.
int header_list_next_index(const header_list_t* list, const char* name, int* length);
// "name: value" and eol per header, head first; the count, or -1.
int header_list_print(FILE* file, const header_list_t* list, const char* eol);

// The trimmed text before / after the first ':' of a header line; null when
// the line has no ':'.
char* header_line_name(const char* line);
char* header_line_value(const char* line);

// Postfix's header_size_limit (default): the bytes of a header, its name and
// the line breaks between its lines included, that Postfix keeps.
inline constexpr size_t HEADER_SIZE_LIMIT = 102400;
// Postfix's line_length_limit (default): the pieces a line is read in.
inline constexpr size_t HEADER_LINE_PIECE = 2048;

// For a reader whose message goes on to Postfix's sendmail -t, which reads
// the header block itself.
struct sendmail_header_view_t {
    // Set false when a header of the block is one that Postfix's sendmail
    // -t refuses the message for: one it would not keep whole. Postfix takes
    // a line in pieces of HEADER_LINE_PIECE bytes, drops the CRs that
    // end a line and joins a header's lines with "\n"; once a header holds
    // HEADER_SIZE_LIMIT bytes, any further piece of it is too much.
    bool kept_whole;
};

// Reads the header block and adds its headers to list in file order. The
// block ends, as Postfix reads it, at an empty line (read), at the first line
// that is not a header (left unread, for the body: the stream must be able
// to seek back) or at end of file. A value is trimmed at its ends only: the
// blanks that end one of its lines stay, and so does a CR that does not
// end its line, as Postfix keeps them inside a quoted string. With sendmail
// (may be null) the size verdict is filled in. The number of headers, or -1
// (errno EFBIG when the block holds too many); the caller frees the list
// either way.
int get_message_headers(FILE* stream, header_list_t* list, sendmail_header_view_t* sendmail = nullptr);
