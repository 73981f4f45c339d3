// Address lists split the way Postfix's sendmail splits them when it
// extracts recipients for -t, with the parser that reads every other address
// too, so that the mail handlers see the recipients Postfix delivers to. The
// header text comes from whoever submitted the message: the size limit
// bounds the work per header.
#include "mailflow/address_list.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "mailflow/address_tokens.h"

namespace {

// The longest header Postfix keeps whole: one that holds less than
// HEADER_SIZE_LIMIT bytes before its last piece of a line (a "\n" and
// HEADER_LINE_PIECE bytes). Reading no further bounds the work a submitter
// can cause.
constexpr size_t kLongestKept = HEADER_SIZE_LIMIT + HEADER_LINE_PIECE;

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

int address_list_split(const header_t& header, std::vector<std::string>& addresses) noexcept
{
    const size_t length = std::strlen(header.value);
    if (length + header.trimmed_end > kLongestKept) {
        errno = EMSGSIZE;
        return -1;
    }
    // What was trimmed need not be known byte for byte: Postfix's tokenizer
    // reads a blank, a CR and a line break alike, as a blank.
    std::string value;
    try {
        value.reserve(length + header.trimmed_end);
        value.append(header.value, length);
        value.append(header.trimmed_end, ' ');
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return address_list_split(value, addresses);
}
