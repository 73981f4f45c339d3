// Address extensions (user+tag@domain) as Postfix's table look-ups split them
// off on the way to a mailbox: at the first of recipient_delimiter's
// characters, except where Postfix keeps a local part whole. Postfix looks
// the whole address up first, so an extended name with a mailbox of its own
// (its folder under the mailbox root) keeps its extension. Nothing here
// logs or fails but by std::bad_alloc; a name that could lead out of the
// mailbox tree names no mailbox.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mailflow/postfix_settings.h"

namespace vantor::mailflow {

// Where Postfix splits localPart (internal form, folded) into a name and
// its extension: the index of the delimiter that starts the extension, or
// npos where Postfix keeps the local part whole: no delimiter, nothing
// before the first one, postmaster, MAILER-DAEMON, double_bounce_sender,
// and, with '-' among the delimiters and owner_request_special on,
// owner-* and *-request.
size_t extensionStart(std::string_view localPart, const PostfixSettings& settings);

// Whether "<root>/<domain>/<localPart>/" is a folder, the mailbox of the
// mail name localPart. A domain or local part that is empty, "." or "..",
// or holds '/' or NUL names none: both come from the sender.
bool hasMailboxFolder(const std::string& root, std::string_view domain, std::string_view localPart);

// Removes the extension of address (internal form, folded as Postfix's
// look-ups fold it, since Postfix splits the folded key) where Postfix's
// look-ups drop it: the local part (up to the last '@') splits as
// extensionStart says and the whole local part has no mailbox folder below
// mailnamesRoot. Whether it removed one.
bool strip_subaddress(std::string& address, const PostfixSettings& settings, const std::string& mailnamesRoot);

} // namespace vantor::mailflow
