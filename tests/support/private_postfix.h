// A Postfix of a test's own inside the sandbox: its own configuration and
// queue folders in the scratch folder, every message it accepts kept in its
// hold queue, so that postcat shows what Postfix itself made of a message
// (recipients extracted, headers rewritten) and nothing is delivered.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One smtpd listener and the milter it consults; options are added to its
// master.cf line ("-o name=value ...").
struct Listener {
    int smtp;
    int milter;
    std::string options = "";
};

// Its recipient limit lies above the milter's, so that a client meets the
// milter's. SMTP AUTH, where a listener enables it, takes any password:
// Cyrus SASL's alwaystrue check, as there is no password store here.
class PrivatePostfix {
public:
    // Started for local submission (pickup) and one smtpd per listener; a
    // failed start fails the calling test.
    explicit PrivatePostfix(const std::vector<Listener>& listeners = {});
    ~PrivatePostfix();
    PrivatePostfix(const PrivatePostfix&) = delete;
    PrivatePostfix& operator=(const PrivatePostfix&) = delete;

    std::string conf() const { return base_ + "/conf"; }
    std::string holdDir() const { return base_ + "/queue/hold"; }
    // The domain it appends to a bare local name.
    static constexpr char kMyOrigin[] = "milter.test";

    // The queued message as postcat shows it (envelope, headers and body).
    std::string postcat(const std::string& queueId) const;
    // The queued body alone: what postcat -b shows after the empty line
    // that ends the headers.
    std::string body(const std::string& queueId) const;
    // The envelope recipients of a held message, in queue-file order.
    std::vector<std::string> recipients(const std::string& queueId) const;
    size_t held() const;

    // Feeds message to Postfix's own sendmail with args (-C is added) and
    // waits for the message that pickup and cleanup put on hold: its queue
    // id, or "" when sendmail failed or none came within a minute (a guard
    // against a hang).
    std::string submit(const std::vector<std::string>& args, const std::string& message) const;

private:
    std::vector<std::string> heldIds() const;
    std::string base_;
};

} // namespace testsupport
