// Address lists split the way Postfix's sendmail splits them when it
// extracts recipients for -t, with the parser that reads every other address
// too, so that the mail handlers see the recipients Postfix delivers to. The
// header text comes from whoever submitted the message: the size limit
// bounds the work per header, the caller's limit the number of addresses
// kept.
#include "mailflow/address_list.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <strings.h>

#include "mailflow/address_tokens.h"

namespace {

// Postfix's header_size_limit (default). Reading no further bounds the work
// a submitter can cause.
constexpr size_t kHeaderSizeLimit = 102400;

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
    if (value.size() > kHeaderSizeLimit) {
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
        // Postfix keeps a longer header up to the end of the line that
        // crosses its limit and delivers to the addresses in what it kept,
        // so a value cut at the limit could hold a cut address; with its
        // name the header is at least this long as Postfix counts it.
        if (std::strlen(header.name) + 1 + std::strlen(header.value) > kHeaderSizeLimit) {
            recipients.resize(before);
            errno = EMSGSIZE;
            return -1;
        }
        if (address_list_split(header.value, recipients) != 0)
            return -1;
        if (recipients.size() - before > limit) {
            recipients.resize(before);
            errno = E2BIG;
            return -1;
        }
    }
    return 0;
}
