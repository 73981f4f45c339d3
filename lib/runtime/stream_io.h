// Whole-stream reads and descriptor/stream copies shared by the plain
// functions. Failures are returned (null or -1) with errno set, never reported.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

// The rest of stream in a NUL-terminated heap buffer (free with free());
// *length (may be null) gets the bytes read, 0 after a failure.
char* read_stream_alloc(FILE* stream, size_t* length);
char* read_file_alloc(const char* path, size_t* length);
char* read_stream_text(FILE* stream);

// Reads until length bytes are in data or the input ends: the count (below
// length only at the end), or -1 at the first failing read (errno set). A
// read cut by a signal is repeated; a non-blocking descriptor that answers
// EAGAIN fails.
ssize_t read_all(int fd, void* data, size_t length);
// Appends to text all up to the end of the input: 0, or -1 at the first
// failing read (errno set; what was read before it stays appended).
int read_all(int fd, std::string& text);

// length when every byte was written, -1 at the first failing write (errno
// set; EIO for a write that took nothing). A write cut by a signal is
// repeated. A non-blocking descriptor that answers EAGAIN fails: this is for
// files, pipes and sockets that block. *written (may be null) gets the bytes
// that did go out, also after a failure.
ssize_t write_all(int fd, const void* data, size_t length, size_t* written = nullptr);

// Copies in to out: to end of file when limit is 0, otherwise exactly limit
// bytes (fewer only when in ends first). 0 or -1.
int write_fd_to_fd(int in, int out, size_t limit);

// Copies in to out until end of file. 0 or -1.
int copy_stream(FILE* in, FILE* out);
