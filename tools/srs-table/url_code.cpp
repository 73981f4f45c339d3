// %XX encoder and decoder of the table protocol.
#include "url_code.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only these bytes pass through unchanged. The byte is taken as unsigned char because isalnum is
// undefined for negative values other than EOF.
bool stays(unsigned char c)
{
    return isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
}

} // namespace

char* url_encode(const char* text, int plus)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const size_t length = strlen(text);
    // Each byte grows to at most three characters, as in a blank becoming "%20", so length * 3
    // plus the terminator always fits.
    char* out = static_cast<char*>(malloc(length * 3 + 1));
    if (out == nullptr)
        return nullptr;
    char* put = out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (stays(c)) {
            *put++ = static_cast<char>(c);
        } else if (plus && c == ' ') {
            *put++ = '+';
        } else {
            *put++ = '%';
            *put++ = kHex[c >> 4];
            *put++ = kHex[c & 15];
        }
    }
    *put = '\0';
    return out;
}

char* url_decode(const char* text, int plus, size_t* length)
{
    // Decoding never lengthens the text, because "%41" becomes one byte and every other byte is
    // copied one to one.
    char* out = static_cast<char*>(malloc(strlen(text) + 1));
    if (out == nullptr)
        return nullptr;
    char* put = out;
    for (const char* c = text; *c != '\0'; ++c) {
        int high = 0;
        int low = 0;
        // When c[1] is the NUL, hex_value returns -1 and c[2] is never read. So a trailing "%" or
        // "%4" is copied as is.
        if (*c == '%' && (high = hex_value(c[1])) >= 0 && (low = hex_value(c[2])) >= 0) {
            *put++ = static_cast<char>(high * 16 + low);
            // Together with the loop's ++c, this steps over '%' and both digits.
            c += 2;
        } else if (plus && *c == '+') {
            *put++ = ' ';
        } else {
            *put++ = *c;
        }
    }
    *put = '\0';
    // The length is needed because "%00" decodes to a NUL byte, which strlen would take as the
    // end.
    if (length != nullptr)
        *length = static_cast<size_t>(put - out);
    return out;
}
