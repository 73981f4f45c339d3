// Internationalised domain names, mail addresses and URL hosts converted to
// and from their ASCII (Punycode) form with GNU libidn. A failed conversion
// gives null and keeps libidn's code for the message; the _safe forms exit.
#pragma once

// Results are heap strings (free with free()) or null on failure; an
// allocation failure inside libidn ends the process with status 1.
char* idn_toascii(const char* name);
char* idn_tounicode(const char* name);
// Converts the domain after the first '@'; null when there is none.
char* idn_email_toascii(const char* address);

// As above, but a failure ends the process with status 1.
char* idn_toascii_safe(const char* name);
char* idn_email_toascii_safe(const char* address);

// The URL with only its host converted, in a static buffer that the next call
// overwrites; null (reported through print_error) on failure.
const char* idn_url_toascii(const char* url);

const char* idn_error_text(int code);
// The libidn result code of the last failed conversion (0 before any).
int idn_last_result();
