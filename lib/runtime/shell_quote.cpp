// Shell quoting for command lines shown in messages. The class table decides
// per byte: leave it, backslash it, or (newline) wrap it in single quotes.
#include "runtime/shell_quote.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace {

// Quotes text in shell syntax for display. A compile-time table sorts each byte into '-' (left as
// it is), '*' (backslashed) or 'n' (newline, wrapped in single quotes). shellEscape and
// is_shell_safe read the table through escape_class. shellQuote single-quotes the whole text
// instead, and backslash_escape uses a set of characters the caller passes.
constexpr std::array<char, 256> make_escape_chars()
{
    std::array<char, 256> table{};
    table.fill('-');
    for (unsigned char c : std::string_view("\t \"#$&'()*;<>?[\\`|~"))
        table[c] = '*';
    // A shell drops a backslash-newline pair as a line continuation, so the newline is shown
    // between single quotes instead.
    table['\n'] = 'n';
    return table;
}

constexpr std::array<char, 256> escape_chars = make_escape_chars();

char escape_class(char c)
{
    return escape_chars[static_cast<unsigned char>(c)];
}

} // namespace

namespace vantor {

std::string shellEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (escape_class(c)) {
        case '*':
            out += '\\';
            out += c;
            break;
        case 'n':
            out += '\'';
            out += c;
            out += '\'';
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // The quote closes the quoting, is backslashed, and reopens the quoting, so it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool checkShellSafe(const std::string& text)
{
    if (!is_shell_safe(text.c_str()))
        throw std::runtime_error("Internal error: bad escape_chars value");
    return true;
}

} // namespace vantor

int is_shell_safe(const char* text)
{
    for (; text && *text; ++text) {
        if (escape_class(*text) != '-')
            return 0;
    }
    return 1;
}

char* backslash_escape(const char* characters, const char* text)
{
    if (!characters || !text)
        return nullptr;
    size_t extra = 0;
    // This first pass counts the backslashes so that the allocation is exact: the text, one byte
    // per match, and the NUL.
    for (const char* p = text; *p; ++p)
        extra += std::strchr(characters, *p) != nullptr;
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + extra + 1));
    if (!out)
        return nullptr;
    char* q = out;
    for (const char* p = text; *p; ++p) {
        if (std::strchr(characters, *p))
            *q++ = '\\';
        *q++ = *p;
    }
    *q = '\0';
    return out;
}
