// The host's Postfix as the address readers ask it: the main.cf parameters
// that rewriting and routing read, with the milter's timeouts and its
// recipient_delimiter (postconf -hx, asked once), and look-ups in the tables
// mydestination names (postmap -q).
// Each tool runs with an empty environment and a deadline; one that fails
// or does not answer is logged (LOG_ERR) and reported as unreadable, never
// guessed around.
#pragma once

#include <memory>
#include <string>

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
    // Not routing: what the milter's subaddress removal cuts at.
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

// The host's Postfix: /usr/sbin/postconf -hx, read once (a failed reading
// again some seconds later), and
// /usr/sbin/postmap -q, each run with an empty environment so that nothing
// of the caller's (MAIL_CONFIG) changes which configuration they read. Safe
// to use from several threads.
std::unique_ptr<PostfixLookups> hostPostfixLookups();

// One such for the whole process, made on first use and never destroyed:
// threads may still read addresses while the process exits.
PostfixLookups& processPostfixLookups();

} // namespace vantor::mailflow
