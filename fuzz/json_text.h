// Writing bound records back as JSON for the document targets: strings as
// the pull reader decodes them, so that a record written out and read again
// must come back the same.
#pragma once

#include <cstdio>
#include <string>

namespace fuzz {

// A decoded string as a JSON string literal. The reader decodes to printable
// ASCII and the five control characters it has short escapes for; anything
// else is written as a \u escape, which the reader refuses, so a string it
// should never have produced shows up as a failed second read.
inline std::string jsonString(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x80) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

inline const char* jsonBool(int value)
{
    return value ? "true" : "false";
}

// Array of strings from items[0..count).
template <class List>
std::string jsonStringArray(const List& list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.count; ++i)
        out += (i == 0 ? "" : ", ") + jsonString(list.items[i]);
    return out + "]";
}

} // namespace fuzz
