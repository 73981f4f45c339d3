// The sendmail command line as NULL-terminated heap vectors (every string its
// own copy): envelope-sender options read, removed and inserted, recipients
// collected for the mail handlers. Failures give null or -1; collect_recipients
// logs its own at LOG_ERR, the others only run out of memory.
//
// Every pass reads the line the way Postfix's sendmail, which gets the same
// vector, reads it: options end at the first operand or after "--", and an
// option's value is never an option. So the handlers see exactly the
// recipients and the sender that Postfix will act on.
#pragma once

#include "mailflow/mail_handler.h"

// The option letters of the sendmail command line; ':' marks one that takes
// a value.
inline constexpr char SENDMAIL_OPTIONS[] = "A:B:b:C:D:d:F:f:Gh:iL:N:nO:o:p:q:Q:R:r:tV:vX:";
// Entries of a handler vector, not counting its NULL: with it, the vector
// stays within the entries the handler selection reads.
inline constexpr int HANDLER_ARGV_LIMIT = MH_ARGV_LIMIT - 1;

int argv_length(const char* const* argv);
// Frees every string and the vector; null is fine.
void free_argv(char** argv);
char** copy_argv(int argc, const char* const* argv);

// True when the options ask for a mode that carries no message: -q or -I as
// an argument of their own, or -b with a value other than m and v.
bool asks_for_direct_mode(int argc, const char* const* argv);

// The value of the last -f or -r option (a copy), or null.
char* get_sender_option(int argc, const char* const* argv);
// argv without every -f and -r option and its value; other options that
// share an argument with one ("-tf") keep that argument.
char** remove_sender_options(int argc, const char* const* argv);
// argv[0], "-f", sender, argv[1] ...
char** insert_sender_option(int count, const char* const* argv, const char* sender);
// Both of the above: *argv is replaced (and freed) on success. 0, or -1.
int set_sender_option(char*** argv, const char* sender);

// Appends the operands of argv (copies) to *handler_argv, which holds
// length entries; *from_headers is set when -t was given. The new length, or
// -1 for a bad option, a length above limit, or no memory.
int collect_recipients(int argc, const char* const* argv, int limit, char*** handler_argv, int length,
                       int* from_headers);
