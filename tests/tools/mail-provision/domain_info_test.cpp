// The domain_info binding: what a valid document turns into, and the error
// code and message of each way a document can be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "domain_info.h"
#include "mail_config.h"
#include "runtime/json_reader.h"

namespace {

// Mixed-case names, certificates out of name order, and unknown members ("x", "extra") that the
// binding must skip; the empty addresses are accepted for the explicit-ip transport.
const std::string kDomain = R"({"name": "Example.COM", "aliases": ["Alias.NET", "alias.org"],
 "certificates": [{"name": "Cert-B", "certfile": "b.pem"}, {"name": "Cert-A", "certfile": "a.pem", "x": [1]}],
 "non_existent": {"type": "catchall", "arg": "box@example.com"}, "vhost_id": "vh-1",
 "outgoing_limit": -1, "transport": {"type": "explicit-ip", "ipv4": "", "ipv6": "", "extra": {}}})";
// The subscription name is lowercased on binding, the sysusers keep their case ("U2").
const std::string kSubscription = R"({"name": "Sub.Example.com", "sysusers": ["u1", "U2"], "outgoing_limit": 7})";

std::string document(const std::string& domain = kDomain, const std::string& subscription = kSubscription)
{
    // The unknown leading member, with nested numbers, null and true, must be skipped before
    // "domain" and "subscription" are reached.
    return R"({"ignored": [{"deep": [1, 2.5e3, null, true]}], "domain": )" + domain + R"(, "subscription": )" +
           subscription + "}";
}

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, const std::string& from, const std::string& to)
{
    // A `from` that is absent fails the test and leaves the text unchanged, so a mistyped case
    // shows up instead of testing the unchanged document.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// code and message come from the reader; the two configs are filled only when code is 0.
struct Bound {
    int code;
    std::string message;
    DomainMailConfig domain;
    SubscriptionMailConfig subscription;
};

Bound bindDocument(const std::string& text)
{
    // The reader gets a writable char* to this copy; buffer is declared before reader, so it is
    // destroyed after it.
    std::string buffer = text;
    std::unique_ptr<json_reader, decltype(&json_reader_free)> reader(json_reader_new(buffer.data(), nullptr),
                                                                     json_reader_free);
    domain_info* info = domain_info_new(reader.get());
    // The message is read in every case; the tests compare only its start.
    Bound bound{domain_info_parse(reader.get(), info), json_error_message(reader.get()), {}, {}};
    if (bound.code == 0) {
        bound.domain = makeDomainMailConfig(*info);
        bound.subscription = makeSubscriptionMailConfig(*info);
    }
    // The info is freed through the reader, so it goes before the reader is destroyed.
    domain_info_free(reader.get(), info);
    return bound;
}

TEST(DomainInfo, BindsAndNormalisesAValidDocument)
{
    Bound bound = bindDocument(document());
    ASSERT_EQ(bound.code, 0) << bound.message;
    const DomainMailConfig& domain = bound.domain;
    EXPECT_EQ(domain.name, "example.com");
    EXPECT_EQ(domain.aliases, (std::vector<std::string>{"alias.net", "alias.org"}));
    // The map is sorted by name, and each certfile gets the certificates folder in front of it.
    EXPECT_EQ(domain.certificates, (std::map<std::string, std::string>{{"Cert-A", "/opt/vnt/var/certificates/a.pem"},
                                                                       {"Cert-B", "/opt/vnt/var/certificates/b.pem"}}));
    EXPECT_EQ(domain.nonExistentMode, NonExistentMode::catchall);
    EXPECT_EQ(domain.nonExistentArg, "box@example.com");
    EXPECT_EQ(domain.vhostId, "vh-1");
    EXPECT_EQ(domain.outgoingLimit, -1);
    // enabled and isMain were absent, so these are their defaults.
    EXPECT_TRUE(domain.enabled);
    EXPECT_FALSE(domain.isMain);
    EXPECT_EQ(domain.transportType, "explicit-ip");
    EXPECT_EQ(domain.ipv4, "");
    EXPECT_EQ(domain.ipv6, "");
    EXPECT_EQ(bound.subscription.name, "sub.example.com");
    EXPECT_EQ(bound.subscription.sysusers, (std::vector<std::string>{"u1", "U2"}));
    EXPECT_EQ(bound.subscription.outgoingLimit, 7);
    // allow_sendmail was absent; its default is true.
    EXPECT_TRUE(bound.subscription.allowSendmail);
}

TEST(DomainInfo, ExplicitFlagsRepeatsAndEmptyLists)
{
    std::string domain = with(kDomain, R"("vhost_id")", R"("enabled": false, "is_main": true, "vhost_id")");
    domain = with(domain, R"(["Alias.NET", "alias.org"])", R"([])");
    domain = with(domain, R"("certfile": "a.pem")", R"("certfile": "/abs.pem")");
    domain = with(domain, R"("name": "Cert-B")", R"("name": "Cert-A")");
    // The second "sysusers" replaces the first, so the list ends up empty.
    std::string subscription =
        R"({"name": "s.com", "sysusers": ["a", "b"], "sysusers": [], "outgoing_limit": 0, "allow_sendmail": false})";
    Bound bound = bindDocument(document(domain, subscription));
    ASSERT_EQ(bound.code, 0) << bound.message;
    EXPECT_FALSE(bound.domain.enabled);
    EXPECT_TRUE(bound.domain.isMain);
    EXPECT_TRUE(bound.domain.aliases.empty());
    // A repeated certificate name keeps the later file; an absolute file name
    // is appended as it is.
    EXPECT_EQ(bound.domain.certificates,
              (std::map<std::string, std::string>{{"Cert-A", "/opt/vnt/var/certificates//abs.pem"}}));
    EXPECT_TRUE(bound.subscription.sysusers.empty());
    EXPECT_FALSE(bound.subscription.allowSendmail);
}

TEST(DomainInfo, IgnoresWhatFollowsTheDocument)
{
    // Parsing stops at the brace that closes the top-level object.
    EXPECT_EQ(bindDocument(document() + " trailing garbage {").code, 0);
}

// The domain with a bounce of message instead of its catch-all.
std::string bounce(const std::string& message)
{
    // Both type and arg are swapped, so a bounce text is checked in the place of the catch-all
    // address.
    return with(kDomain, R"("type": "catchall", "arg": "box@example.com")",
                R"("type": "bounce", "arg": ")" + message + R"(")");
}

TEST(DomainInfo, RefusesBadDocuments)
{
    struct Case {
        std::string name;
        std::string text;
        int code;
        // For codes other than 23 detail stays empty.
        std::string detail; // constraint text for code 23
    };
    const std::string missing = "Some required fields are missing";
    // Among the cases, 2147483648 is one past the largest int and gives a range error. The service
    // name is "vantor-", the lowercased name, "-", the IPv4 address and "-", then the IPv6 address
    // with ':' turned into '-': the 98-character domain gives 116 characters and the 88-character
    // alias 108, both refused, while the 81-character alias in AcceptsHarmlessNearMisses gives 99
    // and passes.
    const Case cases[] = {
        {"empty input", "", JSON_ERR_OBJECT_EXPECTED, ""},
        {"empty top level", "{}", JSON_ERR_MISSING_FIELDS, ""},
        {"no subscription", R"({"domain": )" + kDomain + "}", JSON_ERR_MISSING_FIELDS, ""},
        {"empty domain", document("{}"), JSON_ERR_MISSING_FIELDS, ""},
        {"empty subscription", document(kDomain, "{}"), JSON_ERR_MISSING_FIELDS, ""},
        {"no vhost id", document(with(kDomain, R"("vhost_id": "vh-1",)", "")), JSON_ERR_MISSING_FIELDS, ""},
        {"reject needs arg",
         document(with(kDomain, R"("type": "catchall", "arg": "box@example.com")", R"("type": "reject")")),
         JSON_ERR_MISSING_FIELDS, ""},
        {"empty non_existent", document(with(kDomain, R"({"type": "catchall", "arg": "box@example.com"})", "{}")),
         JSON_ERR_MISSING_FIELDS, ""},
        {"certificate without file", document(with(kDomain, R"(, "certfile": "b.pem")", "")), JSON_ERR_MISSING_FIELDS,
         ""},
        {"empty certificate", document(with(kDomain, R"({"name": "Cert-B", "certfile": "b.pem"})", "{}")),
         JSON_ERR_MISSING_FIELDS, ""},
        {"transport without ipv6", document(with(kDomain, R"(, "ipv6": "")", "")), JSON_ERR_MISSING_FIELDS, ""},
        {"sysusers missing", document(kDomain, R"({"name": "s.com", "outgoing_limit": 1})"), JSON_ERR_MISSING_FIELDS,
         ""},
        {"bad domain name", document(with(kDomain, "Example.COM", "-example.com")), JSON_ERR_CONSTRAINT,
         "Domain name is not valid"},
        {"bad alias", document(with(kDomain, "alias.org", "alias..org")), JSON_ERR_CONSTRAINT,
         "Domain alias name is not valid"},
        {"bad non_existent type", document(with(kDomain, R"("type": "catchall")", R"("type": "drop")")),
         JSON_ERR_CONSTRAINT,
         "Non-existent mail type is not valid (should be either `reject`, `bounce` or `catchall`)"},
        {"empty vhost id", document(with(kDomain, R"("vh-1")", R"("")")), JSON_ERR_CONSTRAINT, "Vhost ID is empty"},
        {"bad transport type", document(with(kDomain, "explicit-ip", "smoke-signal")), JSON_ERR_CONSTRAINT, "None"},
        {"bad subscription name", document(kDomain, with(kSubscription, "Sub.Example.com", "sub example")),
         JSON_ERR_CONSTRAINT, "Subscription name is not valid"},
        {"empty sysuser", document(kDomain, with(kSubscription, R"("U2")", R"("")")), JSON_ERR_CONSTRAINT,
         "Subscription system user name is empty"},
        {"limit out of range", document(with(kDomain, R"("outgoing_limit": -1)", R"("outgoing_limit": 2147483648)")),
         JSON_ERR_NUMBER_RANGE, ""},
        {"limit not a number", document(kDomain, with(kSubscription, "7", R"("7")")), JSON_ERR_NUMBER_EXPECTED, ""},
        {"enabled not boolean", document(with(kDomain, R"("vhost_id")", R"("enabled": 1, "vhost_id")")),
         JSON_ERR_BOOL_EXPECTED, ""},
        {"aliases not an array", document(with(kDomain, R"(["Alias.NET", "alias.org"])", R"("alias.net")")),
         JSON_ERR_ARRAY_EXPECTED, ""},
        {"alias not a string", document(with(kDomain, R"("Alias.NET")", "7")), JSON_ERR_STRING_EXPECTED, ""},
        {"broken unknown member", document(with(kDomain, R"("extra": {})", R"("extra": {"a" 1})")),
         JSON_ERR_NAME_SEPARATOR, ""},
        {"non-ASCII name",
         document(with(kDomain, "Example.COM",
                       "b\xc3\xbc"
                       "cher.de")),
         JSON_ERR_STRING_CHAR, ""},
        // Values that would otherwise reach a map record, master.cf or a path.
        {"catch-all with a blank", document(with(kDomain, "box@example.com", "box@example.com other")),
         JSON_ERR_CONSTRAINT, "Catch-all address is not valid"},
        {"catch-all with a newline", document(with(kDomain, "box@example.com", R"(box@example.com\nevil.com x)")),
         JSON_ERR_CONSTRAINT, "Catch-all address is not valid"},
        {"empty catch-all", document(with(kDomain, "box@example.com", "")), JSON_ERR_CONSTRAINT,
         "Catch-all address is not valid"},
        {"bad IPv4", document(with(kDomain, R"("ipv4": "")", R"("ipv4": "192.0.2.300")")), JSON_ERR_CONSTRAINT,
         "IPv4 address is not valid"},
        {"IPv4 with trailing text", document(with(kDomain, R"("ipv4": "")", R"("ipv4": "192.0.2.1 -o x")")),
         JSON_ERR_CONSTRAINT, "IPv4 address is not valid"},
        {"bad IPv6", document(with(kDomain, R"("ipv6": "")", R"("ipv6": "2001:db8::1::2")")), JSON_ERR_CONSTRAINT,
         "IPv6 address is not valid"},
        {"IPv4 given as IPv6", document(with(kDomain, R"("ipv6": "")", R"("ipv6": "192.0.2.1")")), JSON_ERR_CONSTRAINT,
         "IPv6 address is not valid"},
        // Transports that ortix-transport would refuse, for the domain or an
        // alias, after the maps and the other tools were done.
        {"domain-name transport without address", document(with(kDomain, "explicit-ip", "domain-name")),
         JSON_ERR_CONSTRAINT, "You should specify at least one non-empty ip adress"},
        {"domain-ip transport without address", document(with(kDomain, "explicit-ip", "domain-ip")),
         JSON_ERR_CONSTRAINT, "You should specify at least one non-empty ip adress"},
        {"service name of the domain longer than Postfix can listen on",
         document(with(with(with(kDomain, "explicit-ip", "domain-name"), R"("ipv4": "")", R"("ipv4": "192.0.2.1")"),
                       "Example.COM", std::string(63, 'e') + "." + std::string(30, 'X') + ".COM")),
         JSON_ERR_CONSTRAINT,
         "sender transport service name 'vantor-" + std::string(63, 'e') + "." + std::string(30, 'x') +
             ".com-192.0.2.1-' is longer than Postfix can listen on"},
        {"service name of an alias longer than Postfix can listen on",
         document(with(with(with(kDomain, "explicit-ip", "domain-name"), R"("ipv6": "")", R"("ipv6": "2001:DB8::1")"),
                       "alias.org", std::string(63, 'a') + "." + std::string(20, 'b') + ".org")),
         JSON_ERR_CONSTRAINT,
         "sender transport service name 'vantor-" + std::string(63, 'a') + "." + std::string(20, 'b') +
             ".org--2001-db8--1' is longer than Postfix can listen on"},
        {"empty certfile", document(with(kDomain, R"("b.pem")", R"("")")), JSON_ERR_CONSTRAINT,
         "Certificate file name is not valid"},
        {"certfile climbing out", document(with(kDomain, R"("b.pem")", R"("../../etc/shadow")")), JSON_ERR_CONSTRAINT,
         "Certificate file name is not valid"},
        {"certfile with inner ..", document(with(kDomain, R"("b.pem")", R"("x/../../y")")), JSON_ERR_CONSTRAINT,
         "Certificate file name is not valid"},
        {"certfile ending in ..", document(with(kDomain, R"("b.pem")", R"("x/..")")), JSON_ERR_CONSTRAINT,
         "Certificate file name is not valid"},
        {"certfile with a newline", document(with(kDomain, R"("b.pem")", R"("b.pem\n--x")")), JSON_ERR_CONSTRAINT,
         "Certificate file name is not valid"},
        // The names every domain's admin aliases and bounces point into.
        {"domain localhost.localdomain", document(with(kDomain, "Example.COM", "localhost.localdomain")),
         JSON_ERR_CONSTRAINT, "Domain name is reserved"},
        {"domain localhost in capitals", document(with(kDomain, "Example.COM", "LocalHost")), JSON_ERR_CONSTRAINT,
         "Domain name is reserved"},
        {"alias localhost.localdomain", document(with(kDomain, "alias.org", "LOCALHOST.localdomain")),
         JSON_ERR_CONSTRAINT, "Domain name is reserved"},
        {"subscription localhost", document(kDomain, with(kSubscription, "Sub.Example.com", "localhost")),
         JSON_ERR_CONSTRAINT, "Domain name is reserved"},
        // Bounce texts that could not be applied after the first maps are written.
        {"bounce with CR", document(bounce(R"(no such\ruser)")), JSON_ERR_CONSTRAINT, "Bounce message is not valid"},
        {"bounce with a tab", document(bounce(R"(no\tsuch user)")), JSON_ERR_CONSTRAINT, "Bounce message is not valid"},
        {"bounce with DEL", document(bounce("no such user\x7f")), JSON_ERR_CONSTRAINT, "Bounce message is not valid"},
        {"bounce like an option", document(bounce("--help")), JSON_ERR_CONSTRAINT, "Bounce message is not valid"},
        {"bounce over 4096 bytes", document(bounce(std::string(4097, 'x'))), JSON_ERR_CONSTRAINT,
         "Bounce message is not valid"},
        // Certificate names reach root tools as arguments of their own.
        {"certificate name like an option", document(with(kDomain, "Cert-B", "--certfile")), JSON_ERR_CONSTRAINT,
         "Certificate name is not valid"},
        {"certificate name -", document(with(kDomain, "Cert-A", "-")), JSON_ERR_CONSTRAINT,
         "Certificate name is not valid"},
        {"empty certificate name", document(with(kDomain, R"("Cert-B")", R"("")")), JSON_ERR_CONSTRAINT,
         "Certificate name is not valid"},
        {"certificate name with a newline", document(with(kDomain, "Cert-B", R"(Cert\nB)")), JSON_ERR_CONSTRAINT,
         "Certificate name is not valid"},
        // Longer than any tool could be started with.
        {"certificate name over 4096 bytes", document(with(kDomain, "Cert-B", std::string(4097, 'c'))),
         JSON_ERR_CONSTRAINT, "Certificate name is not valid"},
        {"certfile over 4096 bytes", document(with(kDomain, R"("b.pem")", '"' + std::string(4097, 'f') + '"')),
         JSON_ERR_CONSTRAINT, "Certificate file name is not valid"},
    };
    for (const Case& c : cases) {
        Bound bound = bindDocument(c.text);
        EXPECT_EQ(bound.code, c.code) << c.name << ": " << bound.message;
        std::string expected;
        // A constraint message is the fixed prefix, the detail and ". Error occured at offset"; as
        // a prefix check, the offset number that follows is ignored.
        if (c.code == JSON_ERR_CONSTRAINT)
            expected = "Custom JSON value constraint failed: " + c.detail + ". Error occured at offset";
        else if (c.code == JSON_ERR_MISSING_FIELDS)
            expected = missing;
        // For codes with neither text, expected is "" and rfind("", 0) is 0, so only the code is
        // checked.
        EXPECT_EQ(bound.message.rfind(expected, 0), 0u) << c.name << ": " << bound.message;
    }
}

TEST(DomainInfo, AcceptsHarmlessNearMisses)
{
    // The bounce checks refuse CR, tab, DEL, a leading '-' and more than 4096 bytes, but allow a
    // newline; a '-' after a newline, or a reject arg with "-x\r", passes.
    const std::string documents[] = {
        document(with(kDomain, "box@example.com", "..box@x")), // odd but one token
        document(with(kDomain, R"("ipv4": "")", R"("ipv4": "192.0.2.1")")),
        document(with(kDomain, R"("ipv6": "")", R"("ipv6": "::ffff:192.0.2.1")")),
        // The longest service name that fits, for the domain and an alias.
        document(with(with(with(kDomain, "explicit-ip", "domain-name"), R"("ipv4": "")", R"("ipv4": "192.0.2.1")"),
                      "alias.org", std::string(63, 'a') + "." + std::string(17, 'b'))),
        document(with(kDomain, R"("b.pem")", R"("dir/..pem")")), // '..' only inside a name
        document(with(kDomain, R"("type": "catchall", "arg": "box@example.com")", R"("type": "reject", "arg": "")")),
        document(with(kDomain, R"("type": "catchall", "arg": "box@example.com")",
                      R"("type": "bounce", "arg": "Go away\nnow")")),
        document(bounce(std::string(4096, 'x'))),
        document(bounce("")),
        document(bounce(R"(\n-not an option once the newline is a blank)")),
        document(bounce("no-such user -x")),
        // The checks belong to bounce texts only.
        document(
            with(kDomain, R"("type": "catchall", "arg": "box@example.com")", R"("type": "reject", "arg": "-x\r")")),
        // Only the two names themselves are reserved.
        document(with(kDomain, "Example.COM", "localhost.example.com")),
        document(with(kDomain, "alias.org", "localhost.localdomain.org")),
        document(with(kDomain, "Cert-B", "cert-b-")), // a '-' only inside the name
        document(
            with(with(kDomain, "Cert-B", std::string(4096, 'c')), R"("b.pem")", '"' + std::string(4096, 'f') + '"')),
    };
    // Each document must bind with code 0; the text is shown with the message when one does not.
    for (const std::string& text : documents) {
        Bound bound = bindDocument(text);
        EXPECT_EQ(bound.code, 0) << text << "\n" << bound.message;
    }
}

// An IPv6 address in any spelling is the one ortix-transport makes of it.
TEST(DomainInfo, TheTransportAddressTakesInetNtopsSpelling)
{
    // All three transport types must give the same spelling, so the rewrite does not depend on the
    // type.
    for (const char* type : {"explicit-ip", "domain-ip", "domain-name"}) {
        SCOPED_TRACE(type);
        Bound bound = bindDocument(
            document(with(with(kDomain, "explicit-ip", type), R"("ipv6": "")", R"("ipv6": "2001:DB8:0::10")")));
        ASSERT_EQ(bound.code, 0) << bound.message;
        EXPECT_EQ(bound.domain.transportType, type);
        // "2001:DB8:0::10" comes back lowercased, with the zero group folded into "::".
        EXPECT_EQ(bound.domain.ipv6, "2001:db8::10");
    }
}

TEST(DomainInfo, NonExistentModeParsing)
{
    EXPECT_EQ(parseNonExistentMode("bounce"), NonExistentMode::bounce);
    EXPECT_EQ(parseNonExistentMode("catchall"), NonExistentMode::catchall);
    EXPECT_EQ(parseNonExistentMode("reject"), NonExistentMode::reject);
    try {
        // The match is case-sensitive: "Reject" is refused.
        parseNonExistentMode("Reject");
        FAIL() << "accepted a differently-cased type";
    } catch (const std::invalid_argument& e) {
        // This text, from parseNonExistentMode itself, has a comma where the JSON constraint
        // message has parentheses.
        EXPECT_STREQ(e.what(),
                     "Non-existent mail type is not valid, should be either `reject`, `bounce` or `catchall`");
    }
}

// Arrays grow slot by slot through the reader's allocator; a failure there is
// an allocation error, and nothing leaks.
TEST(DomainInfo, AllocationFailureWhileGrowing)
{
    struct Budget {
        int reallocs_left;
    } budget{1};
    json_allocator allocator;
    json_allocator_default(&allocator);
    allocator.user = &budget;
    // A lambda without captures converts to the function pointer the allocator holds; the budget
    // arrives through the user pointer.
    allocator.realloc = [](void* user, void* pointer, size_t size) -> void* {
        auto* left = static_cast<Budget*>(user);
        // Post-decrement: the first call sees 1 and reallocates, later calls see 0 or less and get
        // nullptr.
        return left->reallocs_left-- > 0 ? std::realloc(pointer, size) : nullptr;
    };
    std::string buffer = document();
    json_reader* reader = json_reader_new(buffer.data(), &allocator);
    domain_info* info = domain_info_new(reader);
    // The kDomain arrays need more than the single growth the budget allows, so parsing fails with
    // the allocation error instead of going on.
    EXPECT_EQ(domain_info_parse(reader, info), JSON_ERR_NO_MEMORY);
    EXPECT_EQ(std::string(json_error_message(reader)).rfind("Failed to allocate memory.", 0), 0u);
    // The info is freed even after the failed parse, and before the reader that holds its
    // allocator.
    domain_info_free(reader, info);
    json_reader_free(reader);
}

} // namespace
