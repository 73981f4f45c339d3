// The host's Postfix as the mail-flow programs ask it: the main.cf
// parameters that rewriting, routing and the split of address extensions
// read, with the milter's timeouts (postconf -hx, asked once), and look-ups
// in the tables mydestination names (postmap -q).
// Each tool runs with an empty environment and a deadline; one that fails
// or does not answer is logged (LOG_ERR) and reported as unreadable, never
// guessed around.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::mailflow {

// The main.cf parameters the mail-flow programs read, as postconf -x gives
// them (myorigin already read from its file when it names one); the
// defaults stand only for a configuration a test makes up.
struct PostfixSettings {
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
    // Where look-ups split an address extension off: any of these
    // characters; never for double_bounce_sender, nor (with '-' among them
    // and owner_request_special on) for owner-* and *-request.
    std::string recipientDelimiter;
    std::string doubleBounceSender = "double-bounce";
    bool ownerRequestSpecial = true;
    // The tables whose keys decide whether a look-up drops the extension:
    // the cleanup server's aliasing, the virtual agent's mailboxes, the
    // local agent's aliases.
    std::string virtualAliasMaps;
    std::string virtualMailboxMaps;
    std::string aliasMaps;
    // How long Postfix's SMTP server waits for a milter's answer, to the
    // message's content and to any other command (time values as postconf
    // gives them).
    std::string milterContentTimeout = "300s";
    std::string milterCommandTimeout = "30s";
    // Whether the resolver takes a recipient that starts with '-'.
    bool allowMinUser = false;
};

// One main.cf parameter and the field that holds it: text as postconf
// gives it, or a boolean that is true for "yes" in any case.
struct PostfixParameter {
    const char* name;
    std::variant<std::string PostfixSettings::*, bool PostfixSettings::*> field;
};

// Every parameter PostfixSettings holds, in the order postconf is asked.
std::span<const PostfixParameter> postfixParameters();

// Where the settings and the table look-ups come from.
class PostfixLookups {
public:
    virtual ~PostfixLookups() = default;
    // null when the settings cannot be read (logged).
    virtual const PostfixSettings* settings() = 0;
    // Looks key up in the table "type:name": 1 found, 0 not there, -1 the
    // table could not be read (logged).
    virtual int lookup(const std::string& table, const std::string& key) = 0;
    // The values of those of keys that the table "type:name" holds, in one
    // look-up; nullopt when the table could not be read (logged). A key
    // holding a line break is never found.
    virtual std::optional<std::map<std::string, std::string>> find(const std::string& table,
                                                                   const std::vector<std::string>& keys) = 0;
};

// The words of a list parameter (mydestination, virtual_alias_maps) as
// Postfix splits it: at commas and white space outside braces, up to a
// word that starts a comment.
std::vector<std::string> postfixListWords(std::string_view list);

// The host's Postfix: /usr/sbin/postconf -hx, read once (a failed reading
// again some seconds later), and /usr/sbin/postmap -q, each run with an
// empty environment so that nothing of the caller's (MAIL_CONFIG) changes
// which configuration they read. Safe to use from several threads.
std::unique_ptr<PostfixLookups> hostPostfixLookups();

// One such for the whole process, made on first use and never destroyed:
// threads may still read addresses while the process exits.
PostfixLookups& processPostfixLookups();

} // namespace vantor::mailflow
