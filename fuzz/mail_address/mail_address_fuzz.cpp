// The address parsers on any text: an address split at its last '@', a From
// header value reduced to its address in buffers of every size the input
// picks, a client socket address made of input bytes, where Postfix
// delivers the addresses of a list and the split of an address list.
// Results must fit their buffers and agree whatever room they were given.
#include "fuzz_input.h"
#include "mailflow/address_list.h"
#include "mailflow/mail_address.h"
#include "mailflow/address_tokens.h"
#include "mailflow/delivery_address.h"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace {

using fuzz::fail;

// The address parsers as their description reads, written apart from them
// (C strings: the text ends at a NUL).

bool escaped_at(const std::string& text, size_t pos)
{
    size_t backslashes = 0;
    while (backslashes < pos && text[pos - 1 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

// The From address when the candidate holds no comment; the comment rules
// are left to the parser's own tests. false when the model does not apply.
bool model_header_address(const std::string& value, std::string* out)
{
    size_t open = std::string::npos;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '<' && !escaped_at(value, i))
            open = i;
    }
    std::string candidate = value;
    if (open != std::string::npos) {
        for (size_t i = open + 1; i < value.size(); ++i) {
            if (value[i] == '>' && !escaped_at(value, i)) {
                candidate = value.substr(open + 1, i - open - 1);
                break;
            }
        }
    }
    if (candidate.find('(') != std::string::npos)
        return false;
    out->clear();
    for (char c : candidate) {
        if (c != '"')
            *out += c;
    }
    return true;
}

// The split puts back together to the address, and its domain holds no '@'.
void check_split(const std::string& text)
{
    const std::string whole = text.c_str();
    std::string address = whole;
    char* local = nullptr;
    char* domain = nullptr;
    split_address(address.data(), &local, &domain);
    if (local != address.data())
        fail("split_address moved the local part", whole);
    std::string rejoined = domain ? std::string(local) + "@" + domain : std::string(local);
    if (rejoined != whole || (domain && strchr(domain, '@')))
        fail("split_address", whole);
}

void check_header_address(const std::string& value, size_t small)
{
    char big[600];
    memset(big, 'x', sizeof big);
    const char* full = extract_header_address(value.c_str(), big, sizeof big);
    const size_t length = strlen(value.c_str());
    if (length > 501) {
        if (full)
            fail("a value over 501 bytes was taken", value);
        return;
    }
    if (!full)
        fail("a short value found no address", value);
    std::string expected;
    if (model_header_address(value.c_str(), &expected) && expected != big)
        fail("extract_header_address differs from its description", value + " -> " + big + " expected " + expected);
    if (full != big)
        fail("result is not the buffer", value);
    const std::string address = big;
    if (address.size() > length || address.find('"') != std::string::npos)
        fail("address longer than the value or quoted", value + " -> " + address);

    // Any smaller buffer gives the same address or nothing, never a cut one,
    // and nothing is written past its end.
    char* buffer = static_cast<char*>(malloc(small + 1));
    buffer[small] = '\x7f';
    const char* fitted = extract_header_address(value.c_str(), buffer, small);
    if (buffer[small] != '\x7f')
        fail("written past the buffer", value);
    if (fitted && address != fitted)
        fail("a smaller buffer gave another address", value);
    if (!fitted && address.size() < small)
        fail("an address that fits was refused", value);
    free(buffer);
}

void check_sockaddr(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const size_t room = data[0] % 64;
    sockaddr_storage storage{};
    int family = data[1] % 3 == 0 ? AF_INET : data[1] % 3 == 1 ? AF_INET6 : AF_UNIX;
    storage.ss_family = static_cast<sa_family_t>(family);
    const void* raw = nullptr;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        memcpy(&in->sin_addr, data + 2, std::min(size - 2, sizeof in->sin_addr));
        raw = &in->sin_addr;
    } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        memcpy(&in6->sin6_addr, data + 2, std::min(size - 2, sizeof in6->sin6_addr));
        raw = &in6->sin6_addr;
    }
    char* buffer = static_cast<char*>(malloc(room + 1));
    buffer[room] = '\x7f';
    const char* text = sockaddr_to_string(reinterpret_cast<sockaddr*>(&storage), buffer, room);
    if (buffer[room] != '\x7f')
        fail("written past the address buffer", std::to_string(room));
    char expected[INET6_ADDRSTRLEN];
    const bool fits = raw && inet_ntop(family, raw, expected, sizeof expected) && strlen(expected) < room;
    if (fits != (text != nullptr) || (text && strcmp(text, expected) != 0))
        fail("sockaddr_to_string", std::to_string(family) + " in " + std::to_string(room));
    if (room > 0 && (text || family == AF_UNIX) && strnlen(buffer, room) >= room)
        fail("address text not terminated in its buffer", std::to_string(room));
    free(buffer);
}

} // namespace

// Fixed settings with a local domain, its own name, an address literal of
// the host and extensions split at '+' and '-', which its alias table
// (every address of example.org but for a few, and an alias domain) drops
// for some: no child process runs.
class FixedPostfix final : public vantor::mailflow::PostfixLookups {
public:
    FixedPostfix()
    {
        values_.myorigin = "origin.example";
        values_.myhostname = "mx.example";
        values_.mydomain = "example";
        values_.mydestination = "mx.example, localhost, hash:/table";
        values_.inetInterfaces = "loopback-only";
        values_.recipientDelimiter = "+-";
        values_.virtualAliasMaps = "hash:/aliases";
    }
    const vantor::mailflow::PostfixSettings* settings() override { return &values_; }
    int lookup(const std::string&, const std::string& key) override { return key == "table.example" ? 1 : 0; }
    std::optional<std::map<std::string, std::string>> find(const std::string&,
                                                           const std::vector<std::string>& keys) override
    {
        std::map<std::string, std::string> found;
        for (const std::string& key : keys) {
            if (key == "@alias.example")
                found[key] = "@example.org";
            else if (key == "@loop.example")
                found[key] = "@loop.example";
            else if (key.ends_with("@example.org") && key.find("keep") == std::string::npos)
                found[key] = key;
        }
        return found;
    }

private:
    vantor::mailflow::PostfixSettings values_;
};

// Every address of any text, and the argument an SMTP server would take
// from it, reads to where Postfix delivers it: an address with a domain, in
// lower case, the same whether the reader has seen other addresses before
// (its look-ups are kept) or not; and quoting its local part and taking the
// quotes out again gives it back, which the rewriting relies on.
void check_delivery(const std::string& text)
{
    FixedPostfix postfix;
    vantor::mailflow::DeliveryAddresses delivery(postfix);
    std::vector<std::string> addresses = vantor::mailflow::listAddresses(text);
    if (const std::optional<std::string> argument = vantor::mailflow::smtpArgumentAddress(text))
        addresses.push_back(*argument);
    for (const std::string& address : addresses) {
        const std::string quoted = vantor::mailflow::quoteLocalPart(address);
        if (vantor::mailflow::unquoteLocalPart(quoted) != address)
            fail("quoting does not round-trip", address + " -> " + quoted);
        const std::optional<std::string> read = delivery.recipient(address);
        if (!read)
            continue; // routing too long for Postfix too, or too many look-ups for one message
        FixedPostfix alone;
        if (vantor::mailflow::DeliveryAddresses(alone).recipient(address) != read)
            fail("a reading depends on the addresses read before it", address);
        if (read->rfind('@') == std::string::npos)
            fail("a delivery address without a domain", address + " -> " + *read);
        for (const char c : *read) {
            if (c >= 'A' && c <= 'Z')
                fail("a delivery address not in lower case", *read);
        }
    }
}

// Any text splits without failing.
void check_address_list(const std::string& text)
{
    std::vector<std::string> addresses;
    // A value longer than any header Postfix keeps whole is refused, not
    // read.
    if (address_list_split(text, addresses) != 0 && !(errno == EMSGSIZE && text.size() > HEADER_SIZE_LIMIT + HEADER_LINE_PIECE))
        fail("address list split failed");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietLogHooks();
    const std::string text = fuzz::asText(data, size);
    check_split(text);
    check_header_address(text, size == 0 ? 0 : data[0] % 80);
    check_sockaddr(data, size);
    check_delivery(text);
    check_address_list(fuzz::asText(data, size));
    return 0;
}
