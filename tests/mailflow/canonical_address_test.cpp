// The canonical form of an address, by which handlers are selected: every
// spelling that Postfix delivers to one mailbox gives that mailbox's address.
// The expected values are what Postfix 3.7 delivered to for each spelling
// (the discard agent's to=), with localhost and mx.example.net local.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mailflow/mail_address.h"
#include "mailflow/postfix_local_domains.h"
#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

namespace {

std::string canonical(const char* address, const postfix_local_domains& local)
{
    char* text = canonical_mail_address(address, local);
    std::string result = text ? text : "(null)";
    std::free(text);
    return result;
}

TEST(CanonicalMailAddress, EverySpellingOfAMailboxGivesItsAddress)
{
    const postfix_local_domains local({"localhost", "mx.example.net"});
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"victim@example.org", "victim@example.org"},
        {"\"victim\"@example.org", "victim@example.org"},
        {"\"vic\"tim@example.org", "victim@example.org"},
        {"victim@EXAMPLE.Org", "victim@example.org"},
        {"Victim@example.org", "Victim@example.org"}, // the local part keeps its case
        {"victim@example.org.", "victim@example.org"},
        {"@relay.example:victim@example.org", "victim@example.org"},
        {"@r1,@r2:victim@example.org", "victim@example.org"},
        {"  victim@example.org ", "victim@example.org"},
        // Routing in a local part without a domain.
        {"victim%example.org", "victim@example.org"},
        {"\"victim%example.org\"", "victim@example.org"},
        {"example.org!victim", "victim@example.org"},
        {"a!b!victim", "b!victim@a"},
        {"victim%a%b", "victim%a@b"},
        {"example.org!victim%other.org", "victim%other.org@example.org"},
        // A local domain is stripped and the local part routed on.
        {"victim%example.org@localhost", "victim@example.org"},
        {"victim%example.org@LOCALHOST.", "victim@example.org"},
        {"victim%example.org@mx.example.net", "victim@example.org"},
        {"example.org!victim@localhost", "victim@example.org"},
        {"\"victim@example.org\"@localhost", "victim@example.org"},
        {"victim%example.org@[127.0.0.1]", "victim@example.org"},
        {"\"victim@example.org\"", "victim@example.org"},
        {"victim%a%b@localhost", "victim%a@b"},
        {"\"@relay:victim@example.org\"@localhost", "victim@example.org"},
        // A local part that needs quotes: '!' in it is no route.
        {"\"x y!victim\"", "\"x y!victim\""},
        {"\"x y%example.org\"@localhost", "\"x y\"@example.org"},
        // Routing towards a domain that is not local stays as it is.
        {"victim%example.org@example.com", "victim%example.org@example.com"},
        {"example.org!victim@example.com", "example.org!victim@example.com"},
        {"victim@localhost", "victim@localhost"},
        // Quotes stay where the local part needs them.
        {"\"vic tim\"@Example.org", "\"vic tim\"@example.org"},
        {"\"vic.tim\"@example.org", "vic.tim@example.org"},
        {"\".victim\"@example.org", "\".victim\"@example.org"},
        {"\"a\\\"b\"@example.org", "\"a\\\"b\"@example.org"},
        {"\"a@b\"@example.org", "\"a@b\"@example.org"},
        {"\"\"@example.org", "\"\"@example.org"},
        // No domain: left without one; the handlers take it as local.
        {"victim", "victim"},
        {"\"victim\"", "victim"},
        {"", ""},
        {"\"\"", ""},
        // Not one address: left as it is.
        {"a@x.example, B@Y.example", "a@x.example, B@Y.example"},
        {"Victim <victim%example.org@localhost>", "Victim <victim%example.org@localhost>"},
        {"victim@example.org (comment)", "victim@example.org (comment)"},
        // A quote left open hides whatever follows it.
        {"\"Victim <x@Example.org >", "\"Victim <x@Example.org >"},
        // Broken forms Postfix leaves alone.
        {"victim@example.org..", "victim@example.org.."},
        {"victim@.", "victim@."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canonical(c.given, local), c.expected) << c.given;
}

TEST(CanonicalMailAddress, OnlyLocalDomainsAreRoutedThrough)
{
    const postfix_local_domains none;
    EXPECT_EQ(canonical("victim%example.org@localhost", none), "victim%example.org@localhost");
    EXPECT_EQ(canonical("victim%example.org", none), "victim@example.org");
    const postfix_local_domains below({".example.net"});
    EXPECT_EQ(canonical("victim%example.org@mx.example.net", below), "victim@example.org");
    EXPECT_EQ(canonical("victim%example.org@example.net", below), "victim%example.org@example.net");
    EXPECT_EQ(canonical("victim%example.org@[192.0.2.1]", below), "victim%example.org@[192.0.2.1]");
}

// The names are those of postconf -x for the same main.cf, less the tables.
TEST(PostfixLocalDomains, MydestinationAsPostconfExpandsIt)
{
    testsupport::ScratchDir dir;
    testsupport::writeFile(dir.file("master.cf"), "");
    const std::string mainCf = dir.file("main.cf");
    const auto postconfNames = [&dir] {
        const testsupport::RunResult shown =
            testsupport::run({"/usr/sbin/postconf", "-c", dir.path(), "-xh", "mydestination"});
        std::vector<std::string> names;
        std::string list = shown.out;
        for (char& c : list)
            c = c == ',' ? ' ' : c;
        std::istringstream words(list);
        for (std::string word; words >> word;)
            if (word.find(':') == std::string::npos)
                names.push_back(word);
        return names;
    };
    const std::string files[] = {
        "myhostname = Mail.Example.NET\n"
        "mydestination = $myhostname, localhost.$mydomain,\n"
        "# a comment between a line and its continuation\n"
        "    localhost, ${mydomain} hash:/etc/postfix/local_domains\n",
        "myhostname = host.example.net\nmydomain = other.test\n",
        "myhostname = vm\nmydestination = $(myhostname), x.$mydomain.\n",
    };
    for (const std::string& text : files) {
        testsupport::writeFile(mainCf, text);
        testsupport::ageFile(mainCf);
        std::vector<std::string> expected = postconfNames();
        for (std::string& name : expected) {
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name.size() > 1 && name.back() == '.')
                name.pop_back();
        }
        ASSERT_FALSE(expected.empty()) << text;
        EXPECT_EQ(postfix_local_domains::from_main_cf(mainCf.c_str()).names(), expected) << text;
    }
    const postfix_local_domains local = postfix_local_domains::from_main_cf(mainCf.c_str());
    EXPECT_TRUE(local.contains("vm"));
    EXPECT_TRUE(local.contains("x.localdomain"));
    EXPECT_FALSE(local.contains("localhost"));
}

} // namespace
