// The address Postfix delivers to, worked out the way Postfix works it out:
// the cleanup server's rewriting of an envelope address (a source route
// dropped, site!user and user%site turned into user@site, @$myorigin added
// to a bare name, a trailing dot dropped), then the queue manager's routing
// (a local domain stripped and whatever its local part routes to followed,
// again and again). Handlers are selected by this address, case-folded as
// Postfix's look-ups fold it, so no spelling of a mailbox that Postfix
// delivers to passes the mailbox's handlers by.
//
// Postfix's settings are asked of postconf, and mydestination's tables of
// postmap, only when an address needs them: an address in ASCII whose local
// part holds no routing needs neither. When Postfix itself could not tell where
// an address goes (a table that cannot be read, routing that never ends),
// the reading is undecided and the caller defers the message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::mailflow {

// The main.cf parameters that rewriting and routing read, as postconf -x
// gives them (myorigin already read from its file when it names one).
struct PostfixRoutingSettings {
    std::string myorigin;
    std::string myhostname;
    std::string mydomain;
    std::string emptyAddressRecipient = "MAILER-DAEMON";
    bool appendAtMyorigin = true;
    bool appendDotMydomain = false;
    bool swapBangpath = true;
    bool percentHack = true;
    bool resolveDequoted = true;
    bool resolveNullDomain = false;
    bool resolveNumericDomain = false;
    std::string mydestination;
    std::string inetInterfaces = "all";
    std::string proxyInterfaces;
    std::string inetProtocols = "all";
    // Whether look-ups fold letters beyond ASCII (smtputf8_enable).
    bool smtputf8 = true;
    std::string recipientDelimiter;
    // Not routing: how long Postfix's SMTP server waits for a milter's
    // answer, to the message's content and to any other command (time
    // values as postconf gives them).
    std::string milterContentTimeout = "300s";
    std::string milterCommandTimeout = "30s";
    // Whether the resolver takes a recipient that starts with '-'.
    bool allowMinUser = false;
};

// Where the settings and the table look-ups come from.
class PostfixLookups {
public:
    virtual ~PostfixLookups() = default;
    // null when the settings cannot be read (logged).
    virtual const PostfixRoutingSettings* settings() = 0;
    // Looks key up in the table "type:name": 1 found, 0 not there, -1 the
    // table could not be read (logged).
    virtual int lookup(const std::string& table, const std::string& key) = 0;
};

// The host's Postfix: /usr/sbin/postconf -hx, read once, and
// /usr/sbin/postmap -q, each run with an empty environment so that nothing
// of the caller's (MAIL_CONFIG) changes which configuration they read. Safe
// to use from several threads.
std::unique_ptr<PostfixLookups> hostPostfixLookups();

// One such for the whole process, made on first use and never destroyed:
// threads may still read addresses while the process exits.
PostfixLookups& processPostfixLookups();

// Addresses read against one Postfix configuration; a look-up is made once
// per domain however often it is asked.
class DeliveryAddresses {
public:
    explicit DeliveryAddresses(PostfixLookups& lookups);
    ~DeliveryAddresses();
    DeliveryAddresses(const DeliveryAddresses&) = delete;
    DeliveryAddresses& operator=(const DeliveryAddresses&) = delete;

    // The handler form (see handlerAddress) of where Postfix delivers mail
    // for a recipient given in internal form, as Postfix's sendmail or SMTP
    // server hands it on; "" stands for empty_address_recipient. nullopt
    // when undecided.
    std::optional<std::string> recipient(std::string_view internal);
    // The same for an envelope sender, where bounces go; "" stays "", and
    // so does what the cleanup server takes for the null sender: an address
    // that rewrites to MAILER-DAEMON@$myorigin, in any case.
    std::optional<std::string> sender(std::string_view internal);
    // Whether Postfix bounces mail for a recipient read by recipient() as
    // "bad address syntax", delivering it nowhere: its domain is no valid
    // host name or address literal, even where mydestination lists it;
    // with smtputf8_enable the address is not UTF-8, without it the domain
    // is not ASCII; or its local part starts with '-' and allow_min_user is
    // off. A domain in UTF-8 beyond ASCII is left to Postfix (false).
    // Settings are asked only for text beyond ASCII or a leading '-'.
    // nullopt when undecided.
    std::optional<bool> badSyntax(std::string_view handlerForm);

    // The handler form of a {rcpt_addr} milter macro, which holds Postfix's
    // own reading of the recipient (quoted as in SMTP).
    std::optional<std::string> recipientOfMacro(std::string_view value);
    // The same for {mail_addr}; given is the address of the MAIL FROM
    // argument, which the cleanup server still turns into the null sender
    // when it names MAILER-DAEMON.
    std::optional<std::string> senderOfMacro(std::string_view value, std::string_view given);

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

// How handlers name an address in internal form: its local part quoted
// where it needs quotes, the whole address case-folded as Postfix's
// look-ups fold it (see case_fold.h; utf8 as smtputf8_enable, text that is
// not UTF-8 folded in ASCII only). The readings above fold with the host's
// setting; this is for an address they could not read.
std::string handlerAddress(std::string_view internal, bool utf8);

} // namespace vantor::mailflow
