// A message spooled from standard input whose header block is kept in memory
// as raw lines for editing, then written out again in front of the untouched
// body, printed, or delivered into a mailbox. Failures are logged at LOG_ERR
// and returned as null or -1; the spool file goes with the object.
//
// The spool folder is writable by popuser: the object keeps the descriptor
// its file was made with and reads the body through it alone, so a name that
// someone else swaps for a link never makes root read another file.
#pragma once

#include <sys/queue.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

struct mh_line_t {
    char* text; // one raw line, its line end included
    TAILQ_ENTRY(mh_line_t) link;
};
TAILQ_HEAD(mh_lines_t, mh_line_t);

struct mh_message_t {
    char* eol;        // "\r\n" or "\n", as the line that ended the headers had it
    char* foldIndent; // "\t" or eight blanks, as the first folded line had it
    char* path;       // the spool file
    mh_lines_t lines; // the header block without its empty line
    int fd;           // the spool file, open since it was made
    off_t bodyOffset; // where the body starts in it
};

// Spools standard input into a new file of the handlers' spool folder with
// the header lines kept in the object; null (and no file) on failure.
mh_message_t* mh_message_from_stdin();
// Writes a new spool file of the edited header lines, the eol and the body,
// and drops the old one. 0, or -1 with the old file kept.
int mh_message_commit(mh_message_t* message);
// The edited headers, the eol and the body on standard output. 0 / -1.
int mh_message_print(mh_message_t* message);
// Commits and delivers into the folder (null or "" for the inbox) of the
// address's mailbox: 0, the delivery agent's non-zero exit code, or -1.
int mh_message_deliver(mh_message_t* message, const char* address, const char* folder);
// Removes the spool file and frees everything (null allowed).
void mh_message_free(mh_message_t* message);

// The reading and writing of the header block on their own, as the spooling
// above does them, for callers that check the parser without a spool file:
// a message with the header lines, eol and foldIndent set and no file (fd -1),
// or null; and the lines and eol written to fd (the bytes, or -1).
mh_message_t* mh_message_read_headers(FILE* stream);
off_t mh_message_write_headers(int fd, const mh_message_t* message);

// Header line edits. A header is a line that does not start with a blank or
// a tab, together with the continuation lines that do and follow it.

// A copy of text before (before set) or after ref; without ref at the head
// (before set) or the tail. The new line, or null.
mh_line_t* mh_lines_insert(mh_lines_t* lines, int before, mh_line_t* ref, const char* text);
// Unlinks and frees one line.
void mh_lines_remove(mh_lines_t* lines, mh_line_t* line);
// Removes line and its continuation lines; the line after them, or null.
mh_line_t* mh_lines_remove_header(mh_lines_t* lines, mh_line_t* line);
// Removes every header whose first line starts with prefix, compared without
// case; how many.
int mh_lines_remove_by_prefix(mh_lines_t* lines, const char* prefix);
// 1 when a line equals text, line ends not counted on either side; else 0.
int mh_lines_contains(const mh_lines_t* lines, const char* text);
// 1 when a header's first line starts with prefix (without case); else 0.
int mh_lines_has_prefix(const mh_lines_t* lines, const char* prefix);
// The next header at or after start (the head for null) whose first line
// starts with prefix (without case): its text after the prefix and that of
// each continuation line, trimmed, appended to the growable string *value
// (strbuf), a folded line joined by one blank. The line after the header, or
// null at the end (also when no header matched or memory ran out).
mh_line_t* mh_lines_get_value(mh_lines_t* lines, mh_line_t* start, const char* prefix, char** value,
                              size_t* free_bytes);
// Frees every line; the queue is empty afterwards.
void mh_lines_free(mh_lines_t* lines);
