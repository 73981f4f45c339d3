// %XX encoding of Postfix's table protocols: letters, digits, '-', '_' and
// '.' stay, every other byte becomes '%' and two upper-case hex digits. The
// plus form also maps a blank to '+' and back. Results are heap strings;
// null when memory runs out.
#pragma once

#include <cstddef>

char* url_encode(const char* text, int plus);
// '%' and two hex digits (either case) become that byte; any other '%'
// stays. *length (when not null) is the decoded length, which tells a
// decoded NUL byte from the end of the text.
char* url_decode(const char* text, int plus, size_t* length);
