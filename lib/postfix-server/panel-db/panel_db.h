// The panel database opened from dsn.ini (the password from the admin
// password file when dsn.ini has none, the socket from vnt.conf), and the
// plain queries on a few panel tables. Every value is escaped and placed in
// a single-quoted literal; table and column names are the program's own.
// A NULL connection argument opens a connection for that one call.
// Failures are reported through print_error: status 0 reports and gives
// NULL, 0 or -1; the functions marked fatal end the program with status 1.
// Text results live in one static 4096-byte buffer per function, cut to
// 4095 bytes and overwritten by the next call; no row or SQL NULL gives "".
#pragma once

#include <cstddef>

struct st_mysql;

inline constexpr char PANEL_DSN_PATH[] = "/etc/vnt/private/dsn.ini";
inline constexpr char PANEL_DSN_SECTION[] = "vantor";
inline constexpr char ADMIN_PASSWORD_PATH[] = "/etc/vnt/.vnt.shadow";
inline constexpr size_t PANEL_DB_VALUE_SIZE = 4096;

namespace panel_db_msg {
inline constexpr char openPasswordFile[] = "Unable to open admin password file: %s";
inline constexpr char statPasswordFile[] = "Unable to get admin password file stat: %s";
inline constexpr char allocPassword[] = "Unable to allocate memory for password";
inline constexpr char readPasswordFile[] = "Unable to read admin password file: %s";
inline constexpr char initConnection[] = "Unable to initialize MySQL connection structure: %s";
inline constexpr char connect[] = "Unable to connect to Vantor Database: %s";
inline constexpr char dbError[] = "DB error (%s) %u: %s";
inline constexpr char dbUnknownError[] = "DB error (%s): unknown error";
inline constexpr char setNamesContext[] = "set names query";
inline constexpr char noConnection[] = "Unable to connect to mysql database\n";
inline constexpr char noConnectionThe[] = "Unable to connect to the mysql database\n";
inline constexpr char domParam[] = "Unable to query domain parameter %s: %s\n";
inline constexpr char domainLimit[] = "Unable to query domain limit %s: %s\n";
inline constexpr char clientEmail[] = "Unable to define clients email: %s\n";
inline constexpr char adminEmail[] = "Unable to define admin email\n";
inline constexpr char clientId[] = "Unable to define client's ID: %s\n";
inline constexpr char domainName[] = "Unable to query domain name: %s\n";
inline constexpr char maxId[] = "Unable to define max id: %s";
inline constexpr char queryValue[] = "Unable to query parameter by query %s: %s\n";
inline constexpr char deleteMisc[] = "Unable to delete parameter %s from misc: %s";
inline constexpr char deleteDomParam[] = "Unable to delete parameter %s from dom_param: %s";
inline constexpr char putMisc[] = "Unable to put parameter %s into misc: %s";
inline constexpr char putMiscNoConnection[] = "Unable to connect to mysql database";
inline constexpr char openAdminPassword[] = "Unable to open admin password file";
inline constexpr char readAdminPassword[] = "Unable to read admin password file";
inline constexpr char missingParameter[] = "Missing parameter '%s' or previous parameter is empty.\n";
inline constexpr char parametersLeft[] =
    "Some parameters in command string are left unprocessed. Check parameters please.";
inline constexpr char alloc[] = "alloc(%zu)";
} // namespace panel_db_msg

// The connection, or NULL after its error was reported (status 0).
st_mysql* panel_db_connect();
// The connection, or NULL with the error text in err (size bytes).
st_mysql* panel_db_open(char* err, size_t size);

// Heap copy of text escaped for a single-quoted literal; NULL for a NULL
// text or when no connection could be made. Free with free().
char* escape_for_db(st_mysql* conn, const char* text);

// The whole admin password file (at most 4095 bytes) without one final
// newline, in a static buffer. Fatal when the file cannot be read.
const char* read_admin_password();

const char* get_dom_param(const char* dom_id, const char* param, st_mysql* conn);
// The named limit of the domain's limit set.
const char* get_domain_limit(const char* dom_id, const char* limit_name, st_mysql* conn);
// The e-mail of the domain's client, else the misc "admin_email"; NULL
// when neither is set.
const char* get_client_email(const char* dom_id, st_mysql* conn);
// Needs a connection; 0 when there is none or nothing is found.
unsigned get_client_id(const char* dom_id, st_mysql* conn);
// The stored name lower-cased, NULL when no domain has it. Fatal on failure.
const char* get_domain_name(const char* name, st_mysql* conn);
// max(id) + 1 of the table (1 when empty); 0 on failure.
unsigned long get_next_id(const char* table, st_mysql* conn);
// The column of the first row of a caller's SQL text.
const char* query_value(const char* sql, st_mysql* conn, unsigned column);
const char* query_first_value(const char* sql, st_mysql* conn);
const char* select_value(const char* keyValue, const char* table, const char* keyColumn, const char* column,
                         st_mysql* conn);
const char* get_misc_param(const char* param, st_mysql* conn);
// The mail server's setting of the first service node.
const char* get_mailserver_setting(const char* name, st_mysql* conn);

// 0 on success, -1 on failure.
int delete_misc_param(const char* param, st_mysql* conn);
int delete_dom_param(const char* dom_id, const char* param, st_mysql* conn);
// A NULL value writes the param column alone.
int put_misc_param(const char* param, const char* value, st_mysql* conn);

// Lower-cased copy (at most 4095 bytes) in a static buffer.
const char* str_tolower_copy(const char* text);
// Fatal when flag is set and value is NULL or empty.
void check_required_param(int flag, const char* value, const char* name);
// Fatal when used and total differ.
void check_params_consumed(int used, int total);
// realloc that never returns NULL: running out of memory is fatal.
void* xrealloc(void* pointer, size_t size);
