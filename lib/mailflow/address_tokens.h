// Mail addresses taken apart the way Postfix's own address parser takes them
// apart (RFC 822 tokens, with '%', '!' and '|' as operators): the addresses
// of an address list, the address of an SMTP MAIL FROM or RCPT TO argument,
// and the token lists that the routing rules of delivery_address.h work on,
// with the edits those rules make to them.
// Comments never belong to an address, white space between tokens is
// dropped, quoted strings and domain literals are single tokens, and text
// that is not an address is passed over, never refused, as Postfix passes
// it over. Text is read up to its first NUL byte, as Postfix reads it.
// Nothing here logs or fails but by std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::mailflow {

// A token's type: an operator character, or one of these kinds.
enum : int {
    kTokenAtom = 256,
    kTokenQuoted = 257,        // the text between double quotes, unescaped
    kTokenComment = 258,       // the whole comment as written, parentheses included
    kTokenDomainLiteral = 259, // the text between '[' and ']', unescaped
};

struct AddressToken {
    int type;
    std::string text;
    // Inside a group of its own: no blank is put between it and its
    // neighbour when the list is written out (see internalForm).
    bool grouped = false;
};

using AddressTokens = std::vector<AddressToken>;

// ---- token lists as Postfix edits them ----
// The edits keep the grouping rule above: tokens added to a list take the
// grouping of their neighbour, and added to an empty list they are
// grouped, as Postfix makes them members of the list.

// No token of the type asked for.
constexpr int kNoToken = -1;

// The index of the first token of type at or after from, or kNoToken.
int findType(const AddressTokens& tokens, int type, size_t from = 0);
// The index of the last token of type, or kNoToken.
int rfindType(const AddressTokens& tokens, int type);
void appendTokens(AddressTokens& tree, AddressTokens chain);
void prependTokens(AddressTokens& tree, AddressTokens chain);
// A list of one operator token, to be added.
AddressTokens operatorToken(int type);
// Keeps the tokens before at and returns the others.
AddressTokens keepBefore(AddressTokens& tree, size_t at);
// Where the address in tokens begins after its source route ("@a,@b:" before
// user@domain) by the rule of the cleanup server's rewriting, which drops
// the route only when an address follows it: past the first ':' when the
// first token is '@' and a token follows that ':', else 0.
size_t sourceRouteEndBeforeAddress(const AddressTokens& tokens);

// ---- reading and writing addresses ----

// The tokens of text, left to right, comments included.
AddressTokens scanAddressTokens(std::string_view text);

// The tokens written back without quoting (Postfix's internal form): a blank
// goes between two neighbouring words that are not grouped.
std::string internalForm(const AddressTokens& tokens, size_t first = 0);

// The addresses of an address list in internal form, left to right: display
// names, group names, comments, brackets and the commas Postfix supplies
// between neighbouring words are gone.
std::vector<std::string> listAddresses(std::string_view list);

// What Postfix's SMTP server takes from a MAIL FROM or RCPT TO argument (the
// text after the colon, brackets included): the last address in internal
// form, "" when there is none, nullopt when the argument holds more than one
// address (the server refuses it).
std::optional<std::string> smtpArgumentAddress(std::string_view argument);

// Where the address in text begins after its source route by the rule of
// the SMTP server and of the quoting of a local part, which skip a route up
// to its colon whatever follows: past the first ':' when text opens with
// '@' and holds one, else 0.
size_t sourceRouteEndAtColon(std::string_view address);

// The index of the double quote that closes the quoted string opening at
// text[open], a backslash taking the next character whatever it is; npos
// when nothing closes it.
size_t quotedStringEnd(std::string_view text, size_t open);

// An internal address in external form: its local part (after a source
// route, up to the last '@') quoted when it is not a dot-string, 8-bit
// characters left alone.
std::string quoteLocalPart(std::string_view address);
// The reverse: the quotes and backslashes of the local part taken out.
std::string unquoteLocalPart(std::string_view address);

} // namespace vantor::mailflow
