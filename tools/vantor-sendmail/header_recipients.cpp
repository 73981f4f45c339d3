// The -t recipients: which headers count (Resent- ones once there are any,
// as Postfix's sendmail decides), each split with the library's address
// list parser. The headers come from whoever submitted the message: the
// caller's limit bounds the number of addresses kept.
#include "header_recipients.h"

#include <strings.h>

#include <cerrno>
#include <initializer_list>

#include "mailflow/address_list.h"

namespace {

bool name_in(const char* name, std::initializer_list<const char*> names)
{
    for (const char* candidate : names) {
        if (strcasecmp(name, candidate) == 0)
            return true;
    }
    return false;
}

} // namespace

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
        if (address_list_split(header, recipients) != 0) {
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
