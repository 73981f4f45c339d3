// The address Postfix delivers to, worked out the way Postfix works it out:
// the cleanup server's rewriting of an envelope address (a source route
// dropped, site!user and user%site turned into user@site, @$myorigin added
// to a bare name, a trailing dot dropped), then the queue manager's routing
// (a local domain stripped and whatever its local part routes to followed,
// again and again), and for a recipient the mailbox Postfix's look-ups find
// for it (an address extension split off, see subaddress.h). Handlers are
// selected by this address, case-folded as Postfix's look-ups fold it, so no
// spelling of a mailbox that Postfix delivers to passes the mailbox's
// handlers by.
//
// Postfix's settings are asked of postconf, and mydestination's tables of
// postmap, only when an address needs them: a sender in ASCII whose local
// part holds no routing needs neither; a recipient needs the settings
// (recipient_delimiter), and its tables only when it has an extension. When Postfix itself could not tell where
// an address goes (a table that cannot be read, routing that never ends),
// the reading is undecided and the caller defers the message.
//
// The pieces, in the order a reading meets them: address_tokens.h takes the
// address apart, this module rewrites and resolves it, local_domain.h says
// whether a domain is one of this host's, postfix_settings.h asks postconf
// and postmap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mailflow/postfix_settings.h"

namespace vantor::mailflow {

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
    // server hands it on; "" stands for empty_address_recipient. Where
    // recipient_delimiter is set, an extension is split off where Postfix's
    // look-ups find the address only without it (see subaddress.h): the
    // mailbox or alias the mail goes to. nullopt when undecided.
    std::optional<std::string> recipient(std::string_view internal);
    // The same for an envelope sender, where bounces go; "" stays "", and
    // so does what the cleanup server takes for the null sender: an address
    // that rewrites to MAILER-DAEMON@$myorigin, in any case.
    std::optional<std::string> sender(std::string_view internal);
    // Whether Postfix bounces mail for a recipient read by recipient() as
    // "bad address syntax", delivering it nowhere: its domain is no valid
    // host name or address literal, even where mydestination lists it;
    // with smtputf8_enable an address whose domain is a host name is not
    // UTF-8 (at an address literal the local part may be any bytes: that
    // mail is delivered), without it the domain is not ASCII; or its local
    // part starts with '-' and allow_min_user is off. A domain in UTF-8
    // beyond ASCII is left to Postfix (false). Settings are asked only for
    // text beyond ASCII or a leading '-'. nullopt when undecided.
    std::optional<bool> badSyntax(std::string_view handlerForm);

    // The handler form of a {rcpt_addr} milter macro, which holds Postfix's
    // own reading of the recipient (quoted as in SMTP), its extension split
    // off as recipient() splits it; given is the address of the RCPT
    // argument, whose aliasing Postfix looked up before routing it ("" when
    // unknown: the value's own).
    std::optional<std::string> recipientOfMacro(std::string_view value, std::string_view given = {});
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
