// The envelope sender that a Sender Rewriting Scheme address stands for,
// decoded without a secret (the hash is not checked, the day stamp is), and
// the address clean-up it starts with. Failures are logged at LOG_ERR.
#pragma once

#include <cstddef>

// The text between the first open character and the next close character
// after it, cut in place: a pointer into text. Without an open character the
// text starts at the beginning, without a close character it runs to the end.
char* cut_between(char* text, char open, char close);

// A copy of text cut between '<' and '>', then between two double quotes,
// and trimmed of blanks and line ends; null when memory runs out (logged).
char* address_from_text(const char* text);

// The sender that the SRS address in text encodes, into buffer; an address
// that is not an SRS address is copied as it was cleaned (cut to fit). An
// address that cannot be decoded leaves buffer empty. Returns buffer.
char* srs_original_sender(const char* text, char* buffer, size_t size);
