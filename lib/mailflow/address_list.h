// Address-list header values split into addresses as Postfix's sendmail
// splits them for -t. Nothing here logs: a value too long to read or memory
// running out is returned as -1 with errno, for the caller to report in its
// own words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mailflow/header_list.h"

// Appends the addresses of one address-list header value in Postfix's
// internal form (address_tokens.h): display names, group names, comments and
// the blanks and line breaks between tokens are gone, quoted strings are
// unquoted. Like Postfix the split never fails on malformed text. -1 with
// errno EMSGSIZE for a value longer than any header Postfix keeps whole
// (HEADER_SIZE_LIMIT and a piece of a line), which is not read, ENOMEM when
// memory ran out.
int address_list_split(std::string_view value, std::vector<std::string>& addresses) noexcept;

// The same for a header that get_message_headers read, as Postfix's sendmail
// reads its value: on to the blanks, CRs and line breaks trimmed from its
// end, which a quoted string, a domain literal or a backslash left open
// there takes in.
int address_list_split(const header_t& header, std::vector<std::string>& addresses) noexcept;
