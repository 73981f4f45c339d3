// Panel-database connection and plain queries over the MySQL client API.
// The password is held only as long as the connection attempt needs it:
// every copy of it here, and the client library's own, is wiped once the
// server has answered, and no message ever carries it. SQL texts are built
// in growing strings, so no value is ever cut short in a query.
#include "postfix-server/panel-db/panel_db.h"

#include <fcntl.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "postfix-server/panel-db/panel_db_call.h"
#include "runtime/heap_text.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/secret.h"
#include "runtime/stream_io.h"
#include "runtime/unique_fd.h"
#include "runtime/vnt_conf.h"

namespace {

using panel_db_call::CallConnection;
using panel_db_call::ResultPtr;

namespace msg = panel_db_msg;

using vantor::SecretText;
using vantor::wipe_secret;

using vantor::HeapText;

// The first line of the admin password file, without its newline, as
// fgets would give it: what follows the first newline is wiped.
bool read_password_line(SecretText& password, char* err, size_t size)
{
    // Reads the password file itself when the DSN holds no password; the descriptor closes on
    // every return through UniqueFd.
    const vantor::UniqueFd file{open(ADMIN_PASSWORD_PATH, O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) {
        std::snprintf(err, size, msg::openPasswordFile, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) {
        std::snprintf(err, size, msg::statPasswordFile, std::strerror(errno));
        return false;
    }
    // A negative size is taken as 0, which leaves nothing to read and so fails below; the buffer
    // gets one byte more than the file so the text is always terminated by calloc's zero.
    const size_t length = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    password.reset(static_cast<char*>(std::calloc(length + 1, 1)), length + 1);
    if (password.text == nullptr) {
        std::snprintf(err, size, msg::allocPassword);
        return false;
    }
    errno = 0;
    const ssize_t filled = read_all(file.get(), password.text, length);
    // An empty file counts as a failure too, so a connection is never tried with an empty password
    // from here; errno may then still be 0.
    if (filled <= 0) {
        std::snprintf(err, size, msg::readPasswordFile, std::strerror(errno));
        return false;
    }
    const size_t got = static_cast<size_t>(filled);
    // For a file "pw\nrest" (7 bytes) the wipe starts at index 2 and covers 5 bytes, leaving "pw"
    // terminated where the newline was.
    if (char* newline = static_cast<char*>(std::memchr(password.text, '\n', got)))
        wipe_secret(newline, got - static_cast<size_t>(newline - password.text));
    return true;
}

// Closes the handle unless it is released to the caller.
struct HandleGuard {
    // Owned until release(); the destructor closes it on every early return of panel_db_open.
    MYSQL* handle;
    ~HandleGuard()
    {
        if (handle != nullptr)
            mysql_close(handle);
    }
    MYSQL* release()
    {
        MYSQL* h = handle;
        handle = nullptr;
        return h;
    }
};

// A report that carries no stale errno: the cause is the database's.
__attribute__((format(printf, 2, 3))) void report(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    errno = 0;
    // errno is cleared so the report does not append an unrelated system error left over from
    // earlier calls.
    vprint_error(status, format, args);
    va_end(args);
}

// value escaped on conn for a single-quoted literal.
std::string escaped(MYSQL* conn, const char* value)
{
    const size_t length = std::strlen(value);
    // Twice the length plus one is the most mysql_real_escape_string can write, since each byte
    // escapes to at most two.
    std::string out(2 * length + 1, '\0');
    const unsigned long n = mysql_real_escape_string(conn, out.data(), value, length);
    // A failed escape gives an empty value rather than an unescaped one.
    out.resize(n == static_cast<unsigned long>(-1) ? 0 : n);
    return out;
}

std::string quoted(MYSQL* conn, const char* value)
{
    // A null value becomes the empty literal ''.
    return "'" + escaped(conn, value != nullptr ? value : "") + "'";
}

// A table or column name as a backquoted identifier.
std::string identifier(const char* name)
{
    // Backquotes inside the name are doubled, so "a`b" becomes `a``b` and cannot end the
    // identifier early.
    std::string out = "`";
    for (const char* c = name != nullptr ? name : ""; *c != '\0'; ++c) {
        if (*c == '`')
            out += '`';
        out += *c;
    }
    return out + "`";
}

// Copies value (length bytes, NULL for SQL NULL) into buffer, cut to fit.
const char* keep(char* buffer, const char* value, unsigned long length)
{
    // An SQL NULL is stored as the empty string, so callers cannot tell it from an empty value.
    if (value == nullptr)
        length = 0;
    // buffer must hold PANEL_DB_VALUE_SIZE bytes; a longer value is cut to PANEL_DB_VALUE_SIZE - 1
    // bytes plus the terminator.
    if (length > PANEL_DB_VALUE_SIZE - 1)
        length = PANEL_DB_VALUE_SIZE - 1;
    if (length > 0)
        std::memcpy(buffer, value, length);
    buffer[length] = '\0';
    return buffer;
}

enum class Fetch { failed, none, found };

// The column of the first row of sql, copied into buffer; mysql_error
// holds the cause of a failure (or the column is out of range).
Fetch fetch_first(MYSQL* conn, const std::string& sql, unsigned column, char* buffer)
{
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0)
        return Fetch::failed;
    ResultPtr result(mysql_store_result(conn));
    if (!result)
        return Fetch::failed;
    // The buffer is emptied only once the query has succeeded: on none the caller sees "", on
    // failed it keeps whatever an earlier call left in it.
    keep(buffer, "", 0);
    MYSQL_ROW row = mysql_fetch_row(result.get());
    // A column past the last one counts as no row, so query_value returns "" for it rather than
    // failing.
    if (row == nullptr || column >= mysql_num_fields(result.get()))
        return Fetch::none;
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    // The lengths from the server are used, not strlen, so the copy counts every byte of the
    // value.
    keep(buffer, row[column], lengths != nullptr ? lengths[column] : 0);
    return Fetch::found;
}

int run_change(MYSQL* conn, const std::string& sql)
{
    return mysql_real_query(conn, sql.data(), sql.size()) == 0 ? 0 : -1;
}

} // namespace

MYSQL* panel_db_open(char* err, size_t size)
{
    SecretText host(ini_get_value(PANEL_DSN_PATH, PANEL_DSN_SECTION, "host"));
    SecretText port(ini_get_value(PANEL_DSN_PATH, PANEL_DSN_SECTION, "port"));
    SecretText user(ini_get_value(PANEL_DSN_PATH, PANEL_DSN_SECTION, "username"));
    SecretText password(ini_get_value(PANEL_DSN_PATH, PANEL_DSN_SECTION, "password"));
    SecretText dbname(ini_get_value(PANEL_DSN_PATH, PANEL_DSN_SECTION, "dbname"));
    // err is emptied first so a success leaves no earlier message in it.
    if (err != nullptr && size > 0)
        err[0] = '\0';
    char dummy[1];
    // Without a usable err buffer the messages go to a one-byte local buffer, so every snprintf
    // below still has somewhere to write.
    if (err == nullptr || size == 0) {
        err = dummy;
        size = sizeof dummy;
    }

    if (password.text == nullptr && !read_password_line(password, err, size))
        return nullptr;

    // mysql_init returns null only when it cannot allocate, hence the ENOMEM report.
    HandleGuard guard{mysql_init(nullptr)};
    if (guard.handle == nullptr) {
        errno = ENOMEM;
        std::snprintf(err, size, msg::initConnection, std::strerror(ENOMEM));
        return nullptr;
    }
    // Port 0 leaves the choice of port to the client library; host, user and database fall back to
    // fixed defaults when the DSN lacks them.
    const unsigned port_number = port.text != nullptr ? static_cast<unsigned>(std::strtoul(port.text, nullptr, 10)) : 0;
    MYSQL* connected = mysql_real_connect(
        guard.handle, host.text != nullptr ? host.text : "localhost", user.text != nullptr ? user.text : "admin",
        password.text, dbname.text != nullptr ? dbname.text : "vnt", port_number, vnt_conf_get(MYSQL_SOCKET), 0);
    // The client library keeps a copy for reconnects, which are never made.
    if (guard.handle->passwd != nullptr)
        wipe_secret(guard.handle->passwd, std::strlen(guard.handle->passwd));
    // The library's copy was wiped before this check, so it is gone whether or not the connection
    // succeeded.
    if (connected == nullptr) {
        std::snprintf(err, size, msg::connect, mysql_error(guard.handle));
        return nullptr;
    }
    if (mysql_errno(guard.handle) != 0)
        return nullptr;
    // SET NAMES makes the server read and send this connection's text as utf8; a failure with an
    // error code ends the open, and the guard then closes the handle.
    if (mysql_query(guard.handle, "SET NAMES utf8") != 0) {
        const unsigned code = mysql_errno(guard.handle);
        if (code != 0)
            std::snprintf(err, size, msg::dbError, msg::setNamesContext, code, mysql_error(guard.handle));
        else
            std::snprintf(err, size, msg::dbUnknownError, msg::setNamesContext);
    }
    if (mysql_errno(guard.handle) != 0)
        return nullptr;
    // Releasing the handle keeps the guard from closing it; the caller now owns it and must close
    // it.
    return guard.release();
}

MYSQL* panel_db_connect()
{
    // One byte more than PANEL_DB_VALUE_SIZE leaves room for a message that quotes a full server
    // error.
    char err[PANEL_DB_VALUE_SIZE + 1];
    MYSQL* conn = panel_db_open(err, sizeof err);
    if (conn == nullptr)
        report(0, "%s", err);
    return conn;
}

char* escape_for_db(MYSQL* conn, const char* text)
{
    // A null text returns null without a report; any other failure is reported.
    if (text == nullptr)
        return nullptr;
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnection);
        return nullptr;
    }
    const size_t length = std::strlen(text);
    // xrealloc on a null pointer allocates fresh memory and ends the program when it cannot; the
    // caller frees the result.
    char* out = static_cast<char*>(xrealloc(nullptr, 2 * length + 1));
    const unsigned long n = mysql_real_escape_string(call.get(), out, text, length);
    if (n == static_cast<unsigned long>(-1))
        out[0] = '\0';
    return out;
}

const char* read_admin_password()
{
    // One buffer for all calls: the returned pointer holds the password only until the next call
    // wipes it.
    static char buffer[PANEL_DB_VALUE_SIZE];
    // A longer password of an earlier call must not linger past this one's
    // end, nor a partial one past a failed read.
    wipe_secret(buffer, sizeof buffer);
    const vantor::UniqueFd file{open(ADMIN_PASSWORD_PATH, O_RDONLY | O_CLOEXEC)};
    // print_error with status 1 ends the program, so no read is tried on a file that did not open.
    if (file.get() < 0)
        print_error(1, msg::openAdminPassword);
    // One byte less than the buffer leaves room for the terminator; a longer password is cut to
    // fit.
    const ssize_t got = read_all(file.get(), buffer, sizeof buffer - 1);
    if (got < 0) {
        wipe_secret(buffer, sizeof buffer); // keeps errno for the report
        print_error(1, msg::readAdminPassword);
    }
    // A failed read has ended the program in print_error.
    const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
    buffer[length] = '\0';
    // Only one trailing newline is removed: "pw\n" gives "pw", while "pw\r\n" keeps its CR.
    if (length > 0 && buffer[length - 1] == '\n')
        buffer[length - 1] = '\0';
    return buffer;
}

const char* get_dom_param(const char* dom_id, const char* param, MYSQL* conn)
{
    static char buffer[PANEL_DB_VALUE_SIZE];
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnection);
        return nullptr;
    }
    const std::string sql = "SELECT val FROM dom_param WHERE dom_id=" + quoted(call.get(), dom_id) +
                            " AND param=" + quoted(call.get(), param);
    // No matching row gives "" rather than null, so a caller cannot tell an absent parameter from
    // an empty one.
    if (fetch_first(call.get(), sql, 0, buffer) == Fetch::failed) {
        report(0, msg::domParam, param != nullptr ? param : "", mysql_error(call.get()));
        return nullptr;
    }
    return buffer;
}

const char* get_domain_limit(const char* dom_id, const char* limit_name, MYSQL* conn)
{
    static char buffer[PANEL_DB_VALUE_SIZE];
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnectionThe);
        return nullptr;
    }
    // The limit is looked up through the domain's limits row; both values are quoted, so names
    // with quotes stay inside their literals.
    const std::string sql = "SELECT l.value FROM domains d, Limits l WHERE d.id=" + quoted(call.get(), dom_id) +
                            " AND l.id=d.limits_id AND l.limit_name=" + quoted(call.get(), limit_name);
    if (fetch_first(call.get(), sql, 0, buffer) == Fetch::failed) {
        report(0, msg::domainLimit, limit_name != nullptr ? limit_name : "", mysql_error(call.get()));
        return nullptr;
    }
    return buffer;
}

const char* get_client_email(const char* dom_id, MYSQL* conn)
{
    static char buffer[PANEL_DB_VALUE_SIZE];
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnectionThe);
        return nullptr;
    }
    const std::string sql =
        "SELECT c.email FROM clients c, domains d WHERE d.id=" + quoted(call.get(), dom_id) + " AND c.id=d.cl_id";
    if (fetch_first(call.get(), sql, 0, buffer) == Fetch::failed) {
        report(0, msg::clientEmail, mysql_error(call.get()));
        return nullptr;
    }
    // A client without an email falls back to the admin_email misc parameter.
    if (buffer[0] != '\0')
        return buffer;
    const char* admin = get_misc_param("admin_email", call.get());
    if (admin == nullptr || admin[0] == '\0') {
        report(0, msg::adminEmail);
        return nullptr;
    }
    // get_misc_param answers from query_value's buffer, so the address is copied into this
    // function's own, where the next query_value call cannot overwrite it.
    return keep(buffer, admin, std::strlen(admin));
}

unsigned get_client_id(const char* dom_id, MYSQL* conn)
{
    // Unlike the other queries this one never opens a connection; it needs one from the caller.
    if (conn == nullptr)
        return 0;
    char buffer[PANEL_DB_VALUE_SIZE];
    const std::string sql =
        "SELECT c.id FROM clients c, domains d WHERE d.id=" + quoted(conn, dom_id) + " AND c.id=d.cl_id";
    if (fetch_first(conn, sql, 0, buffer) == Fetch::failed) {
        report(0, msg::clientId, mysql_error(conn));
        return 0;
    }
    unsigned id = 0;
    // 0 stands for every failure: no connection, a failed query, no row or a value that is not a
    // number.
    if (std::sscanf(buffer, "%u", &id) != 1)
        return 0;
    return id;
}

const char* get_domain_name(const char* name, MYSQL* conn)
{
    static char buffer[PANEL_DB_VALUE_SIZE];
    CallConnection call(conn);
    // Status 1 ends the program, so without a connection or on a failed query nothing past the
    // report runs.
    if (call.get() == nullptr)
        report(1, msg::noConnectionThe);
    const std::string sql = "SELECT name FROM domains WHERE name=" + quoted(call.get(), name);
    const Fetch fetched = fetch_first(call.get(), sql, 0, buffer);
    if (fetched == Fetch::failed)
        report(1, msg::domainName, mysql_error(call.get()));
    if (fetched == Fetch::none)
        return nullptr;
    // The name comes back lowercased in str_tolower_copy's buffer, which the next call to that
    // function overwrites.
    return str_tolower_copy(buffer);
}

unsigned long get_next_id(const char* table, MYSQL* conn)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnectionThe);
        return 0;
    }
    char buffer[PANEL_DB_VALUE_SIZE];
    const std::string sql = "SELECT MAX(id) FROM " + identifier(table);
    if (fetch_first(call.get(), sql, 0, buffer) == Fetch::failed) {
        report(0, msg::maxId, mysql_error(call.get()));
        return 0;
    }
    // MAX(id) of an empty table is NULL, which keep stores as "" and strtoul reads as 0, giving 1;
    // a largest id of 41 gives 42. A failure gives 0.
    return std::strtoul(buffer, nullptr, 10) + 1;
}

const char* query_value(const char* sql, MYSQL* conn, unsigned column)
{
    // Shared by query_first_value, select_value and get_misc_param: each result lasts only until
    // the next of these calls.
    static char buffer[PANEL_DB_VALUE_SIZE];
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnectionThe);
        return nullptr;
    }
    // A null query is sent as an empty text, which the server rejects and which is then reported.
    const std::string text = sql != nullptr ? sql : "";
    if (fetch_first(call.get(), text, column, buffer) == Fetch::failed) {
        report(0, msg::queryValue, text.c_str(), mysql_error(call.get()));
        return nullptr;
    }
    return buffer;
}

const char* query_first_value(const char* sql, MYSQL* conn)
{
    return query_value(sql, conn, 0);
}

const char* select_value(const char* keyValue, const char* table, const char* keyColumn, const char* column,
                         MYSQL* conn)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnectionThe);
        return nullptr;
    }
    const std::string sql = "SELECT " + identifier(column) + " FROM " + identifier(table) + " WHERE " +
                            identifier(keyColumn) + "=" + quoted(call.get(), keyValue);
    // The connection already obtained is passed on, so query_value uses it for the query instead
    // of getting another.
    return query_value(sql.c_str(), call.get(), 0);
}

const char* get_misc_param(const char* param, MYSQL* conn)
{
    return select_value(param, "misc", "param", "val", conn);
}

const char* get_mailserver_setting(const char* name, MYSQL* conn)
{
    static char buffer[PANEL_DB_VALUE_SIZE];
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnection);
        return nullptr;
    }
    const std::string sql = "SELECT value FROM ServiceNodeConfiguration WHERE name=" + quoted(call.get(), name) +
                            " AND serviceNodeId=1 AND section='mailServer'";
    if (fetch_first(call.get(), sql, 0, buffer) == Fetch::failed) {
        report(0, msg::domParam, name != nullptr ? name : "", mysql_error(call.get()));
        return nullptr;
    }
    return buffer;
}

int delete_misc_param(const char* param, MYSQL* conn)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnection);
        return -1;
    }
    // Deleting a parameter that is not there still succeeds: only a failed statement gives -1.
    if (run_change(call.get(), "DELETE FROM misc WHERE param=" + quoted(call.get(), param)) != 0) {
        report(0, msg::deleteMisc, param != nullptr ? param : "", mysql_error(call.get()));
        return -1;
    }
    return 0;
}

int delete_dom_param(const char* dom_id, const char* param, MYSQL* conn)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::noConnection);
        return -1;
    }
    const std::string sql =
        "DELETE FROM dom_param WHERE dom_id=" + quoted(call.get(), dom_id) + " AND param=" + quoted(call.get(), param);
    if (run_change(call.get(), sql) != 0) {
        report(0, msg::deleteDomParam, param != nullptr ? param : "", mysql_error(call.get()));
        return -1;
    }
    return 0;
}

int put_misc_param(const char* param, const char* value, MYSQL* conn)
{
    CallConnection call(conn);
    if (call.get() == nullptr) {
        report(0, msg::putMiscNoConnection);
        return -1;
    }
    // Without a value only param is written, so val takes the column's default; REPLACE first
    // removes any row that has the same unique key.
    const std::string sql = value == nullptr ? "REPLACE INTO misc (param) VALUES (" + quoted(call.get(), param) + ")"
                                             : "REPLACE INTO misc (param, val) VALUES (" + quoted(call.get(), param) +
                                                   ", " + quoted(call.get(), value) + ")";
    if (run_change(call.get(), sql) != 0) {
        report(0, msg::putMisc, param != nullptr ? param : "", mysql_error(call.get()));
        return -1;
    }
    return 0;
}

const char* str_tolower_copy(const char* text)
{
    static char buffer[PANEL_DB_VALUE_SIZE];
    size_t i = 0;
    // Bytes go through unsigned char because tolower is undefined for negative values other than
    // EOF; the copy is cut at PANEL_DB_VALUE_SIZE - 1 bytes and a null text gives "".
    for (; text != nullptr && text[i] != '\0' && i < sizeof buffer - 1; ++i)
        buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    buffer[i] = '\0';
    return buffer;
}

void check_required_param(int flag, const char* value, const char* name)
{
    // A flag of zero marks the parameter optional; a required one that is null or empty ends the
    // program.
    if (flag != 0 && (value == nullptr || value[0] == '\0'))
        report(1, msg::missingParameter, name != nullptr ? name : "");
}

void check_params_consumed(int used, int total)
{
    // Any count left unconsumed, or more consumed than given, ends the program.
    if (used != total)
        report(1, msg::parametersLeft);
}

void* xrealloc(void* pointer, size_t size)
{
    void* grown = std::realloc(pointer, size);
    // A null answer to size 0 is not an error; any other failure ends the program, so callers
    // never see null for a nonzero size.
    if (grown == nullptr && size != 0) {
        errno = ENOMEM;
        print_error(1, msg::alloc, size);
    }
    return grown;
}
