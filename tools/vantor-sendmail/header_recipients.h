// The recipients that `sendmail -t` finds in a message's headers, split out
// of the address lists as Postfix's sendmail splits them. Nothing here logs:
// running out of memory or past the caller's limit is returned as -1 with
// errno, for the caller to report in its own words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mailflow/header_list.h"

// The addresses of every Resent-To, Resent-Cc and Resent-Bcc header when the
// headers hold any of these (even an empty one), else those of every To, Cc
// and Bcc header; in header order, appended to recipients. The headers are
// as get_message_headers read them (what it trimmed from the end of a value
// counts, as Postfix's sendmail reads it) and ones Postfix keeps whole (it
// tells). -1 with errno E2BIG as soon as more than limit would be appended,
// EMSGSIZE or ENOMEM as address_list_split; recipients is then as it was.
int header_recipients(const header_list_t* headers, size_t limit, std::vector<std::string>& recipients) noexcept;
