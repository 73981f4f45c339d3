// Splits a line into fields in a fixed buffer, without allocating. Separators
// inside double quotes, parentheses or brackets do not end a field.
#include "runtime/line_tokens.h"

#include <cstring>

int tokenize_line(line_tokens* tokens, const char* line)
{
    // Starts at 1 because field 0 always exists, so an empty line yields one empty field, and two
    // blanks in a row yield an empty field between them.
    int count = 1;
    tokens->count = 0;
    tokens->fields[0] = tokens->buf;
    bool quoted = false;
    int parens = 0;
    int brackets = 0;
    int i = 0;
    for (; i < LINE_TOKENS_LINE_MAX && line[i]; ++i) {
        const char c = line[i];
        tokens->buf[i] = c;
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == '(') {
            ++parens;
        } else if (c == ')') {
            // An unmatched ')' leaves the depth at 0 instead of going negative.
            parens -= parens > 0;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            brackets -= brackets > 0;
        } else if ((c == ' ' || c == '\t') && parens == 0 && brackets == 0) {
            // Fails before a 19th field is stored; tokens->count then stays 0, so token_at and
            // token_find_prefix see no fields.
            if (count == LINE_TOKENS_MAX)
                return -1;
            tokens->buf[i] = '\0';
            tokens->fields[count++] = tokens->buf + i + 1;
        }
    }
    // i is at most LINE_TOKENS_LINE_MAX, and buf has one extra byte for this terminator.
    tokens->buf[i] = '\0';
    tokens->count = count;
    return count;
}

char* token_at(line_tokens* tokens, int index)
{
    return index >= 0 && index < tokens->count ? tokens->fields[index] : nullptr;
}

char* token_find_prefix(line_tokens* tokens, const char* prefix)
{
    // An empty prefix matches field 0 whenever count is at least 1.
    const size_t n = std::strlen(prefix);
    for (int i = 0; i < tokens->count; ++i) {
        if (std::strncmp(tokens->fields[i], prefix, n) == 0)
            return tokens->fields[i];
    }
    return nullptr;
}
