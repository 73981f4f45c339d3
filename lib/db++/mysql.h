// A thin C++ wrapper over the MySQL client API for queries on the panel
// database: a connection that builds its query text by stream insertion,
// each value written raw or escaped for a quoted literal or a backquoted
// identifier, a result walked row by row as column-name to value maps, and
// mError for every failure. A value that cannot be inserted (a NULL text)
// fails the query as a whole: an incomplete text is never sent.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include <mysql.h>

namespace vantor::mysql {

class mError : public std::exception {
public:
    explicit mError(const char* message);
    explicit mError(const std::string& message);
    // "MySQL error N: <server text><context>", or "Unknown error\n" and the
    // context when the handle holds no error.
    mError(MYSQL* handle, const std::string& context);
    ~mError() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

namespace msg {
inline constexpr char connectionFailed[] = "connection failed";
inline constexpr char notConnected[] = "not connected";
inline constexpr char incompleteQuery[] = "query text is incomplete: a value could not be inserted";
inline constexpr char escapeFailed[] = "value could not be escaped";
inline constexpr char executing[] = " executing query: ";
inline constexpr char fetching[] = " fetching result of query: ";
inline constexpr char duplicatedField[] = "duplicated field ";
inline constexpr char duplicatedFieldEnd[] = " in query";
} // namespace msg

struct Field {
    std::string value;
    bool isNull = false; // SQL NULL; value is then empty
};

using Row = std::map<std::string, Field>;

class Connection {
public:
    // Unscoped so that an arbitrary int can be set as well; any value other
    // than these drops the next insertion.
    enum InsertMode : int { Value = 0, Name = 1, Raw = 2 };

    // Opens the panel database at once when connect is true.
    explicit Connection(bool connect);
    Connection(MYSQL* handle, bool owns);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Nothing when connected; else panel_db_connect, mError "connection
    // failed" when that gives no handle.
    void connect();
    MYSQL* getHandle() const { return handle; }

    // The next insertion only; every insertion returns to Raw.
    void setInsertMode(int mode) { insertMode = mode; }
    Connection& operator<<(InsertMode mode);

    // A NULL text fails the stream, and with it the query.
    Connection& operator<<(const char* text);
    // The whole string, NUL bytes and all.
    Connection& operator<<(const std::string& text);
    Connection& operator<<(int number);
    Connection& operator<<(unsigned long number);
    Connection& operator<<(double number);

    // For a single-quoted literal; length 0 means strlen(text). Needs a
    // connected handle (mError otherwise).
    std::string escape_value(const char* text, size_t length);
    // For a backquoted identifier: every backquote doubled.
    static std::string escape_name(const char* text, size_t length);

    // Runs a statement without rows: the first number of the server's info
    // text when there is one and it is not 0, else the affected rows.
    long execute();

    // Prints escape_name of four samples on standard error.
    static void test();

private:
    friend class Result;

    void insert(const char* text, size_t length);
    // The query text; the stream is emptied and the mode reset. An
    // unconnected handle or a failed stream throws.
    std::string takeQuery();

    MYSQL* handle;
    bool ownsHandle;
    std::ostringstream query;
    int insertMode;
};

class Result {
public:
    // Runs the connection's query; one without a result set is an error.
    explicit Result(Connection& connection);
    ~Result();
    Result(Result&& other) noexcept;
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    // The next row into row (cleared first); false, row untouched, at the end.
    bool fetchRow(Row& row);

private:
    MYSQL_RES* result;
    MYSQL_FIELD* fields;
};

} // namespace vantor::mysql
