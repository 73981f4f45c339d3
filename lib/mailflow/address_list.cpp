// Address lists split the way Postfix's sendmail splits them when it
// extracts recipients for -t (its cleanup then only canonicalizes and drops
// duplicates), so that the mail handlers see the recipients Postfix delivers
// to. The header text comes from whoever submitted the message: the size
// limit bounds the work per header, the caller's limit the number of
// addresses kept, and nothing is ever read past the value.
#include "mailflow/address_list.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <strings.h>
#include <utility>

namespace {

// Postfix's header_size_limit (default). Its sendmail -t refuses a message
// with a longer header, so nothing past it can reach a recipient; reading no
// further bounds the work a submitter can cause.
constexpr size_t kHeaderSizeLimit = 102400;

// An atom, quoted string or domain literal ('w'), a comment ('(') or an
// operator (the character itself).
struct Token {
    char kind;
    size_t begin; // the token as written in the value
    size_t end;
};

constexpr char kWord = 'w';
constexpr char kComment = '(';

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// RFC 822's specials plus the '%', '!' and '|' that Postfix also treats as
// operators.
bool is_special(char c)
{
    return c != '\0' && std::strchr("|%!()<>@,;:\\\".[]", c) != nullptr;
}

// Past a quoted string or domain literal whose opening character lies before
// at: up to and including close, a backslash carrying the next character;
// the end of the value when close never comes.
size_t past_quoted(std::string_view value, size_t at, char close)
{
    while (at < value.size()) {
        const char c = value[at++];
        if (c == '\\') {
            if (at == value.size())
                break;
            ++at;
        } else if (c == close) {
            break;
        }
    }
    return at;
}

// Past a comment opened before at; comments nest.
size_t past_comment(std::string_view value, size_t at)
{
    for (int depth = 1; at < value.size();) {
        const char c = value[at++];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0)
                break;
        } else if (c == '\\') {
            if (at == value.size())
                break;
            ++at;
        }
    }
    return at;
}

// Past an atom starting at at: up to a blank or a special, a backslash
// carrying the next character (so an atom may start with one).
size_t past_atom(std::string_view value, size_t at)
{
    while (at < value.size()) {
        const char c = value[at];
        if (c == '\\') {
            if (++at == value.size())
                break;
        } else if (is_blank(c) || is_special(c)) {
            break;
        }
        ++at;
    }
    return at;
}

// The tokens of value without its comments, which never belong to an
// address, wherever they stand.
std::vector<Token> tokens_of(std::string_view value)
{
    std::vector<Token> tokens;
    for (size_t at = 0; at < value.size();) {
        const char c = value[at];
        if (is_blank(c)) {
            ++at;
            continue;
        }
        Token token{kWord, at, at + 1};
        if (c == '(') {
            token = {kComment, at, past_comment(value, at + 1)};
        } else if (c == '"' || c == '[') {
            token.end = past_quoted(value, at + 1, c == '"' ? '"' : ']');
        } else if (c != '\\' && is_special(c)) {
            token.kind = c;
        } else {
            token.end = past_atom(value, at);
        }
        at = token.end;
        if (token.kind != kComment)
            tokens.push_back(token);
    }
    return tokens;
}

// Where the addresses are, as [first, last) ranges of tokens, last address
// first. Postfix reads the list from right to left: "<...>" is an address
// and the words before it a display name; "name:" before a ';' opens a
// group, its name no address; ',' ends an address, and so does a word that
// stands right before another word (the comma Postfix supplies). Whatever
// stays over at the left is one more address.
std::vector<std::pair<size_t, size_t>> address_ranges(const std::vector<Token>& tokens)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    const auto keep = [&](long first, long last) {
        if (first < last)
            ranges.emplace_back(static_cast<size_t>(first), static_cast<size_t>(last));
    };
    const auto kind = [&](long i) { return tokens[static_cast<size_t>(i)].kind; };
    bool word_ok = true;   // no word stands right after this position
    bool in_group = false; // a ';' was seen: ':' now opens a group
    long right = static_cast<long>(tokens.size());
    long i = right - 1;
    while (i >= 0) {
        const char k = kind(i);
        if (k == ';') {
            keep(i + 1, right);
            right = i--;
            in_group = word_ok = true;
        } else if (k == ':' && in_group) {
            keep(i + 1, right);
            for (--i; i >= 0 && kind(i) != ','; --i) {
            }
            right = i;
        } else if (k == '>') {
            keep(i + 1, right);
            long open = i - 1;
            while (open >= 0 && kind(open) != '<')
                --open;
            keep(open + 1, i);
            i = open;
            if (i >= 0) {
                for (--i; i >= 0 && !std::strchr(">;,:", kind(i)); --i) {
                }
            }
            right = i;
            word_ok = true;
        } else if (k == kWord) {
            if (!word_ok) {
                keep(i + 1, right);
                right = i + 1;
            }
            word_ok = false;
            --i;
        } else if (k == ',') {
            keep(i + 1, right);
            right = i--;
            word_ok = true;
        } else {
            word_ok = true;
            --i;
        }
    }
    keep(0, right);
    return ranges;
}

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
    value = value.substr(0, kHeaderSizeLimit);
    try {
        const std::vector<Token> tokens = tokens_of(value);
        const std::vector<std::pair<size_t, size_t>> ranges = address_ranges(tokens);
        for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
            std::string address;
            for (size_t t = range->first; t < range->second; ++t) {
                // The tokens as written, without the line breaks of folding.
                for (size_t at = tokens[t].begin; at < tokens[t].end; ++at) {
                    if (value[at] != '\r' && value[at] != '\n')
                        address += value[at];
                }
            }
            addresses.push_back(std::move(address));
        }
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
