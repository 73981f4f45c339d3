// Postfix's envelope rewriting and recipient routing, redone on the token
// lists of address_tokens.h so that their outcome is Postfix's own: the
// cleanup server rewrites every envelope address in the local context, and
// the queue manager delivers to the address its resolver makes of that,
// into the mailbox its agent's look-up finds (an extension split off).
// Settings and table look-ups are taken from the host's Postfix only on the
// paths that read them: a plain user@domain costs no table look-up, and as
// a recipient one reading of the settings (which the caller's
// PostfixLookups keeps) for the delimiter.
// A reading Postfix could not finish either ends as nullopt, never as a
// guess.
#include "mailflow/delivery_address.h"

#include <strings.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mailflow/address_tokens.h"
#include "mailflow/case_fold.h"
#include "mailflow/local_domain.h"
#include "mailflow/message_messages.h"
#include "mailflow/subaddress.h"
#include "runtime/log.h"

namespace vantor::mailflow {

namespace {

// Characters one address may have reread in routing before it counts as
// undecided: every step rereads the whole address, so a header-long one
// that routes at every character (thousands of '@' or '%') would take
// minutes, while an address of SMTP length may take every step Postfix
// allows.
constexpr size_t kRoutingWork = size_t{1} << 24;

// Thrown inside a reading that Postfix could not finish either; the public
// functions turn it into nullopt.
struct Undecided {};

// What the cleanup server takes for the null sender once rewritten.
constexpr char kMailerDaemon[] = "MAILER-DAEMON";

} // namespace

std::string handlerAddress(std::string_view internal, bool utf8)
{
    // The null sender stays empty; quoting would make it "\"\"".
    if (internal.empty())
        return std::string();
    std::string quoted = quoteLocalPart(internal);
    try {
        if (std::optional<std::string> folded = foldCase(quoted, utf8))
            return std::move(*folded);
    } catch (const CaseFoldUnavailable&) {
    }
    return asciiLower(quoted);
}

// ---- the reader ----

struct DeliveryAddresses::Reader {
    explicit Reader(PostfixLookups& lookups) : lookups_(lookups) {}

    std::string read(std::string_view internal, bool recipient)
    {
        localDomains_.startAddress();
        std::string address(internal);
        if (address.empty()) {
            if (!recipient)
                return "";
            address = settings().emptyAddressRecipient;
        }
        const std::string rewritten = rewrite(address);
        if (!recipient)
            return isMailerDaemon(rewritten) ? "" : handlerForm(resolve(rewritten));
        return mailboxForm(rewritten, resolve(rewritten));
    }

    // given: the address of the RCPT argument, for a recipient; Postfix
    // aliased it before it routed it into the macro's value.
    std::string readMacro(std::string_view value, std::optional<std::string_view> given)
    {
        const std::string internal = unquoteLocalPart(value);
        if (!given)
            return handlerForm(internal);
        return mailboxForm(given->empty() ? internal : rewrite(std::string(*given)), internal);
    }

    // Whether the cleanup server would take the sender given for the null
    // sender: rewritten, it is MAILER-DAEMON as rewritten, in any case.
    bool namesMailerDaemon(std::string_view internal)
    {
        // Rewriting only moves the local part or adds a domain: an address
        // without the name is never that one, and costs no settings.
        const std::string folded = asciiLower(internal);
        if (folded.find(asciiLower(kMailerDaemon)) == std::string::npos)
            return false;
        return isMailerDaemon(rewrite(std::string(internal)));
    }

    // Postfix's settings; throws Undecided.
    const PostfixSettings& postfixSettings() { return settings(); }

private:
    bool isMailerDaemon(const std::string& rewritten)
    {
        const std::string prefix = std::string(kMailerDaemon) + "@";
        if (rewritten.size() < prefix.size() || strncasecmp(rewritten.c_str(), prefix.c_str(), prefix.size()) != 0)
            return false;
        if (!daemonAddress_)
            daemonAddress_ = fold(rewrite(kMailerDaemon));
        return fold(rewritten) == *daemonAddress_;
    }

    // Text folded as Postfix's look-ups fold it; the setting that decides
    // is read only for text beyond ASCII.
    std::string fold(std::string_view text)
    {
        if (!hasNonAscii(text))
            return asciiLower(text);
        try {
            std::optional<std::string> folded = foldCase(text, settings().smtputf8);
            return folded ? std::move(*folded) : asciiLower(text);
        } catch (const CaseFoldUnavailable& unavailable) {
            // Folded in ASCII only, the address could pass its handlers by.
            log_hooks.log(LOG_ERR, msg::caseFoldUnavailable, unavailable.what());
            throw Undecided();
        }
    }

    std::string handlerForm(std::string_view internal)
    {
        return internal.empty() ? std::string() : fold(quoteLocalPart(internal));
    }

    // The handler form of the mailbox Postfix's look-ups find for a
    // recipient delivered to internal: without its extension where they
    // find the address only without it. aliased: the address before any
    // routing, which the cleanup server's aliasing looked up.
    std::string mailboxForm(const std::string& aliased, const std::string& internal)
    {
        const PostfixSettings& postfix = settings();
        if (postfix.recipientDelimiter.empty())
            return handlerForm(internal);
        // Postfix splits the folded key, and finds nothing for text it
        // cannot fold (not UTF-8 where it folds UTF-8): no extension is
        // split off what no look-up reads.
        std::optional<std::string> folded = lookupKey(internal);
        std::optional<std::string> aliasedKey = aliased == internal ? folded : lookupKey(aliased);
        if (!folded || !aliasedKey)
            return handlerForm(internal);
        const std::optional<bool> stripped = strip_subaddress(*folded, *aliasedKey, postfix, subaddressLookups_);
        if (!stripped)
            throw Undecided();
        return *stripped ? handlerForm(*folded) : handlerForm(internal);
    }

    // text as Postfix's look-ups fold their keys; nullopt for text they
    // cannot fold.
    std::optional<std::string> lookupKey(const std::string& text)
    {
        if (!hasNonAscii(text))
            return asciiLower(text);
        try {
            return foldCase(text, settings().smtputf8);
        } catch (const CaseFoldUnavailable& unavailable) {
            log_hooks.log(LOG_ERR, msg::caseFoldUnavailable, unavailable.what());
            throw Undecided();
        }
    }

    const PostfixSettings& settings()
    {
        const PostfixSettings* settings = lookups_.settings();
        if (!settings)
            throw Undecided();
        return *settings;
    }

    // The cleanup server's rewriting in the local context: the address in
    // external form, rewritten, back in internal form.
    std::string rewrite(const std::string& internal)
    {
        AddressTokens tree = scanAddressTokens(quoteLocalPart(internal));
        // An internal "" quotes to "\"\"", so a tree is never empty here.
        rewriteTree(tree);
        return unquoteLocalPart(quoteLocalPart(internalForm(tree)));
    }

    void rewriteTree(AddressTokens& tree)
    {
        if (tree.empty())
            return;
        // An empty address stays empty; a lone '@' is one.
        if (tree.size() == 1 && tree[0].type == kTokenQuoted && tree[0].text.empty())
            return;
        if (tree.size() == 1 && tree[0].type == '@') {
            tree.clear();
            appendTokens(tree, AddressTokens{AddressToken{kTokenQuoted, {}}});
            return;
        }
        // A source route goes.
        tree.erase(tree.begin(), tree.begin() + static_cast<long>(sourceRouteEndBeforeAddress(tree)));
        if (rfindType(tree, '@') == kNoToken) {
            const int bang = findType(tree, '!');
            const int percent = rfindType(tree, '%');
            if (bang != kNoToken && settings().swapBangpath) {
                // domain!user becomes user@domain.
                AddressTokens rest = keepBefore(tree, static_cast<size_t>(bang));
                AddressTokens local(std::make_move_iterator(rest.begin() + 1), std::make_move_iterator(rest.end()));
                prependTokens(tree, operatorToken('@'));
                if (!local.empty())
                    prependTokens(tree, std::move(local));
            } else if (percent != kNoToken && settings().percentHack) {
                tree[static_cast<size_t>(percent)].type = '@';
            } else if (settings().appendAtMyorigin && !settings().myorigin.empty()) {
                appendTokens(tree, operatorToken('@'));
                appendTokens(tree, scanAddressTokens(settings().myorigin));
            }
        }
        // A domain without a dot gets .$mydomain where Postfix is told to add
        // it; an address that ends in '@' is left as it is.
        if (const int at = rfindType(tree, '@');
            at != kNoToken && static_cast<size_t>(at) + 1 < tree.size() &&
            findType(tree, kTokenDomainLiteral, static_cast<size_t>(at)) == kNoToken &&
            findType(tree, '.', static_cast<size_t>(at)) == kNoToken && settings().appendDotMydomain &&
            !settings().mydomain.empty()) {
            appendTokens(tree, operatorToken('.'));
            appendTokens(tree, scanAddressTokens(settings().mydomain));
        }
        dropTrailingDot(tree, false);
    }

    // A trailing dot goes, but not from "..", "@." or (in the resolver,
    // where the address must have a domain) an address without '@'.
    static void dropTrailingDot(AddressTokens& tree, bool needsDomain)
    {
        const size_t n = tree.size();
        if (n >= 2 && tree[n - 1].type == '.' && tree[n - 2].type != '.' && tree[n - 2].type != '@' &&
            (!needsDomain || rfindType(tree, '@') != kNoToken))
            tree.pop_back();
    }

    // Whether the local part before at could route anywhere: routing
    // operators, a quoted string that holds one, or nothing at all.
    static bool mayRoute(const AddressTokens& tree, size_t at)
    {
        if (at == 0)
            return true;
        for (size_t i = 0; i < at; ++i) {
            const int type = tree[i].type;
            if (type == '@' || type == '!' || type == '%')
                return true;
        }
        if (at == 1 && tree[0].type == kTokenQuoted)
            return tree[0].text.empty() || tree[0].text.find_first_of("@%!") != std::string::npos;
        return false;
    }

    // The queue manager's resolver: local domains are stripped and whatever
    // their local part names is followed; the address that is left.
    std::string resolve(const std::string& internal)
    {
        AddressTokens tree = scanAddressTokens(quoteLocalPart(internal));
        std::optional<AddressTokens> savedDomain;
        const size_t loopMax = internal.size() + 100;
        // Whether the loop ended at a local part with its local domain put
        // aside (to be put back), or at a whole address.
        bool domainPutAside = false;
        for (size_t loop = 0;; ++loop) {
            // Postfix gives up on an address that never settles.
            if (loop > loopMax)
                throw Undecided();
            if (loop * internal.size() > kRoutingWork) {
                log_hooks.log(LOG_ERR, msg::routingTooLong, internal.size(), loop);
                throw Undecided();
            }
            dropTrailingDot(tree, true);
            if (!tree.empty() && tree.back().type == '@' && settings().resolveNullDomain)
                tree.pop_back();
            if (const int at = rfindType(tree, '@'); at != kNoToken) {
                const size_t domain = static_cast<size_t>(at);
                // Where the local part cannot route anywhere, whether the
                // domain is local changes nothing: the address stays.
                if (domain + 1 < tree.size() && (!mayRoute(tree, domain) || !isLocal(internalForm(tree, domain + 1))))
                    break;
                savedDomain = keepBefore(tree, domain);
            }
            if (rfindType(tree, '@') != kNoToken || (rfindType(tree, '!') != kNoToken && settings().swapBangpath) ||
                (rfindType(tree, '%') != kNoToken && settings().percentHack)) {
                rewriteTree(tree);
                continue;
            }
            if (tree.size() == 1 && tree[0].type == kTokenQuoted && dequote(tree)) {
                rewriteTree(tree);
                continue;
            }
            // An empty local part stands for empty_address_recipient.
            if (tree.size() == 1 && tree[0].type == kTokenQuoted && tree[0].text.empty())
                tree.clear();
            if (tree.empty()) {
                tree = scanAddressTokens(settings().emptyAddressRecipient);
                continue;
            }
            // No domain at all: Postfix tries $myhostname.
            if (!savedDomain) {
                appendTokens(tree, operatorToken('@'));
                appendTokens(tree, scanAddressTokens(settings().myhostname));
                continue;
            }
            domainPutAside = true;
            break;
        }
        if (domainPutAside)
            appendTokens(tree, std::move(*savedDomain));
        std::string result = internalForm(tree);
        // A numeric domain is taken as an address literal where Postfix is
        // told to.
        const size_t at = result.rfind('@');
        if (at != std::string::npos && result.compare(at + 1, 1, "[") != 0 &&
            validHostAddress(std::string_view(result).substr(at + 1)) && settings().resolveNumericDomain) {
            result = result.substr(0, at + 1) + "[" + result.substr(at + 1) + "]";
        }
        return result;
    }

    // A quoted local part that holds '@' (or, where Postfix routes them,
    // '%' or '!') is opened and read again. false when it holds none.
    bool dequote(AddressTokens& tree)
    {
        std::string local = tree[0].text;
        size_t oper = local.rfind('@');
        if (oper == std::string::npos && local.find_first_of("%!") != std::string::npos) {
            const size_t percent = local.rfind('%');
            const size_t bang = local.rfind('!');
            if (percent != std::string::npos && settings().percentHack)
                oper = percent;
            else if (bang != std::string::npos && settings().swapBangpath)
                oper = bang;
        }
        if (oper == std::string::npos || !settings().resolveDequoted)
            return false;
        if (local[oper] == '%')
            local[oper] = '@';
        if (local[oper] == '@')
            local = quoteLocalPart(local);
        tree = scanAddressTokens(local);
        return true;
    }

    // Whether the resolver takes domain for one of this host's.
    bool isLocal(const std::string& domain)
    {
        const std::optional<bool> local = localDomains_.contains(domain);
        if (!local)
            throw Undecided();
        return *local;
    }

    PostfixLookups& lookups_;
    LocalDomains localDomains_{lookups_, [this](std::string_view text) -> std::optional<std::string> {
        try {
            return fold(text);
        } catch (const Undecided&) {
            return std::nullopt;
        }
    }};
    std::optional<std::string> daemonAddress_;
    // The tables' answers for the reader's life (one message), per table
    // and key: a postmap run costs far more than keeping them.
    std::map<std::string, std::map<std::string, std::optional<std::string>>> tableAnswers_;

    std::optional<std::map<std::string, std::string>> find(const std::string& table,
                                                           const std::vector<std::string>& keys)
    {
        auto& known = tableAnswers_[table];
        std::vector<std::string> unknown;
        for (const std::string& key : keys) {
            if (!known.count(key))
                unknown.push_back(key);
        }
        if (!unknown.empty()) {
            const auto answer = lookups_.find(table, unknown);
            if (!answer)
                return std::nullopt;
            for (const std::string& key : unknown) {
                const auto value = answer->find(key);
                known[key] = value == answer->end() ? std::nullopt : std::optional<std::string>(value->second);
            }
        }
        std::map<std::string, std::string> found;
        for (const std::string& key : keys) {
            if (const std::optional<std::string>& value = known[key])
                found.emplace(key, *value);
        }
        return found;
    }

    SubaddressLookups subaddressLookups_{
        [this](const std::string& table, const std::vector<std::string>& keys) { return find(table, keys); },
        [this](const std::string& domain) -> std::optional<bool> {
            try {
                return isLocal(domain);
            } catch (const Undecided&) {
                return std::nullopt;
            }
        }};
};

DeliveryAddresses::DeliveryAddresses(PostfixLookups& lookups) : reader_(std::make_unique<Reader>(lookups)) {}

DeliveryAddresses::~DeliveryAddresses() = default;

std::optional<std::string> DeliveryAddresses::recipient(std::string_view internal)
{
    try {
        return reader_->read(internal, true);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<bool> DeliveryAddresses::badSyntax(std::string_view handlerForm)
{
    // Postfix's resolver tests the form of the address it ends at whether
    // or not the domain is one of the host's: a mydestination entry that is
    // no host name is bounced all the same.
    try {
        const size_t at = handlerForm.rfind('@');
        const std::string_view domain = at == std::string_view::npos ? "" : handlerForm.substr(at + 1);
        if (domain.starts_with('[')) {
            if (!validDomainSyntax(domain))
                return true;
        } else {
            // With smtputf8_enable Postfix takes no address that is not
            // UTF-8 (which the fold left as it was), and reads a domain
            // beyond ASCII through IDNA, which is left to Postfix; without
            // it, a domain beyond ASCII is no host name.
            const bool utf8 = hasNonAscii(handlerForm) && reader_->postfixSettings().smtputf8;
            if (utf8 && !validUtf8(handlerForm))
                return true;
            if (at != std::string_view::npos && (hasNonAscii(domain) ? !utf8 : !validDomainSyntax(domain)))
                return true;
        }
        // A local part that starts with '-' could pass for an option to a
        // delivery command: Postfix bounces it unless allow_min_user is set.
        if (handlerForm.substr(handlerForm.starts_with('"') ? 1 : 0).starts_with('-'))
            return !reader_->postfixSettings().allowMinUser;
        return false;
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<std::string> DeliveryAddresses::sender(std::string_view internal)
{
    try {
        return reader_->read(internal, false);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<std::string> DeliveryAddresses::recipientOfMacro(std::string_view value, std::string_view given)
{
    try {
        return reader_->readMacro(value, given);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

std::optional<std::string> DeliveryAddresses::senderOfMacro(std::string_view value, std::string_view given)
{
    try {
        return reader_->namesMailerDaemon(given) ? std::string() : reader_->readMacro(value, std::nullopt);
    } catch (const Undecided&) {
        return std::nullopt;
    }
}

} // namespace vantor::mailflow
