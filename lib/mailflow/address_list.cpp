// Address lists split the way Postfix's sendmail splits them when it
// extracts recipients for -t, with the parser that reads every other address
// too, so that the mail handlers see the recipients Postfix delivers to. The
// header text comes from whoever submitted the message: the size limit
// bounds the work per header, the caller's limit the number of addresses
// kept.
#include "mailflow/address_list.h"

#include <cerrno>
#include <initializer_list>
#include <new>
#include <strings.h>

#include "mailflow/address_tokens.h"

namespace {

// The longest header Postfix keeps whole: one that holds less than
// HEADER_SIZE_LIMIT bytes before its last piece of a line (a "\n" and 2048
// bytes). Reading no further bounds the work a submitter can cause.
constexpr size_t kLongestKept = HEADER_SIZE_LIMIT + 2048;

bool name_in(const char* name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names) {
        if (strcasecmp(name, candidate) == 0)
            return true;
    }
    return false;
}

} // namespace

int address_list_split(std::string_view value, std::vector<std::string>& addresses) noexcept
{
    if (value.size() > kLongestKept) {
        errno = EMSGSIZE;
        return -1;
    }
    try {
        for (std::string& address : vantor::mailflow::listAddresses(value))
            addresses.push_back(std::move(address));
        return 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int header_recipients(const header_list_t* headers, size_t limit, std::vector<std::string>& recipients) noexcept
{
    // As Postfix's sendmail -t: once a message has a Resent-To, Resent-Cc
    // or Resent-Bcc header, even an empty one, it goes to the addresses of
    // those alone. Resent-From, Resent-Date and the like change nothing.
    bool resent = false;
    for (const header_node_t* node = headers->head; node && !resent; node = node->next)
        resent = name_in(node->header.name, {"resent-to", "resent-cc", "resent-bcc"});
    const size_t before = recipients.size();
    for (const header_node_t* node = headers->head; node; node = node->next) {
        const header_t& header = node->header;
        if (!header.value || !(resent ? name_in(header.name, {"resent-to", "resent-cc", "resent-bcc"})
                                      : name_in(header.name, {"to", "cc", "bcc"})))
            continue;
        // Whether Postfix keeps the header whole is the header reader's
        // verdict, which needs the lines it was written in.
        if (address_list_split(header.value, recipients) != 0) {
            recipients.resize(before);
            return -1;
        }
        if (recipients.size() - before > limit) {
            recipients.resize(before);
            errno = E2BIG;
            return -1;
        }
    }
    return 0;
}
