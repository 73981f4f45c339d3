// Pull reader over one writable, NUL-terminated JSON document: binding code
// asks for the item it expects next; the first failure stays in error.
#pragma once

#include <cstddef>
#include <cstdint>

// Hooks through which the context and the binding's records are allocated;
// user comes back as the first argument of each hook.
struct json_allocator {
    void* user;
    void* (*alloc)(void* user, size_t size);
    void* (*realloc)(void* user, void* pointer, size_t size);
    void (*free)(void* user, void* pointer);
};

struct json_reader {
    const char* start;  // first character of the document, for error offsets
    char* pos;          // moves past what each successful read consumed
    const char* detail; // substituted into the messages of codes 21 to 23
    int error;          // a json_error_code; 0 while all is well
    json_allocator allocator;
};

// The values of json_reader::error. The reader sets the codes marked "reader";
// the others are for binding code.
enum json_error_code : int {
    JSON_OK = 0,
    JSON_ERR_ENDED = 1,             // array or object has ended
    JSON_ERR_PREMATURE_END = 2,     // reader: NUL inside a string
    JSON_ERR_VALUE_EXPECTED = 3,    // reader
    JSON_ERR_NUMBER_EXPECTED = 4,   // reader
    JSON_ERR_NUMBER_RANGE = 5,      // reader
    JSON_ERR_NUMBER_FORMAT = 6,     // reader: fraction, exponent, '-' for unsigned
    JSON_ERR_STRING_EXPECTED = 7,   // reader
    JSON_ERR_ESCAPE = 8,            // reader
    JSON_ERR_STRING_CHAR = 9,       // reader: control character or byte above 0x7f
    JSON_ERR_UNICODE = 10,          // reader: \u other than \u0000
    JSON_ERR_OBJECT_EXPECTED = 11,  // reader
    JSON_ERR_NAME_SEPARATOR = 12,   // reader: ':' missing
    JSON_ERR_OBJECT_SEPARATOR = 13, // reader: ',' or '}' missing
    JSON_ERR_MISSING_FIELDS = 14,   // required member missing (runtime/json_members.h)
    JSON_ERR_ARRAY_EXPECTED = 15,   // reader
    JSON_ERR_ARRAY_SEPARATOR = 16,  // reader: ',' or ']' missing
    JSON_ERR_BOOL_EXPECTED = 17,    // reader
    JSON_ERR_NULL_EXPECTED = 18,    // reader
    JSON_ERR_NULL_UNEXPECTED = 19,
    JSON_ERR_NO_MEMORY = 20,
    JSON_ERR_UNKNOWN_FIELD = 21,   // member name in detail
    JSON_ERR_DUPLICATE_FIELD = 22, // member name in detail
    JSON_ERR_CONSTRAINT = 23,      // constraint message in detail
};

void* json_default_malloc(void* user, size_t size);
void* json_default_realloc(void* user, void* pointer, size_t size);
void json_default_free(void* user, void* pointer);
// user null and the three json_default_* hooks.
void json_allocator_default(json_allocator* allocator);

// A context over text (which must be writable and outlive every string read
// from it); allocator null means the default. Null when text is null or the
// allocation fails.
json_reader* json_reader_new(const char* text, const json_allocator* allocator);
// Releases the context (null allowed), never the document.
void json_reader_free(json_reader* reader);
// Resets and returns the one process-wide context over an empty document, for
// allocating and freeing records outside a parse.
json_reader* json_reader_static(const json_allocator* allocator);

// Whether the current character starts such a value; no white space is
// skipped and nothing changes.
bool json_peek_bool(const json_reader* reader);
bool json_peek_null(const json_reader* reader);
bool json_peek_number(const json_reader* reader);
bool json_peek_string(const json_reader* reader);
bool json_peek_object(const json_reader* reader);
bool json_peek_array(const json_reader* reader);

// Every read below skips white space first and sets error on failure.
void json_skip_ws(json_reader* reader);
int json_read_bool(json_reader* reader); // 1 or 0; prefix match
int json_read_null(json_reader* reader); // 0, or JSON_ERR_NULL_EXPECTED
// Integers as strtoll/strtoull with base 0 read them (hex, octal, '+').
// Failures return 0; the 32-bit reads then restore the position.
int64_t json_read_int64(json_reader* reader);
uint64_t json_read_uint64(json_reader* reader);
int32_t json_read_int32(json_reader* reader);
uint32_t json_read_uint32(json_reader* reader);
// Decodes in place and returns the text inside the document, or null.
// "\u0000" ends the returned text early.
char* json_read_string(json_reader* reader);

int json_object_begin(json_reader* reader); // 0, or JSON_ERR_OBJECT_EXPECTED
// The name (null on a string failure); also consumes the ':', whose absence
// sets JSON_ERR_NAME_SEPARATOR but still returns the name.
char* json_read_member_name(json_reader* reader);
int json_object_next(json_reader* reader);  // 0 after ',', 1 after '}', else the code
int json_object_empty(json_reader* reader); // 1 when it consumed '}'
int json_array_begin(json_reader* reader);  // 0, or JSON_ERR_ARRAY_EXPECTED
int json_array_next(json_reader* reader);   // 0 after ',', 1 after ']', else the code
int json_array_empty(json_reader* reader);  // 1 when it consumed ']'

// Skipping values the binding does not want; each returns the error code.
// Nesting depth is bounded only by the document, never by the stack.
int json_skip_number(json_reader* reader);
int json_skip_value(json_reader* reader);
int json_skip_object(json_reader* reader);
int json_skip_array(json_reader* reader);

// The error and where it happened, as text in a static buffer that the next
// call overwrites.
const char* json_error_message(const json_reader* reader);
