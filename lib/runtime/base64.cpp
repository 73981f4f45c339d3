// Base64 encoder and decoder over plain byte buffers (RFC 4648 alphabet).
#include "runtime/base64.h"

#include <cstdlib>
#include <cstring>

namespace {

// The 64 characters of the alphabet in index order: the encoder looks a 6-bit value up here, and
// DecodeTable inverts it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet decode as 0: the decoder does not validate.
struct DecodeTable {
    unsigned char value[256] = {};
    // Being constexpr, the table is filled at compile time; every byte outside the alphabet keeps
    // its initial 0.
    constexpr DecodeTable()
    {
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable kDecode;

unsigned sextet(char c)
{
    return kDecode.value[static_cast<unsigned char>(c)];
}

} // namespace

size_t base64_encode(const unsigned char* data, size_t length, char* out)
{
    size_t used = 0;
    size_t i = 0;
    // Each full group of three bytes makes 24 bits, cut into four 6-bit indexes from the top: 3
    // bytes in, 4 characters out.
    for (; i + 3 <= length; i += 3) {
        const unsigned group = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out[used++] = kAlphabet[(group >> 18) & 63];
        out[used++] = kAlphabet[(group >> 12) & 63];
        out[used++] = kAlphabet[(group >> 6) & 63];
        out[used++] = kAlphabet[group & 63];
    }
    // One or two bytes are left over. With 4 bytes in, one byte is left and gives two characters
    // and "=="; with 5 bytes in, two bytes give three characters and one '='.
    if (i < length) {
        const bool two = length - i == 2;
        const unsigned group = (unsigned{data[i]} << 16) | (two ? unsigned{data[i + 1]} << 8 : 0u);
        out[used++] = kAlphabet[(group >> 18) & 63];
        out[used++] = kAlphabet[(group >> 12) & 63];
        out[used++] = two ? kAlphabet[(group >> 6) & 63] : '=';
        out[used++] = '=';
    }
    // The NUL is written but not counted in the returned length.
    out[used] = '\0';
    return used;
}

char* base64_encode_alloc(const unsigned char* data, size_t length)
{
    // Room for the full encoding plus its NUL: 4 bytes in gives (4 + 2) / 3 * 4 + 1 = 9, which is
    // 8 characters and the NUL.
    char* out = static_cast<char*>(malloc((length + 2) / 3 * 4 + 1));
    if (out != nullptr)
        base64_encode(data, length, out);
    return out;
}

char* base64_encode_text(const char* text)
{
    return base64_encode_alloc(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

size_t base64_decode_n(const char* text, size_t length, unsigned char* out)
{
    size_t used = 0;
    // Only complete groups are read: with a length of 6, only the first 4 characters are decoded.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        const char* group = text + i;
        // A '=' in the third or fourth place adds no bits, so a filled group yields only the bytes
        // that its real characters cover.
        const unsigned bits = (sextet(group[0]) << 18) | (sextet(group[1]) << 12) |
                              (group[2] == '=' ? 0 : sextet(group[2]) << 6) | (group[3] == '=' ? 0 : sextet(group[3]));
        out[used++] = static_cast<unsigned char>(bits >> 16);
        // '=' ends the value: a filled group is the last one.
        if (group[2] == '=')
            break;
        out[used++] = static_cast<unsigned char>(bits >> 8);
        if (group[3] == '=')
            break;
        out[used++] = static_cast<unsigned char>(bits);
    }
    return used;
}

size_t base64_decode(const char* text, unsigned char* out)
{
    return base64_decode_n(text, strlen(text), out);
}

unsigned char* base64_decode_alloc(const char* text, size_t* length)
{
    const size_t text_length = strlen(text);
    // Worst-case room plus the NUL added below: 8 characters give (8 + 3) / 4 * 3 + 1 = 7 bytes,
    // which is at most 6 decoded bytes and the NUL.
    unsigned char* out = static_cast<unsigned char*>(malloc((text_length + 3) / 4 * 3 + 1));
    if (out == nullptr)
        return nullptr;
    const size_t used = base64_decode_n(text, text_length, out);
    out[used] = '\0';
    if (length != nullptr)
        *length = used;
    return out;
}

char* base64_decode_text(const char* text)
{
    return reinterpret_cast<char*>(base64_decode_alloc(text, nullptr));
}
