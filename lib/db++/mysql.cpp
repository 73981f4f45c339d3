// The panel-database wrapper: query text collected in a string stream and
// sent with its exact length, results copied into rows of owned strings.
// The stream's state is checked before a query leaves: a value that could
// not be inserted leaves the stream failed, and the query is refused
// rather than sent without it.
#include "db++/mysql.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <utility>

#include "postfix-server/panel-db/panel_db.h"

namespace vantor::mysql {

mError::mError(const char* message) : message(message != nullptr ? message : "")
{
}

mError::mError(const std::string& message) : message(message)
{
}

// The message joins the server's code and text with the context and no separator, so a context
// such as msg::executing supplies its own leading space. A null handle and a handle without an
// error both give code 0 and the "Unknown error" form.
mError::mError(MYSQL* handle, const std::string& context)
{
    const unsigned code = handle != nullptr ? mysql_errno(handle) : 0;
    if (code != 0)
        message = "MySQL error " + std::to_string(code) + ": " + mysql_error(handle) + context;
    else
        message = "Unknown error\n" + context;
}

mError::~mError() = default;

const char* mError::what() const noexcept
{
    return message.c_str();
}

// No handle exists until connect() runs. ownsHandle is already true, so a handle that connect()
// later opens is closed by the destructor.
Connection::Connection(bool connect) : handle(nullptr), ownsHandle(true), insertMode(Raw)
{
    if (connect)
        this->connect();
}

Connection::Connection(MYSQL* handle, bool owns) : handle(handle), ownsHandle(owns), insertMode(Raw)
{
}

Connection::~Connection()
{
    if (ownsHandle && handle != nullptr)
        mysql_close(handle);
}

// A handle that is already set is kept as it is, even one that was adopted without ownership.
// ownsHandle changes only once panel_db_connect has given a handle.
void Connection::connect()
{
    if (handle != nullptr)
        return;
    handle = panel_db_connect();
    if (handle == nullptr)
        throw mError(msg::connectionFailed);
    ownsHandle = true;
}

Connection& Connection::operator<<(InsertMode mode)
{
    insertMode = mode;
    return *this;
}

// The mode is read and reset to Raw before anything is written, so even an escape that throws
// leaves the next insertion raw. An int outside the three modes falls to default and drops this
// text.
void Connection::insert(const char* text, size_t length)
{
    const int mode = insertMode;
    insertMode = Raw;
    switch (mode) {
    case Value:
        // A value whose escaping threw is a value left out: the text before
        // it must never reach the server, not even in front of the next query.
        try {
            // length 0 means strlen to escape_value, which for an empty text is 0 too.
            query << escape_value(text, length);
        } catch (...) {
            // The stream stays failed until takeQuery empties and clears it, so the next query
            // throws incompleteQuery instead of being sent.
            query.setstate(std::ios_base::badbit);
            throw;
        }
        break;
    case Name:
        query << escape_name(text, length);
        break;
    case Raw:
        query.write(text, static_cast<std::streamsize>(length));
        break;
    default:
        break;
    }
}

Connection& Connection::operator<<(const char* text)
{
    if (text == nullptr) {
        // Whatever the mode: a value left out would change what the query
        // means, so the query fails instead.
        insertMode = Raw;
        query.setstate(std::ios_base::badbit);
        return *this;
    }
    insert(text, std::strlen(text));
    return *this;
}

Connection& Connection::operator<<(const std::string& text)
{
    insert(text.data(), text.size());
    return *this;
}

// 32 bytes is far more than any "%d" of an int needs. The text then goes through the const char*
// overload, so the current mode applies to the number: escaped in Value mode, backquotes doubled
// in Name mode.
Connection& Connection::operator<<(int number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d", number);
    return *this << text;
}

Connection& Connection::operator<<(unsigned long number)
{
    return *this << std::to_string(number);
}

// "%f" always writes six decimals, so 1.5 is inserted as "1.500000".
Connection& Connection::operator<<(double number)
{
    char text[512]; // "%f" of the largest double has 309 digits before the point
    std::snprintf(text, sizeof text, "%f", number);
    return *this << text;
}

std::string Connection::escape_value(const char* text, size_t length)
{
    if (handle == nullptr)
        throw mError(msg::notConnected);
    if (text == nullptr)
        throw mError(msg::incompleteQuery);
    if (length == 0)
        length = std::strlen(text);
    // This guard keeps 2 * length + 1 below the size_t maximum, so the buffer size below cannot
    // wrap.
    if (length > (static_cast<size_t>(-1) - 1) / 2)
        throw std::bad_alloc();
    // The worst case escapes every byte, which doubles the length, and the client library also
    // writes a terminating NUL.
    std::string out(2 * length + 1, '\0');
    const unsigned long n = mysql_real_escape_string(handle, out.data(), text, length);
    if (n == static_cast<unsigned long>(-1))
        throw mError(handle, msg::escapeFailed);
    // The buffer is cut to the escaped length. For example, "a'b" (3 bytes) gets a 7-byte buffer
    // and comes back as the 4 bytes a\'b.
    out.resize(n);
    return out;
}

// Unlike escape_value, a null text gives an empty name rather than an error. The surrounding
// backquotes are not added, so "a`b" becomes a``b.
std::string Connection::escape_name(const char* text, size_t length)
{
    std::string out;
    if (text == nullptr)
        return out;
    if (length == 0)
        length = std::strlen(text);
    out.reserve(length + 2);
    for (size_t i = 0; i < length; ++i) {
        out += text[i];
        if (text[i] == '`')
            out += '`';
    }
    return out;
}

std::string Connection::takeQuery()
{
    // The failure is noted before the reset, because clear() erases it. Emptying and resetting
    // happen before either throw, so no text or mode carries over into the next query.
    const bool failed = query.fail();
    std::string text = failed ? std::string() : query.str();
    query.str(std::string());
    query.clear();
    insertMode = Raw;
    if (handle == nullptr)
        throw mError(msg::notConnected);
    if (failed)
        throw mError(msg::incompleteQuery);
    return text;
}

long Connection::execute()
{
    const std::string text = takeQuery();
    if (mysql_real_query(handle, text.data(), text.size()) != 0)
        throw mError(handle, msg::executing + text);
    long number = 0;
    // Only the first run of digits counts. For an info text "Records: 12  Duplicates: 0", the loop
    // stops after 12.
    if (const char* info = mysql_info(handle)) {
        const char* digits = std::strpbrk(info, "0123456789");
        for (; digits != nullptr && *digits >= '0' && *digits <= '9'; ++digits)
            number = number * 10 + (*digits - '0');
    }
    // A zero from the info text, or a missing info text, falls back to the affected-row count.
    if (number != 0)
        return number;
    return static_cast<long>(mysql_affected_rows(handle));
}

void Connection::test()
{
    // Opening a connection here makes the test throw when the panel database is unreachable, even
    // though escape_name itself needs no handle.
    Connection conn(true);
    const char* file = std::strrchr(__FILE__, '/');
    file = file != nullptr ? file + 1 : __FILE__;
    const char* const samples[] = {"aaaa", "a`aaa", "a``aaa", "a``aa`a"};
    for (const char* sample : samples) {
        std::cerr << __PRETTY_FUNCTION__ << "(" << file << ":" << __LINE__ << ")"
                  << "conn.escape_name(\"" << sample << "\")"
                  << "=" << conn.escape_name(sample, 0) << "\n"
                  << std::flush;
    }
}

Result::Result(Connection& connection) : result(nullptr), fields(nullptr)
{
    const std::string text = connection.takeQuery();
    MYSQL* handle = connection.handle;
    // The query is sent with its exact length, so NUL bytes inside it are kept.
    if (mysql_real_query(handle, text.data(), text.size()) != 0)
        throw mError(handle, msg::executing + text);
    result = mysql_store_result(handle);
    // A statement that returns no rows also gives a null result, so it throws here.
    if (result == nullptr)
        throw mError(handle, msg::fetching + text);
    // The field array belongs to the result and is freed with it, so it is always moved together
    // with result.
    fields = mysql_fetch_fields(result);
}

Result::~Result()
{
    if (result != nullptr)
        mysql_free_result(result);
}

Result::Result(Result&& other) noexcept
    : result(std::exchange(other.result, nullptr)), fields(std::exchange(other.fields, nullptr))
{
}

Result& Result::operator=(Result&& other) noexcept
{
    // Without this check, a self-move would free the result and then take the freed pointer back.
    if (this != &other) {
        if (result != nullptr)
            mysql_free_result(result);
        result = std::exchange(other.result, nullptr);
        fields = std::exchange(other.fields, nullptr);
    }
    return *this;
}

bool Result::fetchRow(Row& row)
{
    if (result == nullptr)
        return false;
    MYSQL_ROW values = mysql_fetch_row(result);
    if (values == nullptr)
        return false;
    // The lengths let values that hold NUL bytes be copied whole.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    row.clear();
    const unsigned count = mysql_num_fields(result);
    for (unsigned i = 0; i < count; ++i) {
        Field field;
        field.isNull = values[i] == nullptr;
        if (!field.isNull)
            field.value.assign(values[i], lengths[i]);
        std::string name = fields[i].name != nullptr ? std::string(fields[i].name, fields[i].name_length) : "";
        // For "SELECT a, a", the second a throws. The row is then left with the columns already
        // copied, not with its old content.
        if (row.count(name) != 0)
            throw mError(msg::duplicatedField + name + msg::duplicatedFieldEnd);
        row.emplace(std::move(name), std::move(field));
    }
    return true;
}

} // namespace vantor::mysql
