// Domain-level table edits against the real postmap in the sandbox: the
// records each operation leaves in the panel's tables, the postmap runs it
// starts and what it feeds them, the admin alias names from panel.ini, and
// the names refused before any table changes.
#include "mail/domain_maps.h"

#include "mail/map_editor.h"
#include "mail/session/session_mail_data.h"
#include "map_test_util.h"
#include "support/tool_standin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace postfix = vantor::mail::postfix;
using maptest::dump;
using maptest::query;
using postfix::MapEditor;

namespace {

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

const char kTableDir[] = "/var/spool/postfix/vantor";
const char kTablePrefix[] = "hash:/var/spool/postfix/vantor/";

// example.com with two domain aliases, a mailbox with two mail aliases and
// one without.
const char kExampleDomain[] = R"({"domain": {"name": "example.com", "dom_aliases": ["alias.net", "alias.org"],
  "maillists": [], "mails": [{"name": "info", "aliases": ["sales", "help"]}, {"name": "bare", "aliases": []}]},
 "certificates": []})";
const char kLoneDomain[] = R"({"domain": {"name": "lone.test", "dom_aliases": [], "maillists": [], "mails": []},
 "certificates": []})";

const Lines kDefaultAdminKeys = {"anonymous", "drweb", "kluser", "mailer-daemon", "postmaster", "root"};

// What op threw, as "kind:text", or "ok".
std::string outcome(const std::function<void()>& op)
{
    try {
        op();
        return "ok";
    } catch (const postfix::PostfixError& e) {
        return std::string("postfix:") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid:") + e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

// op run with postmap logging each run's arguments (table names shortened)
// and the lines fed to it; returns the log, or the failure op threw.
std::string postmapLog(const std::function<void()>& op)
{
    testsupport::ScratchDir dir;
    const std::string log = dir.file("log");
    const std::string script = "echo \"$*\" >>" + log + "\ncase \"$2\" in -|-i) tee -a " + log +
                               " | \"$REAL_TOOL\" \"$@\";; *) exec \"$REAL_TOOL\" \"$@\";; esac";
    const testsupport::ForkedRun run =
        testsupport::run_with_standin(maptest::postmap, script, [&] { std::fputs(outcome(op).c_str(), stdout); });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (run.out != "ok")
        return run.out;
    std::string text = maptest::exists(log) ? testsupport::readFile(log) : "";
    for (size_t at; (at = text.find(kTablePrefix)) != std::string::npos;)
        text.erase(at, sizeof kTablePrefix - 1);
    return text;
}

std::string table(const char* name)
{
    return std::string(kTablePrefix) + name;
}

Lines sorted(Lines lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

Lines adminRecords(const std::string& domain, const Lines& names = kDefaultAdminKeys)
{
    Lines lines;
    for (const std::string& name : names)
        lines.push_back(name + "@" + domain + "\t" + name + "@localhost.localdomain");
    return lines;
}

Lines plus(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DomainMapsTest : public maptest::MapTest {
protected:
    void SetUp() override
    {
        maptest::MapTest::SetUp();
        if (IsSkipped())
            return;
        clean();
    }

    void TearDown() override
    {
        if (testsupport::inSandbox())
            clean();
    }

    static void clean()
    {
        free_session_mail_db_info();
        std::remove(vantor::mail::panelIniPath);
        for (const fs::directory_entry& entry : fs::directory_iterator(kTableDir))
            fs::remove_all(entry.path());
    }

    static void loadSession(const std::string& document)
    {
        free_session_mail_db_info();
        std::string buffer = document;
        FILE* input = fmemopen(buffer.data(), buffer.size(), "r");
        ASSERT_EQ(read_session_mail_db_info(input, false), 0);
        std::fclose(input);
    }

    static void writePanelIni(const std::string& text) { testsupport::writeFile(vantor::mail::panelIniPath, text); }

    static bool tableExists(const char* name) { return maptest::exists(std::string(kTableDir) + "/" + name + ".db"); }
};

TEST_F(DomainMapsTest, AdminAliasNamesComeFromPanelIniOrTheBuiltInList)
{
    struct Case {
        std::optional<std::string> ini; // no file at all when empty
        bool extended;
        Names names;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, kDefaultAdminKeys},
        {std::nullopt,
         true,
         {"anonymous", "drweb", "drweb-daemon", "kluser", "mailer-daemon", "mailman", "postmaster", "root"}},
        {"[mail]\nadminAliases = Root  Abuse\n", false, {"root", "abuse"}},
        {"[mail]\nadminAliases = \tPostMaster\t\tWebMaster  \n", true, {"postmaster", "webmaster"}},
        // Present but empty: no admin aliases at all.
        {"[mail]\nadminAliases =\n", false, {}},
        // The key elsewhere, or another key in the section, is absent.
        {"[other]\nadminAliases = root\n[mail]\nfoo = bar\n", false, kDefaultAdminKeys},
    };
    for (const Case& c : cases) {
        std::remove(vantor::mail::panelIniPath);
        if (c.ini)
            writePanelIni(*c.ini);
        EXPECT_EQ(vantor::mail::adminAliasNames(c.extended), c.names) << c.ini.value_or("(no file)");
    }
}

TEST_F(DomainMapsTest, AdminAliasesPointEveryNameAtTheLocalHost)
{
    postfix::addAdminAliases("d.test");
    postfix::addAdminAliases("other.test");
    EXPECT_EQ(dump(table("virtual")), sorted(plus(adminRecords("d.test"), adminRecords("other.test"))));

    EXPECT_EQ(postmapLog([] { postfix::removeAdminAliases("d.test"); }),
              "-d - virtual\nanonymous@d.test\ndrweb@d.test\nkluser@d.test\nmailer-daemon@d.test\n"
              "postmaster@d.test\nroot@d.test\n");
    EXPECT_EQ(dump(table("virtual")), adminRecords("other.test"));
}

TEST_F(DomainMapsTest, ConfiguredAdminAliasesReplaceTheBuiltInOnes)
{
    writePanelIni("[mail]\nadminAliases = Root  Abuse\n");
    postfix::addAdminAliases("d.test");
    EXPECT_EQ(dump(table("virtual")), sorted(adminRecords("d.test", {"root", "abuse"})));

    // With none configured nothing is written and nothing runs.
    writePanelIni("[mail]\nadminAliases =\n");
    EXPECT_EQ(postmapLog([] {
                  postfix::addAdminAliases("e.test");
                  postfix::removeAdminAliases("d.test");
              }),
              "");
    EXPECT_EQ(dump(table("virtual")), sorted(adminRecords("d.test", {"root", "abuse"})));
}

TEST_F(DomainMapsTest, BounceAliasPipesTheTwiceEscapedMessageToKestrow)
{
    struct Case {
        std::string message;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"no such user", R"("|/usr/lib/vantor-9.0/kestrow no\\\ such\\\ user")"},
        {"", R"("|/usr/lib/vantor-9.0/kestrow")"},
        {"gone\nfor good", R"("|/usr/lib/vantor-9.0/kestrow gone\\\ for\\\ good")"},
        {"say \"no\" $HOME `id`; x|y",
         R"("|/usr/lib/vantor-9.0/kestrow say\\\ \\\"no\\\"\\\ \\\$HOME\\\ \\\`id\\\`\\\;\\\ x\\\|y")"},
        {"it's\ta", R"("|/usr/lib/vantor-9.0/kestrow it\\\'s\\\	a")"},
    };
    for (const Case& c : cases) {
        MapEditor(true, true).setBounce({"d.test"}, c.message);
        EXPECT_EQ(query(table("aliases"), "_vantor_bounce_d.test"), c.value) << c.message;
    }
    EXPECT_EQ(dump(table("virtual")), Lines{"@d.test\t_vantor_bounce_d.test@localhost.localdomain"});
}

TEST_F(DomainMapsTest, BounceWritesEachAliasThenAllRedirectsInOneRun)
{
    EXPECT_EQ(postmapLog([] {
                  MapEditor(true, true).setBounce({"a.test", "b.test"}, "bye");
              }),
              "-r -i aliases\n_vantor_bounce_a.test \"|/usr/lib/vantor-9.0/kestrow bye\"\n"
              "-r -i aliases\n_vantor_bounce_b.test \"|/usr/lib/vantor-9.0/kestrow bye\"\n"
              "-r -i virtual\n@a.test _vantor_bounce_a.test@localhost.localdomain\n"
              "@b.test _vantor_bounce_b.test@localhost.localdomain\n");
    EXPECT_EQ(dump(table("aliases")), (Lines{"_vantor_bounce_a.test\t\"|/usr/lib/vantor-9.0/kestrow bye\"",
                                             "_vantor_bounce_b.test\t\"|/usr/lib/vantor-9.0/kestrow bye\""}));

    // A carriage return cannot stay in a record: refused before any run.
    EXPECT_EQ(postmapLog([] { MapEditor(true, true).setBounce({"c.test"}, "bad\r\n"); }),
              "invalid:invalid lookup table value for key '_vantor_bounce_c.test'");
    EXPECT_EQ(query(table("aliases"), "_vantor_bounce_c.test"), std::nullopt);
}

TEST_F(DomainMapsTest, CatchAllPutsEveryDomainInOneRunAndNothingForNone)
{
    EXPECT_EQ(postmapLog([] {
                  MapEditor(true, true).setCatchAll({"a.test", "b.test"}, "boss@a.test");
              }),
              "-r -i virtual\n@a.test boss@a.test\n@b.test boss@a.test\n");
    EXPECT_EQ(postmapLog([] { MapEditor(true, true).setCatchAll({}, "boss@a.test"); }), "");
    EXPECT_EQ(dump(table("virtual")), (Lines{"@a.test\tboss@a.test", "@b.test\tboss@a.test"}));
}

TEST_F(DomainMapsTest, DomainCatchAllAndBounceCoverTheDomainAliases)
{
    loadSession(kExampleDomain);
    postfix::setDomainCatchAll("example.com", "boss@example.com");
    EXPECT_EQ(dump(table("virtual")), (Lines{"@alias.net\tboss@example.com", "@alias.org\tboss@example.com",
                                             "@example.com\tboss@example.com"}));

    postfix::setDomainBounce("example.com", "no");
    EXPECT_EQ(dump(table("virtual")), (Lines{"@alias.net\t_vantor_bounce_alias.net@localhost.localdomain",
                                             "@alias.org\t_vantor_bounce_alias.org@localhost.localdomain",
                                             "@example.com\t_vantor_bounce_example.com@localhost.localdomain"}));
    EXPECT_EQ(dump(table("aliases")), (Lines{"_vantor_bounce_alias.net\t\"|/usr/lib/vantor-9.0/kestrow no\"",
                                             "_vantor_bounce_alias.org\t\"|/usr/lib/vantor-9.0/kestrow no\"",
                                             "_vantor_bounce_example.com\t\"|/usr/lib/vantor-9.0/kestrow no\""}));
}

TEST_F(DomainMapsTest, AddDomainWritesTheDomainItsAdminAliasesAndItsMailboxes)
{
    loadSession(kExampleDomain);
    MapEditor(true, true).addOrRemoveDomain("example.com", false);
    EXPECT_EQ(dump(table("virtual_domains")), Lines{"example.com\texample.com/"});
    EXPECT_EQ(dump(table("vmailbox")),
              (Lines{"bare@example.com\texample.com/bare/Maildir/", "info@example.com\texample.com/info/Maildir/"}));
    EXPECT_EQ(dump(table("virtual")),
              sorted(plus(adminRecords("example.com"),
                          {"bare@alias.net\tbare@example.com", "bare@alias.org\tbare@example.com",
                           "bare@example.com\tbare@example.com", "info@alias.net\tinfo@example.com",
                           "info@alias.org\tinfo@example.com", "info@example.com\tinfo@example.com"})));
}

TEST_F(DomainMapsTest, RemoveDomainTakesOutEveryKeyItsAdditionAndItsBounceWrote)
{
    loadSession(kExampleDomain);
    postfix::addDomain("example.com");
    postfix::setDomainBounce("example.com", "no");
    postfix::addAdminAliases("kept.test");

    // The cached editor shows that removal runs on an editor of its own.
    MapEditor editor(true, false);
    editor.addOrRemoveDomain("example.com", true);
    EXPECT_TRUE(editor.pendingRecords().empty());
    EXPECT_TRUE(editor.pendingDeletions().empty());

    EXPECT_EQ(dump(table("virtual_domains")), Lines{});
    EXPECT_EQ(dump(table("vmailbox")), Lines{});
    EXPECT_EQ(dump(table("virtual")), adminRecords("kept.test"));
    // The bounce aliases are left for a later bounce to reuse.
    EXPECT_EQ(dump(table("aliases")).size(), 3u);
}

TEST_F(DomainMapsTest, DomainAliasKeysAreTheAliasesThenTheDomain)
{
    // Deleting from a table without an index starts nothing, so there is one.
    maptest::build(table("virtual"), std::string(kTableDir) + "/virtual", "@lone.test x@lone.test\nkept x\n");
    loadSession(kLoneDomain);
    EXPECT_EQ(postmapLog([] { postfix::removeDomainAliasKeys("lone.test"); }), "-d - virtual\n@lone.test\n");
    loadSession(kExampleDomain);
    EXPECT_EQ(postmapLog([] { postfix::removeDomainAliasKeys("example.com"); }),
              "-d - virtual\n@alias.net\n@alias.org\n@example.com\n");
    EXPECT_EQ(dump(table("virtual")), Lines{"kept\tx"});
}

TEST_F(DomainMapsTest, DomainAliasAnswersForTheMailboxesAndTheirAliases)
{
    loadSession(kExampleDomain);
    writePanelIni("[mail]\nadminAliases = postmaster\n");
    EXPECT_EQ(postmapLog([] { postfix::addDomainAlias("example.com", "other.test"); }),
              "-r -i virtual\npostmaster@other.test postmaster@localhost.localdomain\n"
              "-r -i virtual\nother.test 1\nsales@other.test info@example.com\nhelp@other.test info@example.com\n"
              "info@other.test info@example.com\nbare@other.test bare@example.com\n");
    EXPECT_EQ(query(table("virtual"), "other.test"), "1");
    EXPECT_EQ(query(table("virtual"), "help@other.test"), "info@example.com");
}

TEST_F(DomainMapsTest, MailAliasRecordsOfTheDomain)
{
    loadSession(kExampleDomain);
    postfix::addMailAliasRecords("example.com");
    postfix::addAdminAliases("example.com");
    EXPECT_EQ(dump(table("virtual")),
              sorted(plus(adminRecords("example.com"),
                          {"help@example.com\tinfo@example.com", "sales@example.com\tinfo@example.com"})));
    EXPECT_EQ(postmapLog([] { postfix::removeMailAliasRecords("example.com"); }),
              "-d - virtual\nsales@example.com\nhelp@example.com\n");
    EXPECT_EQ(dump(table("virtual")), adminRecords("example.com"));
}

std::string base64Of(const std::string& text)
{
    testsupport::ScratchDir dir;
    testsupport::writeFile(dir.file("in"), text);
    const testsupport::RunResult result = testsupport::run({"/usr/bin/base64", "-w0", dir.file("in")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

TEST_F(DomainMapsTest, CertificateEntryKeepsOnlyTheCertificateLines)
{
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIkey\n-----END PRIVATE KEY-----\n";
    const std::string request = "-----BEGIN CERTIFICATE REQUEST-----  \nMIIreq\n-----END CERTIFICATE REQUEST-----\r\n";
    struct Case {
        std::string file;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {cert + request, cert},
        {key + request + cert, key + cert},
        // The last line gets its newline; a stray END line goes too.
        {"-----END CERTIFICATE REQUEST-----\n" + cert + "tail", cert + "tail\n"},
        // Boundaries match whole lines only.
        {" -----BEGIN CERTIFICATE REQUEST-----\nx\n", " -----BEGIN CERTIFICATE REQUEST-----\nx\n"},
        // Lengths 1 and 2 modulo 3 need padding.
        {"a", "a\n"},
        {"ab\n", "ab\n"},
        {"abcd", "abcd\n"},
    };
    testsupport::ScratchDir dir;
    const std::string pem = dir.file("cert.pem");
    for (const Case& c : cases) {
        testsupport::writeFile(pem, c.file);
        postfix::putDomainCertificate("d.test", pem);
        EXPECT_EQ(query(table("certs"), "d.test"), base64Of(c.kept)) << c.file;
    }

    postfix::removeDomainCertificate("d.test");
    EXPECT_EQ(dump(table("certs")), Lines{});

    // Nothing to store is no record: the store refuses the empty value.
    testsupport::writeFile(pem, request);
    for (const std::string& path : {dir.file("missing.pem"), pem})
        EXPECT_EQ(outcome([&] { postfix::putDomainCertificate("d.test", path); }),
                  "invalid:invalid lookup table value for key 'd.test'");
    EXPECT_EQ(dump(table("certs")), Lines{});
}

// A request boundary is the marker alone on its line, white space after it
// allowed. One file holds every candidate, each followed by a line of its
// own, so one stored record shows which candidates opened or closed a block.
TEST_F(DomainMapsTest, CertificateRequestMarkersMatchWholeLinesWithTrailingSpace)
{
    struct Case {
        std::string tail; // after the marker's last dash
        std::string head; // before its first dash
        bool marker;
    };
    const std::vector<Case> cases = {
        {"", "", true},          {"  ", "", true}, {"\t", "", true},    {"\r", "", true},
        {" \t\v\f\r", "", true}, {"x", "", false}, {" x", "", false},   {"-", "", false},
        {"", " ", false},        {"", "x", false}, {"\x85", "", false},
    };
    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
    const std::string end = "-----END CERTIFICATE REQUEST-----";
    testsupport::ScratchDir dir;
    const std::string pem = dir.file("cert.pem");

    // Candidate opening lines: a marker hides the line after it.
    std::string file = "first\n";
    std::string kept = "first\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string line = cases[i].head + begin + cases[i].tail;
        const std::string inside = "inside" + std::to_string(i) + "\n";
        file += line + "\n" + inside + end + "\n";
        if (!cases[i].marker)
            kept += line + "\n" + inside;
    }
    // Nearly markers that are no marker at all.
    for (const std::string& line : Lines{begin.substr(1), begin.substr(0, begin.size() - 1),
                                         "-----begin certificate request-----", "-----BEGIN CERTIFICATE-----"}) {
        file += line + "\nnear\n";
        kept += line + "\nnear\n";
    }
    testsupport::writeFile(pem, file);
    postfix::putDomainCertificate("d.test", pem);
    EXPECT_EQ(query(table("certs"), "d.test"), base64Of(kept)) << file;

    // Candidate closing lines: a marker shows the line after it again.
    file = "first\n";
    kept = "first\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string after = "after" + std::to_string(i) + "\n";
        file += begin + "\nhidden\n" + cases[i].head + end + cases[i].tail + "\n" + after + end + "\n";
        if (cases[i].marker)
            kept += after;
    }
    testsupport::writeFile(pem, file);
    postfix::putDomainCertificate("d.test", pem);
    EXPECT_EQ(query(table("certs"), "d.test"), base64Of(kept)) << file;
}

TEST_F(DomainMapsTest, BadNamesAreRefusedBeforeAnyTableChanges)
{
    const std::string nul("nul\0.test", 9);
    struct Case {
        std::string name;
        std::function<void()> op;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty domain", [] { postfix::addDomain(""); }, "invalid:invalid domain name ''"},
        {"blank",
         [] {
             MapEditor(true, true).setCatchAll({"good.test", "a b.test"}, "x@good.test");
         },
         "invalid:invalid domain name 'a b.test'"},
        {"comma in value", [] { postfix::addDomainAlias("x.test,evil@y.test", "good.test"); },
         "invalid:invalid domain name 'x.test,evil@y.test'"},
        {"later domain",
         [] {
             MapEditor(true, true).setBounce({"good.test", "bad_.test"}, "m");
         },
         "invalid:invalid domain name 'bad_.test'"},
        {"nul", [&] { postfix::putDomainCertificate(nul, "/dev/null"); },
         // As far as the text goes before its NUL.
         "invalid:invalid domain name 'nul"},
        {"removal", [] { MapEditor::removeDomain("-x.test"); }, "invalid:invalid domain name '-x.test'"},
        {"admin alias",
         [] {
             writePanelIni("[mail]\nadminAliases = root evil,x@y.test\n");
             postfix::addDomain("good.test");
         },
         "invalid:invalid mail name 'evil,x@y.test'"},
    };
    for (const Case& c : cases) {
        std::remove(vantor::mail::panelIniPath);
        EXPECT_EQ(postmapLog(c.op), c.expected) << c.name;
    }
    for (const char* name : {"virtual", "virtual_domains", "aliases", "certs", "vmailbox"})
        EXPECT_FALSE(tableExists(name)) << name;
}

} // namespace
