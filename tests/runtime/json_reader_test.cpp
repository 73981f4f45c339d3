// Pull reader: decoding, number rules, positions after failures, messages,
// skipping (including documents nested far deeper than any call stack).
#include "runtime/json_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One document in its own writable buffer, with its reader.
class Doc {
public:
    // `text_` is declared before `reader_` and so is built first. The reader works directly on
    // `text_`'s own writable buffer, which must outlive it. Copying is deleted because a copy
    // would hold the same reader pointer and free it a second time.
    explicit Doc(std::string text) : text_(std::move(text)), reader_(json_reader_new(text_.data(), nullptr)) {}
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    ~Doc() { json_reader_free(reader_); }

    json_reader* get() const { return reader_; }
    json_reader* operator->() const { return reader_; }
    // The number of characters the reader has consumed. The tests use it as the position a call
    // stops at, or fails at.
    size_t offset() const { return reader_->pos - reader_->start; }
    // The message as binding code would see it right after the failing call.
    std::string message() const
    {
        // `json_error_message` appends any pending system error. Clearing `errno` first keeps
        // failures left over from earlier library calls out of the expected text.
        errno = 0;
        return json_error_message(reader_);
    }

private:
    std::string text_;
    json_reader* reader_;
};

// `offset` is where the reader stands after the call: just past the closing quote on success, or
// at the offending character on failure.
struct StringCase {
    std::string doc;
    const char* text; // null when the read fails
    int error;
    size_t offset;
};

TEST(JsonReadString, DecodesInPlaceOrStopsAtTheFault)
{
    const StringCase cases[] = {
        {R"("plain")", "plain", JSON_OK, 7},
        {" \n\t\"x\"", "x", JSON_OK, 6},
        {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t", JSON_OK, 18},
        {R"("a\u0000b")", "a", JSON_OK, 10},
        {R"("\u0041")", nullptr, JSON_ERR_UNICODE, 1},
        {R"("ab\u00")", nullptr, JSON_ERR_UNICODE, 3},
        {R"("a\x")", nullptr, JSON_ERR_ESCAPE, 2},
        {"\"a\\", nullptr, JSON_ERR_ESCAPE, 2},
        {"\"a\tb\"", nullptr, JSON_ERR_STRING_CHAR, 2},
        {"\"\x01\"", nullptr, JSON_ERR_STRING_CHAR, 1},
        {"\"b\xc3\xbc\"", nullptr, JSON_ERR_STRING_CHAR, 2},
        {"\"abc", nullptr, JSON_ERR_PREMATURE_END, 4},
        {"", nullptr, JSON_ERR_PREMATURE_END, 0},
        {"  x", nullptr, JSON_ERR_STRING_EXPECTED, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc doc(c.doc);
        const char* text = json_read_string(doc.get());
        // A null `text` marks a case expected to fail, and then the call must return null.
        if (c.text)
            EXPECT_STREQ(text, c.text);
        else
            EXPECT_EQ(text, nullptr);
        EXPECT_EQ(doc->error, c.error);
        EXPECT_EQ(doc.offset(), c.offset);
    }
}

TEST(JsonReadString, ReturnsPointersIntoTheDocumentThatStayValid)
{
    // Strings are decoded inside this buffer. `first` points at offset 2, just past the '[' and
    // the opening quote. Its "\\n" escape shrinks in place to a newline, and the later reads leave
    // it intact.
    std::string buffer = R"(["one\n", "two"])";
    json_reader* r = json_reader_new(buffer.data(), nullptr);
    ASSERT_EQ(json_array_begin(r), 0);
    const char* first = json_read_string(r);
    // `json_array_next` returns 0 after a ',' when another element follows, and 1 at the closing
    // ']'.
    ASSERT_EQ(json_array_next(r), 0);
    const char* second = json_read_string(r);
    EXPECT_EQ(json_array_next(r), 1);
    EXPECT_STREQ(first, "one\n");
    EXPECT_STREQ(second, "two");
    EXPECT_EQ(first, buffer.data() + 2);
    json_reader_free(r);
}

// Each integer read returns its value as text so that one table holds all widths.
using IntRead = std::string (*)(json_reader*);
// Each wrapper turns its result into text with `std::to_string`, so one table column can hold both
// signed 64-bit and unsigned 64-bit values.
std::string int64_read(json_reader* r)
{
    return std::to_string(json_read_int64(r));
}
std::string uint64_read(json_reader* r)
{
    return std::to_string(json_read_uint64(r));
}
std::string int32_read(json_reader* r)
{
    return std::to_string(json_read_int32(r));
}
std::string uint32_read(json_reader* r)
{
    return std::to_string(json_read_uint32(r));
}

struct IntCase {
    const char* name;
    IntRead read;
    std::string doc;
    std::string value;
    int error;
    size_t offset;
};

// Examples. "010" is read as octal 8, "0x1F" as 31, and a leading '+' is accepted. A range failure
// returns 0 and leaves the reader at 0. For the 64-bit readers a format failure stops at the
// offending character ("12.5" at the '.', offset 2). For the 32-bit readers every failure rewinds
// to 0, before the leading blanks.
TEST(JsonReadInteger, BasesRangesAndFailurePositions)
{
    const IntCase cases[] = {
        {"int64", int64_read, "10", "10", JSON_OK, 2},
        {"int64", int64_read, "010", "8", JSON_OK, 3},
        {"int64", int64_read, "0x1F", "31", JSON_OK, 4},
        {"int64", int64_read, "  +7,", "7", JSON_OK, 4},
        {"int64", int64_read, "-9223372036854775808", "-9223372036854775808", JSON_OK, 20},
        {"int64", int64_read, "9223372036854775808", "0", JSON_ERR_NUMBER_RANGE, 0},
        {"int64", int64_read, "12.5", "0", JSON_ERR_NUMBER_FORMAT, 2},
        {"int64", int64_read, "1e5", "0", JSON_ERR_NUMBER_FORMAT, 1},
        {"int64", int64_read, "3E1", "0", JSON_ERR_NUMBER_FORMAT, 1},
        {"int64", int64_read, " abc", "0", JSON_ERR_NUMBER_EXPECTED, 0},
        {"int64", int64_read, "-", "0", JSON_ERR_NUMBER_EXPECTED, 0},
        {"uint64", uint64_read, "18446744073709551615", "18446744073709551615", JSON_OK, 20},
        {"uint64", uint64_read, "18446744073709551616", "0", JSON_ERR_NUMBER_RANGE, 0},
        {"uint64", uint64_read, "0x10", "16", JSON_OK, 4},
        {"uint64", uint64_read, " -1", "0", JSON_ERR_NUMBER_FORMAT, 1},
        {"uint64", uint64_read, "7.0", "0", JSON_ERR_NUMBER_FORMAT, 1},
        {"int32", int32_read, "2147483647", "2147483647", JSON_OK, 10},
        {"int32", int32_read, "-2147483648", "-2147483648", JSON_OK, 11},
        {"int32", int32_read, "2147483648", "0", JSON_ERR_NUMBER_RANGE, 0},
        {"int32", int32_read, "  -2147483649", "0", JSON_ERR_NUMBER_RANGE, 0},
        {"int32", int32_read, "  12.5", "0", JSON_ERR_NUMBER_FORMAT, 0},
        {"uint32", uint32_read, "4294967295", "4294967295", JSON_OK, 10},
        {"uint32", uint32_read, "4294967296", "0", JSON_ERR_NUMBER_RANGE, 0},
        {"uint32", uint32_read, "  -0", "0", JSON_ERR_NUMBER_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.doc);
        Doc doc(c.doc);
        EXPECT_EQ(c.read(doc.get()), c.value);
        EXPECT_EQ(doc->error, c.error);
        EXPECT_EQ(doc.offset(), c.offset);
    }
}

// With `ERANGE` already in `errno`, reading "5" must still succeed. This only holds if each reader
// clears `errno` before converting and then checks it.
TEST(JsonReadInteger, AnErrnoLeftFromEarlierIsNotAnOverflow)
{
    for (const IntRead read : {int64_read, uint64_read, int32_read, uint32_read}) {
        Doc doc("5");
        errno = ERANGE;
        EXPECT_EQ(read(doc.get()), "5");
        EXPECT_EQ(doc->error, JSON_OK);
    }
}

TEST(JsonReadLiteral, PrefixMatchAndFailurePosition)
{
    struct Case {
        std::string doc;
        bool is_null;
        int value;
        int error;
        size_t offset;
    };
    // Literals match as prefixes: "truex" reads true and stops at 4. On failure the reader stays
    // at the literal's first letter, after the blanks. `json_read_null` returns 0 on success and
    // the error code itself on failure.
    const Case cases[] = {
        {" true", false, 1, JSON_OK, 5},
        {"truex", false, 1, JSON_OK, 4},
        {"false,", false, 0, JSON_OK, 5},
        {"  tru", false, 0, JSON_ERR_BOOL_EXPECTED, 2},
        {"1", false, 0, JSON_ERR_BOOL_EXPECTED, 0},
        {"\nnull", true, 0, JSON_OK, 5},
        {" nul", true, JSON_ERR_NULL_EXPECTED, JSON_ERR_NULL_EXPECTED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc doc(c.doc);
        EXPECT_EQ(c.is_null ? json_read_null(doc.get()) : json_read_bool(doc.get()), c.value);
        EXPECT_EQ(doc->error, c.error);
        EXPECT_EQ(doc.offset(), c.offset);
    }
}

TEST(JsonReader, KeepsTheFirstFailure)
{
    // The reader keeps its first failure. The later call still returns its own code, but `error`
    // stays `JSON_ERR_BOOL_EXPECTED`.
    Doc doc("x");
    json_read_bool(doc.get());
    EXPECT_EQ(json_object_begin(doc.get()), JSON_ERR_OBJECT_EXPECTED);
    EXPECT_EQ(doc->error, JSON_ERR_BOOL_EXPECTED);
}

TEST(JsonPeek, LooksAtTheCurrentCharacterOnly)
{
    const struct {
        const char* doc;
        const char* kinds; // b n d s o a for the peeks that answer true
    } cases[] = {
        {"true", "b"}, {"f", "b"}, {"n", "n"}, {"-1", "d"}, {"7", "d"}, {"\"", "s"},
        {"{", "o"},    {"[", "a"}, {" t", ""}, {"", ""},    {"+1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc doc(c.doc);
        std::string kinds;
        const bool answers[] = {json_peek_bool(doc.get()),   json_peek_null(doc.get()),   json_peek_number(doc.get()),
                                json_peek_string(doc.get()), json_peek_object(doc.get()), json_peek_array(doc.get())};
        for (int i = 0; i < 6; ++i)
            if (answers[i])
                kinds += "bndsoa"[i];
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(doc.offset(), 0u);
        EXPECT_EQ(doc->error, JSON_OK);
    }
}

// A binding walk as the tools do it: known members read, others skipped.
TEST(JsonBindingWalk, ReadsKnownMembersAndSkipsTheRest)
{
    // The document mixes in a hex number (0x10 reads as 16), a nested member that must be skipped
    // whole, and an exponent that is skipped but never converted.
    Doc doc(R"( { "name" : "example.com", "junk": {"a": [1, -2.5e+3, "s", true, null, {}, []]},
                 "quota": 0x10, "tags": ["x", "y"], "more": false } )");
    json_reader* r = doc.get();
    std::string name;
    int64_t quota = -1;
    std::vector<std::string> tags;
    ASSERT_EQ(json_object_begin(r), 0);
    // `json_object_empty` is checked first because "{}" has no member name to read.
    ASSERT_EQ(json_object_empty(r), 0);
    // `json_object_next` returns 0 after a ',' and 1 at the closing '}'. Checking `r->error` as
    // well stops the loop after a failed read, since the reader would not move past it.
    for (int end = 0; !end && !r->error; end = json_object_next(r)) {
        const std::string member = json_read_member_name(r);
        if (member == "name") {
            name = json_read_string(r);
        } else if (member == "quota") {
            quota = json_read_int64(r);
        } else if (member == "tags") {
            ASSERT_EQ(json_array_begin(r), 0);
            // `json_array_empty` consumes a ']' and returns 1, so the do-while runs only for
            // arrays that have elements. It also stops on the first failed read.
            if (!json_array_empty(r))
                do
                    tags.emplace_back(json_read_string(r));
                while (!r->error && json_array_next(r) == 0);
        } else {
            json_skip_value(r);
        }
    }
    EXPECT_EQ(r->error, JSON_OK);
    EXPECT_EQ(name, "example.com");
    EXPECT_EQ(quota, 16);
    EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
    // The blank after the last '}' is not consumed by `json_object_next`. It has to be skipped
    // before checking that the document ended.
    json_skip_ws(r);
    EXPECT_EQ(*r->pos, '\0');
}

TEST(JsonStructure, SeparatorsAndTheirCodes)
{
    {
        Doc doc(R"("name" 1)");
        // The name is still returned when the ':' is missing. The error is set and the reader
        // stops at offset 7, on the '1'.
        EXPECT_STREQ(json_read_member_name(doc.get()), "name");
        EXPECT_EQ(doc->error, JSON_ERR_NAME_SEPARATOR);
        EXPECT_EQ(doc.offset(), 7u);
    }
    const struct {
        int (*call)(json_reader*);
        const char* doc;
        int result;
        int error;
        size_t offset;
    } cases[] = {
        {json_object_begin, " {", 0, JSON_OK, 2},
        {json_object_begin, "[", JSON_ERR_OBJECT_EXPECTED, JSON_ERR_OBJECT_EXPECTED, 0},
        {json_object_empty, " }", 1, JSON_OK, 2},
        {json_object_empty, " \"", 0, JSON_OK, 1},
        {json_object_next, " ,", 0, JSON_OK, 2},
        {json_object_next, " }", 1, JSON_OK, 2},
        {json_object_next, " ]", JSON_ERR_OBJECT_SEPARATOR, JSON_ERR_OBJECT_SEPARATOR, 1},
        {json_array_begin, "\t[", 0, JSON_OK, 2},
        {json_array_begin, "{", JSON_ERR_ARRAY_EXPECTED, JSON_ERR_ARRAY_EXPECTED, 0},
        {json_array_empty, " ]", 1, JSON_OK, 2},
        {json_array_empty, "1", 0, JSON_OK, 0},
        {json_array_next, ",", 0, JSON_OK, 1},
        {json_array_next, "]", 1, JSON_OK, 1},
        {json_array_next, " }", JSON_ERR_ARRAY_SEPARATOR, JSON_ERR_ARRAY_SEPARATOR, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc doc(c.doc);
        EXPECT_EQ(c.call(doc.get()), c.result);
        EXPECT_EQ(doc->error, c.error);
        EXPECT_EQ(doc.offset(), c.offset);
    }
}

struct SkipCase {
    int (*skip)(json_reader*);
    std::string doc;
    int error;
    size_t offset;
};

TEST(JsonSkip, NumbersValuesObjectsAndArrays)
{
    // `json_skip_number` accepts a lone "-" but refuses a number that ends after '.', 'e' or a
    // sign, and then rewinds to 0. A failure inside a container reports the inner position:
    // "[1.x]" fails at 1. A skip never consumes blanks after the value ("{ } ," stops at 3).
    const SkipCase cases[] = {
        {json_skip_number, " -12.5e+3,", JSON_OK, 9},
        {json_skip_number, "1.5E7x", JSON_OK, 5},
        {json_skip_number, "0e-0", JSON_OK, 4},
        {json_skip_number, "-", JSON_OK, 1},
        {json_skip_number, "1.", JSON_ERR_NUMBER_FORMAT, 0},
        {json_skip_number, "1e", JSON_ERR_NUMBER_FORMAT, 0},
        {json_skip_number, "1e+", JSON_ERR_NUMBER_FORMAT, 0},
        {json_skip_value, R"( "a\nb" ,)", JSON_OK, 7},
        {json_skip_value, "truely", JSON_OK, 4},
        {json_skip_value, "null", JSON_OK, 4},
        {json_skip_value, R"([{"a":[1,{"b":null}],"c":{}},[],true])", JSON_OK, 37},
        {json_skip_value, "{ } ,", JSON_OK, 3},
        {json_skip_value, "", JSON_ERR_VALUE_EXPECTED, 0},
        {json_skip_value, "  +1", JSON_ERR_VALUE_EXPECTED, 2},
        {json_skip_value, R"({"a":})", JSON_ERR_VALUE_EXPECTED, 5},
        {json_skip_value, R"({"a" 1})", JSON_ERR_NAME_SEPARATOR, 5},
        {json_skip_value, "{1:2}", JSON_ERR_STRING_EXPECTED, 1},
        {json_skip_value, R"({"a":1])", JSON_ERR_OBJECT_SEPARATOR, 6},
        {json_skip_value, "[1 2]", JSON_ERR_ARRAY_SEPARATOR, 3},
        {json_skip_value, "[}", JSON_ERR_VALUE_EXPECTED, 1},
        {json_skip_value, "[1,}", JSON_ERR_VALUE_EXPECTED, 3},
        {json_skip_value, R"([[{"a":[1]}]})", JSON_ERR_ARRAY_SEPARATOR, 12},
        {json_skip_value, "[\"\t\"]", JSON_ERR_STRING_CHAR, 2},
        {json_skip_value, "[1.x]", JSON_ERR_NUMBER_FORMAT, 1},
        {json_skip_value, "[tru]", JSON_ERR_BOOL_EXPECTED, 1},
        {json_skip_object, R"( {"a": [1, 2]} )", JSON_OK, 14},
        {json_skip_object, "[]", JSON_ERR_OBJECT_EXPECTED, 0},
        {json_skip_array, " [ ] ", JSON_OK, 4},
        {json_skip_array, "{}", JSON_ERR_ARRAY_EXPECTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc doc(c.doc);
        EXPECT_EQ(c.skip(doc.get()), c.error);
        EXPECT_EQ(doc->error, c.error);
        EXPECT_EQ(doc.offset(), c.offset);
    }
}

// A hostile document must cost memory proportional to its size, not stack:
// a recursive skip would overflow long before this depth.
TEST(JsonSkip, DeepNestingNeedsNoStack)
{
    const size_t depth = 1000000;
    std::string nested_objects;
    for (size_t i = 0; i < depth; ++i)
        nested_objects += i % 2 ? "[" : "{\"k\":";
    nested_objects += "1";
    for (size_t i = depth; i-- > 0;)
        nested_objects += i % 2 ? "]" : "}";

    // With a depth of 1000000, balanced arrays are consumed to 2000000. An unclosed run fails at
    // 1000000. A final '}' where a ']' belongs fails at 1999999, so the skip must remember the
    // kind of every open container, not just how deep it is.
    const SkipCase cases[] = {
        {json_skip_value, std::string(depth, '[') + std::string(depth, ']'), JSON_OK, 2 * depth},
        {json_skip_array, std::string(depth, '[') + std::string(depth, ']'), JSON_OK, 2 * depth},
        {json_skip_value, std::string(depth, '['), JSON_ERR_VALUE_EXPECTED, depth},
        {json_skip_value, std::string(depth, '[') + std::string(depth - 1, ']') + "}", JSON_ERR_ARRAY_SEPARATOR,
         2 * depth - 1},
        {json_skip_object, nested_objects, JSON_OK, nested_objects.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 20));
        Doc doc(c.doc);
        EXPECT_EQ(c.skip(doc.get()), c.error);
        EXPECT_EQ(doc.offset(), c.offset);
    }
}

TEST(JsonErrorMessage, ExactTexts)
{
    struct Case {
        std::string doc;
        void (*fail)(json_reader*);
        std::string message;
    };
    // Each message is the code's text, then the offset and the current character, then a trailing
    // space. Control bytes and bytes above 127 are shown as "\\x" plus two hex digits. Codes
    // outside the known set print "unknown error code" and ignore `detail`. `JSON_OK` carries no
    // position.
    const Case cases[] = {
        {"\"a\tb\"", [](json_reader* r) { json_read_string(r); },
         "Invalid character found in string. Check that strings do not contain control characters."
         " Error occured at offset 2, character '\\x09'. "},
        {"\"abc", [](json_reader* r) { json_read_string(r); },
         "JSON document has ended prematurely. Check that all strings are properly ended."
         " Error occured at offset 4, character '\\x00'. "},
        {R"("x\u0041")", [](json_reader* r) { json_read_string(r); },
         "Invalid or unsupported Unicode character or escape sequence found in string. UTF8 encoded"
         " characters and '\\u' escape sequences are not supported. Error occured at offset 2,"
         " character '\\'. "},
        {"\"\xe9\"", [](json_reader* r) { json_read_string(r); },
         "Invalid character found in string. Check that strings do not contain control characters."
         " Error occured at offset 1, character '\\xe9'. "},
        {"{ 1",
         [](json_reader* r) {
             // The '{' is accepted, so the failure comes from the member name at offset 2.
             json_object_begin(r);
             json_read_member_name(r);
         },
         "String is expected. Error occured at offset 2, character '1'. "},
        {"[]", [](json_reader* r) { r->error = JSON_ERR_CONSTRAINT; },
         "Custom JSON value constraint failed: N/A. Error occured at offset 0, character '['. "},
        {"{}",
         [](json_reader* r) {
             // `error` and `detail` are set by hand to reach codes that no reader call here
             // produces. A detail of "%s%n" must appear as written, not be treated as a format.
             r->error = JSON_ERR_UNKNOWN_FIELD;
             r->detail = "%s%n";
         },
         "Encountered an object field \"%s%n\" not present in JSON schema. Remove excessive data"
         " from input JSON document or allow skipping unknown fields. Error occured at offset 0,"
         " character '{'. "},
        {"{}",
         [](json_reader* r) {
             r->error = JSON_ERR_DUPLICATE_FIELD;
             r->detail = "name";
         },
         "Encountered a duplicate field \"name\" in a JSON object. Remove duplicates from input JSON"
         " document or disable duplicate fields check. Error occured at offset 0, character '{'. "},
        {"{}", [](json_reader* r) { r->error = JSON_ERR_NO_MEMORY; },
         "Failed to allocate memory. Error occured at offset 0, character '{'. "},
        {"{}",
         [](json_reader* r) {
             // 24 lies outside the known codes, so the message falls back to the unknown-code
             // text.
             r->error = 24;
             r->detail = "unused";
         },
         "unknown error code Error occured at offset 0, character '{'. "},
        {"{}", [](json_reader* r) { r->error = -1; }, "unknown error code Error occured at offset 0, character '{'. "},
        {"{}", [](json_reader*) {}, "OK, no error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Doc doc(c.doc);
        c.fail(doc.get());
        // `message()` clears `errno` first, so no system-error suffix is appended.
        EXPECT_EQ(doc.message(), c.message);
    }
}

TEST(JsonErrorMessage, AddsThePendingSystemError)
{
    Doc doc("99999999999999999999");
    // An overflow leaves `ERANGE` in `errno` as well as setting the range error.
    json_read_int64(doc.get());
    ASSERT_EQ(doc->error, JSON_ERR_NUMBER_RANGE);
    ASSERT_EQ(errno, ERANGE);
    // `json_error_message` is called directly rather than through `doc.message()`, which would
    // clear `errno` and drop the suffix checked here.
    EXPECT_EQ(std::string(json_error_message(doc.get())),
              "Number value is out of range for expected type. Error occured at offset 0, character '9'. "
              "Also system error occured: " +
                  std::string(strerror(ERANGE)) + " (" + std::to_string(ERANGE) + ").");
}

TEST(JsonErrorMessage, IsCutToTheBuffer)
{
    // The text is cut to 1023 characters. The constraint prefix is 37 characters, so 986
    // characters of the detail survive and the offset text is lost entirely.
    const std::string detail(3000, 'd');
    Doc doc("{}");
    doc->error = JSON_ERR_CONSTRAINT;
    doc->detail = detail.c_str();
    const std::string message = doc.message();
    EXPECT_EQ(message.size(), 1023u);
    EXPECT_EQ(message, "Custom JSON value constraint failed: " + detail.substr(0, 1023 - 37));
}

// Counts its calls and proves user is handed back.
struct CountingHooks {
    int allocs = 0;
    int frees = 0;
    bool refuse = false;

    json_allocator allocator()
    {
        // `user` is this object, so it must outlive any reader built with these hooks. Allocations
        // are counted and can be refused; resizes are passed through uncounted; frees are counted.
        return {this,
                [](void* user, size_t size) -> void* {
                    auto* self = static_cast<CountingHooks*>(user);
                    ++self->allocs;
                    return self->refuse ? nullptr : malloc(size);
                },
                [](void*, void* pointer, size_t size) { return realloc(pointer, size); },
                [](void* user, void* pointer) {
                    ++static_cast<CountingHooks*>(user)->frees;
                    free(pointer);
                }};
    }
};

TEST(JsonContext, CreatedAndFreedThroughItsAllocator)
{
    CountingHooks hooks;
    const json_allocator allocator = hooks.allocator();
    char text[] = " 1";
    json_reader* r = json_reader_new(text, &allocator);
    ASSERT_NE(r, nullptr);
    // Creating a reader takes exactly one allocation through the hooks.
    EXPECT_EQ(hooks.allocs, 1);
    EXPECT_EQ(r->start, text);
    EXPECT_EQ(r->pos, text);
    EXPECT_EQ(r->detail, nullptr);
    EXPECT_EQ(r->error, JSON_OK);
    EXPECT_EQ(r->allocator.user, &hooks);
    json_reader_free(r);
    EXPECT_EQ(hooks.frees, 1);

    hooks.refuse = true;
    // A refused allocation makes creation return null. The free count staying at 1 shows that
    // neither the failed creations nor freeing null call the free hook.
    EXPECT_EQ(json_reader_new(text, &allocator), nullptr);
    EXPECT_EQ(json_reader_new(nullptr, nullptr), nullptr);
    json_reader_free(nullptr);
    EXPECT_EQ(hooks.frees, 1);
}

TEST(JsonContext, DefaultAllocatorAndStaticContext)
{
    json_allocator fallback;
    json_allocator_default(&fallback);
    EXPECT_EQ(fallback.user, nullptr);
    EXPECT_EQ(fallback.alloc, json_default_malloc);
    EXPECT_EQ(fallback.realloc, json_default_realloc);
    EXPECT_EQ(fallback.free, json_default_free);

    // `json_reader_static` returns one shared context. A null allocator installs the default
    // functions.
    json_reader* r = json_reader_static(nullptr);
    EXPECT_EQ(r->allocator.alloc, json_default_malloc);
    json_read_string(r);
    EXPECT_EQ(r->error, JSON_ERR_PREMATURE_END);
    r->detail = "stale";

    CountingHooks hooks;
    const json_allocator allocator = hooks.allocator();
    // A second call returns the same context reset: error and detail cleared, start on an empty
    // string, and the allocator replaced by the one given.
    json_reader* again = json_reader_static(&allocator);
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->error, JSON_OK);
    EXPECT_EQ(again->detail, nullptr);
    EXPECT_STREQ(again->start, "");
    EXPECT_EQ(again->pos, again->start);
    // Allocating through the installed hooks reaches `CountingHooks`, which proves the shared
    // context now uses them.
    void* record = again->allocator.alloc(again->allocator.user, 16);
    again->allocator.free(again->allocator.user, record);
    EXPECT_EQ(hooks.allocs, 1);
    EXPECT_EQ(hooks.frees, 1);
}

} // namespace
