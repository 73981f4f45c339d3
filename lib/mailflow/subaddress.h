// Address extensions (user+tag@domain) as Postfix's table look-ups split them
// off on the way to a mailbox: at the first of recipient_delimiter's
// characters, except where Postfix keeps a local part whole, and only where
// its tables hold the address without the extension and not the whole
// address. The tables are the cleanup server's virtual aliasing (followed
// through a domain alias), then the virtual agent's mailboxes or, for a
// domain of this host, the local agent's aliases; a table behind proxymap
// is read directly. A table that cannot be read leaves the split
// undecided; nothing here logs.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailflow/postfix_settings.h"

namespace vantor::mailflow {

// Where Postfix splits localPart (internal form, folded) into a name and
// its extension: the index of the delimiter that starts the extension, or
// npos where Postfix keeps the local part whole: no delimiter, nothing
// before the first one, postmaster, MAILER-DAEMON, double_bounce_sender,
// and, with '-' among the delimiters and owner_request_special on,
// owner-* and *-request.
size_t extensionStart(std::string_view localPart, const PostfixSettings& settings);

// What the split asks of Postfix beyond its settings.
struct SubaddressLookups {
    // The values of those of keys that the table "type:name" holds;
    // nullopt when it cannot be read.
    std::function<std::optional<std::map<std::string, std::string>>(const std::string& table,
                                                                    const std::vector<std::string>& keys)>
        find;
    // Whether domain (folded) is one the resolver takes for this host's;
    // nullopt when that cannot be told.
    std::function<std::optional<bool>(const std::string& domain)> isLocal;
};

// Removes the extension of address (the recipient the queue manager
// delivers to, in internal form, folded as Postfix's look-ups fold it:
// Postfix splits the folded key) where Postfix's look-ups drop it on the
// way to the mailbox. aliased is the address the cleanup server's aliasing
// looked up, folded too: the same, unless routing through a domain of this
// host made address of it. Whether it removed one; nullopt when a table
// could not be read or the domain aliasing does not end.
std::optional<bool> strip_subaddress(std::string& address, const std::string& aliased, const PostfixSettings& settings,
                                     const SubaddressLookups& lookups);

} // namespace vantor::mailflow
