// Pull reader over one JSON document: strings are decoded in place, numbers
// converted straight from the buffer; failures only set a code in the context.
#include "runtime/json_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Indexed directly by error code, so an entry's position is its code and a new code needs its text
// at the matching index; the last three carry a %s filled from reader->detail.
const char* const base_texts[] = {
    "OK, no error.",
    "JSON array or object has ended.",
    "JSON document has ended prematurely. Check that all strings are properly ended.",
    "Any value is expected, but was not found.",
    "Number is expected.",
    "Number value is out of range for expected type.",
    "Invalid or unsupported number format. Check that there are no floating point numbers.",
    "String is expected.",
    "Invalid escape sequence found in string.",
    "Invalid character found in string. Check that strings do not contain control characters.",
    "Invalid or unsupported Unicode character or escape sequence found in string. UTF8 encoded "
    "characters and '\\u' escape sequences are not supported.",
    "JSON object is expected.",
    "JSON name separator (':') is expected inside an object.",
    "JSON value separator (',') or end of object is expected.",
    "Some required fields are missing from the JSON object. Check that input JSON document "
    "conforms to schema.",
    "JSON array is expected.",
    "JSON value separator (',') or end of array is expected.",
    "Boolean value is expected.",
    "'null' is expected.",
    "'null' is unexpected in this context. Check that input JSON document conforms to schema.",
    "Failed to allocate memory.",
    "Encountered an object field \"%s\" not present in JSON schema. Remove excessive data from "
    "input JSON document or allow skipping unknown fields.",
    "Encountered a duplicate field \"%s\" in a JSON object. Remove duplicates from input JSON "
    "document or disable duplicate fields check.",
    "Custom JSON value constraint failed: %s.",
};
// Codes at or past this count, and negative ones, print as "unknown error code".
constexpr int code_count = sizeof base_texts / sizeof base_texts[0];

// The first failure is the one worth reporting, so a later one never hides it.
int fail(json_reader* r, int code)
{
    // Returns the code passed in, not the stored one, so callers can return it directly.
    if (r->error == JSON_OK)
        r->error = code;
    return code;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Consumes literal when the text starts with it; what follows is not examined.
bool consume(json_reader* r, const char* literal)
{
    // A prefix test only: "trueX" gives true and leaves "X" for the next step to reject.
    const size_t length = strlen(literal);
    if (strncmp(r->pos, literal, length) != 0)
        return false;
    r->pos += length;
    return true;
}

bool consume_char(json_reader* r, char c)
{
    // Whitespace is skipped before any punctuation, so callers need not do it.
    json_skip_ws(r);
    if (*r->pos != c)
        return false;
    ++r->pos;
    return true;
}

// strtoll/strtoull with the reader's rules; false (position unchanged unless a
// fraction or exponent follows) when the text is no integer of that type.
template <typename T>
bool read_integer(json_reader* r, T (*convert)(const char*, char**, int), T& value)
{
    char* end;
    errno = 0; // an ERANGE left by someone else must not look like overflow
    // Base 0 lets strtoll also take 0x hex and leading-0 octal, so "010" reads as 8; strtoll skips
    // leading whitespace itself.
    value = convert(r->pos, &end, 0);
    // No digits: the position stays, so the error offset points at the offending character.
    if (end == r->pos)
        return fail(r, JSON_ERR_NUMBER_EXPECTED), false;
    if (errno == ERANGE)
        return fail(r, JSON_ERR_NUMBER_RANGE), false;
    // For "1.5" end stops at '.', and the position is moved there so the error points at the
    // fraction.
    if (*end == '.' || *end == 'e' || *end == 'E') {
        r->pos = end;
        return fail(r, JSON_ERR_NUMBER_FORMAT), false;
    }
    r->pos = end;
    return true;
}

bool read_uint64(json_reader* r, uint64_t& value)
{
    json_skip_ws(r);
    // strtoull would quietly negate it
    if (*r->pos == '-')
        return fail(r, JSON_ERR_NUMBER_FORMAT), false;
    unsigned long long v;
    const bool ok = read_integer<unsigned long long>(r, strtoull, v);
    value = v;
    return ok;
}

// Reads a scalar value (anything but an object or array) at the current,
// already skipped-to, position.
int skip_scalar(json_reader* r)
{
    // The first character decides the kind; the chosen reader consumes the value and sets any
    // error.
    const char c = *r->pos;
    if (c == '"')
        json_read_string(r);
    else if (c == '-' || is_digit(c))
        json_skip_number(r);
    else if (c == 't' || c == 'f')
        json_read_bool(r);
    else if (c == 'n')
        json_read_null(r);
    else
        fail(r, JSON_ERR_VALUE_EXPECTED);
    return r->error;
}

// The kinds of the open containers, one bit each, set for an object. The
// first 64 levels need no heap; deeper documents grow a vector instead of the
// call stack, so no nesting depth can overflow it.
class ContainerStack {
public:
    void push(bool object)
    {
        // Levels 0 to 63 live in first_, level 64 and up in deeper_[level / 64 - 1]: the push at
        // depth 64 adds deeper_[0], the one at 128 adds deeper_[1], and pushes after a pop reuse
        // words already there.
        if (depth_ / 64 > deeper_.size())
            deeper_.push_back(0);
        // A push writes its bit both ways, since a word reused after a pop still holds stale bits.
        const uint64_t bit = uint64_t{1} << depth_ % 64;
        uint64_t& w = word(depth_);
        w = object ? w | bit : w & ~bit;
        ++depth_;
    }
    void pop() { --depth_; }
    bool empty() const { return depth_ == 0; }
    // Needs a non-empty stack; >> binds tighter than &, so this is bit (depth_ - 1) % 64 of the
    // top word.
    bool top_is_object() { return word(depth_ - 1) >> (depth_ - 1) % 64 & 1; }

private:
    uint64_t& word(size_t level) { return level < 64 ? first_ : deeper_[level / 64 - 1]; }

    uint64_t first_ = 0;
    std::vector<uint64_t> deeper_;
    size_t depth_ = 0;
};

// Skips the rest of a container whose opening bracket was just consumed,
// with everything nested in it, without recursion.
int skip_container(json_reader* r, bool object)
{
    ContainerStack open;
    // closed: a whole value (scalar or container) has just been skipped
    bool closed = object ? json_object_empty(r) : json_array_empty(r);
    if (!closed)
        open.push(object);
    // Trace for {"a":[1]} after the '{': the object is pushed, its name "a" read, '[' pushes the
    // array, 1 is skipped and closes, array_next meets ']' and pops, object_next meets '}' and
    // pops, and the empty stack returns.
    for (;;) {
        // After each whole value the enclosing level either ends, becoming itself a whole value in
        // its parent, or continues past a ','.
        while (closed) {
            if (open.empty())
                return r->error;
            const int end = open.top_is_object() ? json_object_next(r) : json_array_next(r);
            // Checked before end, since a failed next also returns a non-zero code.
            if (r->error)
                return r->error;
            if (end)
                open.pop();
            else
                closed = false;
        }
        // open is never empty here: an empty stack returned above, and closed only turns false
        // with a level open.
        if (open.top_is_object()) {
            json_read_member_name(r);
            if (r->error)
                return r->error;
        }
        json_skip_ws(r);
        const char c = *r->pos;
        if (c == '{' || c == '[') {
            ++r->pos;
            object = c == '{';
            closed = object ? json_object_empty(r) : json_array_empty(r);
            if (!closed)
                open.push(object);
        } else {
            if (skip_scalar(r))
                return r->error;
            closed = true;
        }
    }
}

// Appends a formatted piece, cut to what the buffer still holds.
class MessageBuffer {
public:
    // buffer_ starts empty so a message with no appends is a valid string; size must be at least
    // 1.
    MessageBuffer(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

    void append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        // vsnprintf returns the full length even when it cuts, so length_ is clamped to size_ - 1:
        // with size 16 and length 10, a 9-character piece writes 5 characters and length_ becomes
        // 15; later appends only rewrite the NUL.
        const int written = vsnprintf(buffer_ + length_, size_ - length_, format, args);
        va_end(args);
        if (written > 0)
            length_ = std::min(size_ - 1, length_ + static_cast<size_t>(written));
    }

private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
};

} // namespace

void* json_default_malloc(void*, size_t size)
{
    return malloc(size);
}

void* json_default_realloc(void*, void* pointer, size_t size)
{
    return realloc(pointer, size);
}

void json_default_free(void*, void* pointer)
{
    free(pointer);
}

void json_allocator_default(json_allocator* allocator)
{
    *allocator = {nullptr, json_default_malloc, json_default_realloc, json_default_free};
}

json_reader* json_reader_new(const char* text, const json_allocator* allocator)
{
    if (!text)
        return nullptr;
    json_allocator hooks;
    if (allocator)
        hooks = *allocator;
    else
        json_allocator_default(&hooks);
    // The reader itself comes from the hooks and json_reader_free returns it through them, with
    // user passed along.
    auto* r = static_cast<json_reader*>(hooks.alloc(hooks.user, sizeof(json_reader)));
    if (!r)
        return nullptr;
    // The document is the caller's writable buffer; strings are decoded into it.
    *r = {text, const_cast<char*>(text), nullptr, JSON_OK, hooks};
    return r;
}

void json_reader_free(json_reader* reader)
{
    if (reader)
        reader->allocator.free(reader->allocator.user, reader);
}

json_reader* json_reader_static(const json_allocator* allocator)
{
    static char empty[1];
    static json_reader reader;
    // One shared reader, reset on each call to an empty, already ended text: earlier results of
    // this function see the reset too.
    empty[0] = '\0';
    reader = {empty, empty, nullptr, JSON_OK, {}};
    if (allocator)
        reader.allocator = *allocator;
    else
        json_allocator_default(&reader.allocator);
    return &reader;
}

// The peeks do not skip whitespace; call json_skip_ws first.
bool json_peek_bool(const json_reader* reader)
{
    return *reader->pos == 't' || *reader->pos == 'f';
}

bool json_peek_null(const json_reader* reader)
{
    return *reader->pos == 'n';
}

bool json_peek_number(const json_reader* reader)
{
    return *reader->pos == '-' || is_digit(*reader->pos);
}

bool json_peek_string(const json_reader* reader)
{
    return *reader->pos == '"';
}

bool json_peek_object(const json_reader* reader)
{
    return *reader->pos == '{';
}

bool json_peek_array(const json_reader* reader)
{
    return *reader->pos == '[';
}

void json_skip_ws(json_reader* reader)
{
    while (isspace(static_cast<unsigned char>(*reader->pos)))
        ++reader->pos;
}

int json_read_bool(json_reader* reader)
{
    json_skip_ws(reader);
    if (consume(reader, "true"))
        return 1;
    // Failure also returns 0, so only reader->error tells false from a missing bool.
    if (!consume(reader, "false"))
        fail(reader, JSON_ERR_BOOL_EXPECTED);
    return 0;
}

int json_read_null(json_reader* reader)
{
    json_skip_ws(reader);
    // 0 on success, otherwise the code from fail.
    return consume(reader, "null") ? 0 : fail(reader, JSON_ERR_NULL_EXPECTED);
}

int64_t json_read_int64(json_reader* reader)
{
    long long value;
    // A failure gives 0; reader->error tells it from a real zero.
    return read_integer<long long>(reader, strtoll, value) ? value : 0;
}

uint64_t json_read_uint64(json_reader* reader)
{
    uint64_t value;
    return read_uint64(reader, value) ? value : 0;
}

int32_t json_read_int32(json_reader* reader)
{
    char* const begin = reader->pos;
    long long value;
    // Read as long long and range-checked: "3000000000" parses, exceeds INT32_MAX and fails with
    // JSON_ERR_NUMBER_RANGE.
    if (read_integer<long long>(reader, strtoll, value)) {
        if (value >= INT32_MIN && value <= INT32_MAX)
            return static_cast<int32_t>(value);
        fail(reader, JSON_ERR_NUMBER_RANGE);
    }
    // Every failure puts the position back where it was at the call, so unlike json_read_int64 the
    // offset for "1.5" points at the '1'.
    reader->pos = begin;
    return 0;
}

uint32_t json_read_uint32(json_reader* reader)
{
    char* const begin = reader->pos;
    uint64_t value;
    if (read_uint64(reader, value)) {
        if (value <= UINT32_MAX)
            return static_cast<uint32_t>(value);
        fail(reader, JSON_ERR_NUMBER_RANGE);
    }
    reader->pos = begin;
    return 0;
}

char* json_read_string(json_reader* reader)
{
    json_skip_ws(reader);
    if (*reader->pos != '"') {
        fail(reader, *reader->pos ? JSON_ERR_STRING_EXPECTED : JSON_ERR_PREMATURE_END);
        return nullptr;
    }
    char* const text = reader->pos + 1;
    // Decoded text is never longer than its source, so out never passes in.
    char* out = text;
    // For the source a\nb (4 bytes) out writes 3: the escape pair becomes one newline byte, and
    // out stays behind in from then on.
    for (char* in = text;;) {
        const unsigned char c = *in;
        int failure = JSON_OK;
        // The NUL goes at out, over the closing quote when nothing was escaped; the returned text
        // lives in the document buffer, which is changed and cannot be read again.
        if (c == '"') {
            *out = '\0';
            reader->pos = in + 1;
            return text;
        }
        if (c == '\\') {
            switch (in[1]) {
            case '"':
            case '/':
            case '\\':
                *out++ = in[1];
                break;
            case 'b':
                *out++ = '\b';
                break;
            case 'f':
                *out++ = '\f';
                break;
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 't':
                *out++ = '\t';
                break;
            case 'u':
                // Only NUL is representable without decoding to UTF-8, which
                // the plain-ASCII documents of this system never need.
                if (strncmp(in + 2, "0000", 4) == 0) {
                    *out++ = '\0';
                    in += 4;
                } else {
                    failure = JSON_ERR_UNICODE;
                }
                break;
            default:
                failure = JSON_ERR_ESCAPE;
                break;
            }
            if (failure == JSON_OK) {
                in += 2;
                continue;
            }
        } else if (c == '\0') {
            failure = JSON_ERR_PREMATURE_END;
        } else if (c < 0x20 || c >= 0x80) {
            // Control bytes and any byte from 0x80 on, so all UTF-8 beyond ASCII, are refused.
            failure = JSON_ERR_STRING_CHAR;
        } else {
            *out++ = static_cast<char>(c);
            ++in;
            continue;
        }
        // The position is left on the offending byte so the error message shows it.
        reader->pos = in;
        fail(reader, failure);
        return nullptr;
    }
}

int json_object_begin(json_reader* reader)
{
    return consume_char(reader, '{') ? 0 : fail(reader, JSON_ERR_OBJECT_EXPECTED);
}

char* json_read_member_name(json_reader* reader)
{
    char* const name = json_read_string(reader);
    // The separator is only checked when the name was read.
    if (name && !consume_char(reader, ':'))
        fail(reader, JSON_ERR_NAME_SEPARATOR);
    return name;
}

int json_object_next(json_reader* reader)
{
    // 0 for ',' (more follows), 1 at '}', otherwise the error code, also non-zero; callers check
    // reader->error to tell end from failure.
    if (consume_char(reader, ','))
        return 0;
    if (consume_char(reader, '}'))
        return 1;
    return fail(reader, JSON_ERR_OBJECT_SEPARATOR);
}

int json_object_empty(json_reader* reader)
{
    // Call right after the opening brace: it consumes '}' only when it comes next.
    return consume_char(reader, '}');
}

int json_array_begin(json_reader* reader)
{
    return consume_char(reader, '[') ? 0 : fail(reader, JSON_ERR_ARRAY_EXPECTED);
}

int json_array_next(json_reader* reader)
{
    if (consume_char(reader, ','))
        return 0;
    if (consume_char(reader, ']'))
        return 1;
    return fail(reader, JSON_ERR_ARRAY_SEPARATOR);
}

int json_array_empty(json_reader* reader)
{
    return consume_char(reader, ']');
}

int json_skip_number(json_reader* reader)
{
    json_skip_ws(reader);
    char* p = reader->pos;
    if (*p == '-')
        ++p;
    while (is_digit(*p))
        ++p;
    // A fraction and an exponent each need at least one digit: "1." and "1e" fail with the
    // position unchanged, since it is only moved on success.
    if (*p == '.') {
        if (!is_digit(*++p))
            return fail(reader, JSON_ERR_NUMBER_FORMAT);
        while (is_digit(*p))
            ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (!is_digit(*p))
            return fail(reader, JSON_ERR_NUMBER_FORMAT);
        while (is_digit(*p))
            ++p;
    }
    reader->pos = p;
    return 0;
}

int json_skip_value(json_reader* reader)
{
    json_skip_ws(reader);
    const char c = *reader->pos;
    if (c != '{' && c != '[')
        return skip_scalar(reader);
    // The bracket is consumed here because skip_container expects it gone.
    ++reader->pos;
    return skip_container(reader, c == '{');
}

int json_skip_object(json_reader* reader)
{
    if (json_object_begin(reader))
        return reader->error;
    return skip_container(reader, true);
}

int json_skip_array(json_reader* reader)
{
    if (json_array_begin(reader))
        return reader->error;
    return skip_container(reader, false);
}

const char* json_error_message(const json_reader* reader)
{
    static char buffer[1024];
    // Saved before the formatting calls, which may change errno.
    const int saved_errno = errno;
    const int code = reader->error;
    MessageBuffer message(buffer, sizeof buffer);
    if (code == JSON_OK) {
        message.append("%s", base_texts[JSON_OK]);
        return buffer;
    }
    const char* base = code > 0 && code < code_count ? base_texts[code] : "unknown error code";
    // detail comes from the document or binding code: it is spliced in as
    // text and never used as a format.
    const char* placeholder = code >= JSON_ERR_UNKNOWN_FIELD ? strstr(base, "%s") : nullptr;
    // Only the last three codes have a placeholder; a base with any other '%' after it is printed
    // as is.
    if (placeholder && !strchr(placeholder + 2, '%')) {
        message.append("%.*s%s%s", static_cast<int>(placeholder - base), base, reader->detail ? reader->detail : "N/A",
                       placeholder + 2);
    } else {
        message.append("%s", base);
    }
    // The offset counts bytes from the start of the document to the current position.
    message.append(" Error occured at offset %zu", static_cast<size_t>(reader->pos - reader->start));
    const unsigned char c = *reader->pos;
    // Printable ASCII is shown as itself, anything else in hex: the end of text shows as '\x00'.
    if (c >= ' ' && c <= '~')
        message.append(", character '%c'. ", c);
    else
        message.append(", character '\\x%.02x'. ", c);
    if (saved_errno != 0)
        message.append("Also system error occured: %s (%d).", strerror(saved_errno), saved_errno);
    return buffer;
}
