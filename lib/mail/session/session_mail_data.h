// The in-memory implementation of the mail-data queries (mail/mail_data.h):
// one process-wide session record, made empty on demand or read from a JSON
// stream, answers every query until it is freed. Queries without a record
// are programming errors, logged at LOG_ERR and failed.
#pragma once

#include <cstdio>

#include "mail/session/mail_db_data.h"

struct st_mysql;

// Messages through the log hooks; %s is the calling function's name where
// the text ends in "%s().".
inline constexpr const char SESSION_NOT_FILLED[] =
    "Session mail DB info is not filled in call to %s(). Probably a programming error.";
inline constexpr const char SESSION_MISSING_DOMAIN[] =
    "Session mail DB info has missing domain name in call to %s(). Probably a programming error.";
inline constexpr const char SESSION_WRONG_DOMAIN[] =
    "Session mail DB info is invalid, expected one for domain '%s', got '%s'";
inline constexpr const char SESSION_DEFAULT_QUOTA_FAILED[] =
    "Unable to set default mbox quota for domain '%s' (processing '%s')";
inline constexpr const char SESSION_MAILBOX_NOT_FOUND[] = "Mailbox '%s' not found in session mail DB.";
inline constexpr const char SESSION_ALREADY_INITIALIZED[] =
    "Session mail DB info have already been initialized. Probably a programming error.";
inline constexpr const char SESSION_READ_FAILED[] =
    "Failed to read session mail DB info from input stream (fd=%d): %s [%d]";
inline constexpr const char SESSION_ALLOCATION_FAILED[] = "Failed to allocate session mail DB info object: %s [%d]";
inline constexpr const char SESSION_PARSE_FAILED[] = "Session mail DB info parsing error: %s";
inline constexpr const char SESSION_QUOTA_INVALID[] =
    "Resulting quota value in session mail DB info is not valid: got %ld, source size unit was '%s'";
inline constexpr const char SESSION_COPY_FAILED[] = "Unable to copy domain name '%s' from session mail DB info: %s";
inline constexpr const char SESSION_ACTIVE_DOMALIASES_UNSUPPORTED[] =
    "Function append_active_domaliases_by_domain is not implemented for JSON/STDIN";

// The current record; when there is none, a new empty one (all counts 0,
// name NULL) becomes current. NULL only when that allocation fails.
mail_db_data_t* get_session_mail_db_info();
// Releases the current record and the input text it points into.
void free_session_mail_db_info();

// Reads the current record from input: names lower-cased, positive quotas
// turned into bytes. With checkReady, input that is not readable within a
// microsecond is left alone. Returns 0 on success, -1 when the input was not
// ready, -2 when a record or input text already exists, -3 when reading or
// an allocation failed, else the JSON reader's error code (nothing is kept).
int read_session_mail_db_info(FILE* input, bool checkReady);

// The mailing lists of the record's domain (this implementation only).
int get_maillists_by_domain(st_mysql* conn, char*** maillists, const char* domain);
