// Syntax checks of mail names, domain names and mail addresses as the panel
// accepts them: pure functions, 1 when the text passes, 0 otherwise (NULL too).
#pragma once

// The local part of an address: 1 to 245 ASCII letters, digits and ".-_&+'",
// no leading, trailing or doubled dot.
int is_valid_mailname(const char* text);
// 1 to 255 characters of dot-separated labels, each 1 to 63 ASCII letters,
// digits and '-', not starting or ending with '-'. Case is not changed.
int is_valid_domain_name(const char* text);
// A mail name, '@' and a domain name, split at the first '@'.
int is_valid_email(const char* text);
