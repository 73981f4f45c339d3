// Splits a configuration-like line into at most 18 blank- or tab-separated
// fields; quotes, parentheses and brackets keep separators inside a field.
#pragma once

inline constexpr int LINE_TOKENS_MAX = 18;
inline constexpr int LINE_TOKENS_LINE_MAX = 1024;

struct line_tokens {
    int count;
    char buf[LINE_TOKENS_LINE_MAX + 1];
    char* fields[LINE_TOKENS_MAX];
};

// The field count, or -1 when the line has more than 18 fields. Only the
// first 1024 characters of line are read.
int tokenize_line(line_tokens* tokens, const char* line);
char* token_at(line_tokens* tokens, int index);
char* token_find_prefix(line_tokens* tokens, const char* prefix);
