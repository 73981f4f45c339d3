// In-place trimming and case folding of C strings; only strdup_lower
// allocates, and reports a failed copy at LOG_ERR.
#include "runtime/text_trim.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

void str_tolower(char* text)
{
    for (; text && *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

char* strdup_lower(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy) {
        log_hooks.log(LOG_ERR, "System error: %s\n", std::strerror(errno));
        return nullptr;
    }
    str_tolower(copy);
    return copy;
}

// Works on text itself and returns the same pointer, so text must not be null (strlen needs a
// string); "ab \n" becomes "ab".
char* rtrim_space(char* text)
{
    size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1])))
        --n;
    text[n] = '\0';
    return text;
}

// c is compared as a char, so a value above 127 matches the byte it converts to.
char* rtrim_char(char* text, int c)
{
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == static_cast<char>(c))
        --n;
    text[n] = '\0';
    return text;
}

// Trimming the end first turns an all-space text into "", so the leading loop stops at the
// terminator; the result points inside text, so free the original pointer, not it.
char* trim_space(char* text)
{
    rtrim_space(text);
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Only spaces are skipped at the front, not tabs; " a\r\n" gives "a".
char* trim_line(char* text)
{
    while (*text == ' ')
        ++text;
    size_t n = std::strlen(text);
    while (n > 0 && std::strchr(" \r\n", text[n - 1]))
        --n;
    text[n] = '\0';
    return text;
}
