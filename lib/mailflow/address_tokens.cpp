// Address lists tokenized and grouped into addresses as Postfix's parser
// groups them, so that the handlers see every address that Postfix will
// take out of the same text, and no other. The grouping runs from right to
// left, as Postfix's does: "<...>" is an address and the words before it a
// display name, "name: ... ;" a group whose name is no address, and two
// words side by side are two addresses (Postfix supplies the comma).
#include "mailflow/address_tokens.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>

namespace vantor::mailflow {

namespace {

// Parse-tree nodes beside the token kinds: an address (its tokens are its
// members), the colon that opens a group, and the two ends of the list.
constexpr int kNodeAddress = 260;
constexpr int kNodeGroupStart = 261;
constexpr int kNodeEnd = 0;

// RFC 822's specials and the '%', '!' and '|' that Postfix reads as
// operators too.
bool isOperatorChar(unsigned char c)
{
    return c != '\0' && std::strchr("|%!()<>@,;:\\\".[]", c) != nullptr;
}

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isControl(unsigned char c)
{
    return c < 32 || c == 127;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

    AddressTokens scan()
    {
        AddressTokens tokens;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (isBlank(c))
                continue;
            AddressToken token{kTokenAtom, {}};
            if (c == '(') {
                token = {kTokenComment, comment()};
            } else if (c == '[') {
                token = {kTokenDomainLiteral, closed(']')};
            } else if (c == '"') {
                token = {kTokenQuoted, closed('"')};
            } else if (c != '\\' && isOperatorChar(c)) {
                token.type = c;
            } else {
                --at_; // an atom may start with a backslash
                token.text = collect([](unsigned char ch) { return !isBlank(ch) && !isOperatorChar(ch); });
                // An atom that escapes a special or holds a blank or a
                // control character needs quotes when it is written out.
                for (const char ch : token.text) {
                    const unsigned char u = static_cast<unsigned char>(ch);
                    if (u == ' ' || isControl(u) || isOperatorChar(u)) {
                        token.type = kTokenQuoted;
                        break;
                    }
                }
            }
            tokens.push_back(std::move(token));
        }
        return tokens;
    }

private:
    // Characters while keep(c) holds; a backslash takes the next character
    // whatever it is. Blanks and line breaks are kept as a single blank.
    template <typename Keep>
    std::string collect(Keep keep)
    {
        std::string out;
        while (at_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '\\') {
                if (++at_ == text_.size())
                    break;
                c = static_cast<unsigned char>(text_[at_]);
            } else if (!keep(c)) {
                break;
            }
            out += isBlank(c) ? ' ' : static_cast<char>(c);
            ++at_;
        }
        return out;
    }

    // Up to close, which is passed over; a missing close ends at the end.
    std::string closed(char close)
    {
        std::string out = collect([close](unsigned char ch) { return ch != static_cast<unsigned char>(close); });
        if (at_ < text_.size())
            ++at_;
        return out;
    }

    // Comments nest and keep their text as written.
    std::string comment()
    {
        std::string out = "(";
        for (int level = 1; at_ < text_.size();) {
            const char c = text_[at_++];
            out += c;
            if (c == '(') {
                ++level;
            } else if (c == ')') {
                if (--level == 0)
                    break;
            } else if (c == '\\') {
                if (at_ == text_.size())
                    break;
                out += text_[at_++];
            }
        }
        return out;
    }

    std::string_view text_;
    size_t at_ = 0;
};

bool isWordType(int type)
{
    return type == kTokenAtom || type == kTokenQuoted || type == kTokenDomainLiteral;
}

bool isNonOperator(int type)
{
    return isWordType(type) || type == kTokenComment || type == kNodeAddress;
}

// One node of the parse tree; an address node holds its tokens.
struct Node {
    AddressToken token;
    std::list<Node> members;
};

using NodeList = std::list<Node>;
using NodeIt = NodeList::iterator;

// Moves what lies strictly between left and right into a new address node
// placed there, preceded by a comma when sync is set. Returns left.
NodeIt group(NodeList& list, NodeIt left, NodeIt right, bool sync)
{
    const NodeIt first = std::next(left);
    if (left == right || first == right)
        return left;
    Node address{{kNodeAddress, {}}, {}};
    address.members.splice(address.members.end(), list, first, right);
    for (Node& member : address.members)
        member.token.grouped = true;
    list.insert(right, std::move(address));
    if (sync)
        list.insert(std::next(left), Node{{',', {}}, {}});
    return left;
}

// The parse tree of an address list, bracketed by two end nodes.
NodeList parseList(std::string_view text)
{
    NodeList list;
    list.push_back(Node{{kNodeEnd, {}}, {}});
    for (AddressToken& token : scanAddressTokens(text))
        list.push_back(Node{std::move(token), {}});
    list.push_back(Node{{kNodeEnd, {}}, {}});

    constexpr int kWordOk = 1 << 0;  // a word may stand here
    constexpr int kInGroup = 1 << 1; // a ';' was seen: ':' opens a group
    int state = kWordOk;
    NodeIt right = std::prev(list.end());
    NodeIt at = std::prev(right);
    // Comments go to the right of what is being grouped, out of it.
    const auto moveComment = [&](NodeIt comment) {
        const NodeIt before = std::prev(comment);
        list.splice(right, list, comment);
        right = comment;
        return before;
    };
    while (at->token.type != kNodeEnd) {
        const int type = at->token.type;
        if (type == kTokenComment) {
            at = moveComment(at);
            continue;
        }
        if (type == ';') {
            right = group(list, at, right, true);
            state = kInGroup | kWordOk;
        } else if (type == ':' && (state & kInGroup)) {
            at->token.type = kNodeGroupStart;
            group(list, at, right, false);
            while (at->token.type != kNodeEnd && at->token.type != ',')
                --at;
            right = at;
            continue;
        } else if (type == '>') {
            right = group(list, at, right, true);
            while (at->token.type != kNodeEnd && at->token.type != '<') {
                if (at->token.type == kTokenComment)
                    at = moveComment(at);
                else
                    --at;
            }
            group(list, at, right, false);
            while (at->token.type != kNodeEnd &&
                   (at->token.type > 0xff || !std::strchr(">;,:", at->token.type)))
                --at;
            right = at;
            state |= kWordOk;
            continue;
        } else if (isWordType(type)) {
            if (!(state & kWordOk))
                right = std::next(group(list, at, right, true));
            state &= ~kWordOk;
        } else if (type == ',') {
            right = group(list, at, right, false);
            state |= kWordOk;
        } else {
            state |= kWordOk;
        }
        --at;
    }
    group(list, at, right, false);
    list.pop_front();
    list.pop_back();
    return list;
}

bool spaceAfter(const AddressToken& token, const AddressToken* next)
{
    if (!next || token.grouped)
        return false;
    if (token.type == ',' || token.type == kNodeGroupStart || next->type == '<')
        return true;
    return isNonOperator(token.type) && isNonOperator(next->type);
}

void appendInternal(std::string& out, const AddressToken& token)
{
    switch (token.type) {
    case kTokenAtom:
    case kTokenQuoted:
    case kTokenComment:
        out += token.text;
        break;
    case kTokenDomainLiteral:
        out += '[';
        out += token.text;
        out += ']';
        break;
    case kNodeGroupStart:
        out += ':';
        break;
    default:
        out += static_cast<char>(token.type);
    }
}

std::string membersInternal(const std::list<Node>& members)
{
    std::string out;
    for (const Node& member : members)
        appendInternal(out, member.token);
    return out;
}

// The local part of an internal address: after a source route, up to the
// last '@' (or the end).
void localPartBounds(std::string_view address, size_t* begin, size_t* end)
{
    *begin = sourceRouteEndAtColon(address);
    const size_t at = address.rfind('@');
    *end = at == std::string_view::npos || at < *begin ? address.size() : at;
}

// text with each backslash taking the next character; one at the very end
// escapes nothing and goes.
void appendUnescaped(std::string& out, std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && ++i == text.size())
            break;
        out += text[i];
    }
}

bool isDotString(std::string_view local)
{
    if (local.empty() || local[0] == '.' || local.back() == '.')
        return false;
    for (size_t i = 0; i < local.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(local[i]);
        if ((c == '.' && i + 1 < local.size() && local[i + 1] == '.') || c == ' ' || isControl(c) ||
            std::strchr("()<>@,;:\\\"[]", c))
            return false;
    }
    return true;
}

} // namespace

int findType(const AddressTokens& tokens, int type, size_t from)
{
    for (size_t i = from; i < tokens.size(); ++i) {
        if (tokens[i].type == type)
            return static_cast<int>(i);
    }
    return kNoToken;
}

int rfindType(const AddressTokens& tokens, int type)
{
    for (size_t i = tokens.size(); i-- > 0;) {
        if (tokens[i].type == type)
            return static_cast<int>(i);
    }
    return kNoToken;
}

void appendTokens(AddressTokens& tree, AddressTokens chain)
{
    const bool grouped = tree.empty() || tree.back().grouped;
    for (AddressToken& token : chain) {
        token.grouped = grouped;
        tree.push_back(std::move(token));
    }
}

void prependTokens(AddressTokens& tree, AddressTokens chain)
{
    const bool grouped = tree.empty() || tree.front().grouped;
    for (AddressToken& token : chain)
        token.grouped = grouped;
    tree.insert(tree.begin(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
}

AddressTokens operatorToken(int type)
{
    return AddressTokens{AddressToken{type, {}}};
}

AddressTokens keepBefore(AddressTokens& tree, size_t at)
{
    AddressTokens rest(std::make_move_iterator(tree.begin() + static_cast<long>(at)),
                       std::make_move_iterator(tree.end()));
    tree.resize(at);
    return rest;
}

size_t sourceRouteEndBeforeAddress(const AddressTokens& tokens)
{
    if (tokens.empty() || tokens[0].type != '@')
        return 0;
    const int colon = findType(tokens, ':');
    return colon != kNoToken && static_cast<size_t>(colon) + 1 < tokens.size() ? static_cast<size_t>(colon) + 1 : 0;
}

size_t sourceRouteEndAtColon(std::string_view address)
{
    if (address.empty() || address[0] != '@')
        return 0;
    const size_t colon = address.find(':');
    return colon == std::string_view::npos ? 0 : colon + 1;
}

size_t quotedStringEnd(std::string_view text, size_t open)
{
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

AddressTokens scanAddressTokens(std::string_view text)
{
    return Scanner(text).scan();
}

std::string internalForm(const AddressTokens& tokens, size_t first)
{
    std::string out;
    for (size_t i = first; i < tokens.size(); ++i) {
        appendInternal(out, tokens[i]);
        if (spaceAfter(tokens[i], i + 1 < tokens.size() ? &tokens[i + 1] : nullptr))
            out += ' ';
    }
    return out;
}

std::vector<std::string> listAddresses(std::string_view list)
{
    std::vector<std::string> addresses;
    for (const Node& node : parseList(list)) {
        if (node.token.type == kNodeAddress)
            addresses.push_back(membersInternal(node.members));
    }
    return addresses;
}

std::optional<std::string> smtpArgumentAddress(std::string_view argument)
{
    argument = argument.substr(0, argument.find('\0'));
    if (argument.size() >= 2 && argument.front() == '<' && argument.back() == '>')
        argument = argument.substr(1, argument.size() - 2);
    // The server drops a leading source route before it parses.
    argument.remove_prefix(sourceRouteEndAtColon(argument));
    const Node* last = nullptr;
    int addresses = 0;
    const NodeList tree = parseList(argument);
    for (const Node& node : tree) {
        if (node.token.type == kNodeAddress) {
            last = &node;
            ++addresses;
        }
    }
    if (addresses > 1)
        return std::nullopt;
    return last ? membersInternal(last->members) : std::string();
}

std::string quoteLocalPart(std::string_view address)
{
    size_t begin, end;
    localPartBounds(address, &begin, &end);
    const std::string_view local = address.substr(begin, end - begin);
    if (isDotString(local))
        return std::string(address);
    std::string out(address.substr(0, begin));
    out += '"';
    for (const char c : local) {
        if (c == '"' || c == '\\' || c == '\r')
            out += '\\';
        out += c;
    }
    out += '"';
    out += address.substr(end);
    return out;
}

std::string unquoteLocalPart(std::string_view address)
{
    const size_t begin = sourceRouteEndAtColon(address);
    std::string out(address.substr(0, begin));
    size_t lastAt = std::string::npos; // in out
    size_t lastAtSource = 0;
    for (size_t i = begin; i < address.size(); ++i) {
        if (address[i] == '"') {
            // An '@' inside the quotes is the local part's own.
            const size_t close = std::min(quotedStringEnd(address, i), address.size());
            appendUnescaped(out, address.substr(i + 1, close - i - 1));
            i = close;
            continue;
        }
        if (address[i] == '@') {
            lastAt = out.size();
            lastAtSource = i;
        } else if (address[i] == '\\' && ++i == address.size()) {
            break; // a lone backslash at the end escapes nothing
        }
        out += address[i];
    }
    // The domain is taken as written.
    if (lastAt != std::string::npos) {
        out.resize(lastAt);
        out += address.substr(lastAtSource);
    }
    return out;
}

} // namespace vantor::mailflow
