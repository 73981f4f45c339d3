// The master.cf grammar on Debian's stock master.cf and on a table of texts,
// each checked against what postconf -M reads from it, and on hand-made
// texts: where recognition stops, the lines the model keeps and the fields
// of every service.
#include "transport/master_cf_parser.h"

#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace postfix = vantor::mail::postfix;
using postfix::MasterCfModel;
using postfix::MasterCfModule;
using postfix::ModuleType;

namespace {

std::string flagText(boost::logic::tribool flag)
{
    return flag ? "y" : !flag ? "n" : "-";
}

// "name/type priv unpriv chroot wakeup maxproc [word]..." with the model's
// values (-1 for "-", "?" after a flagged wakeup).
std::string describe(const MasterCfModule& m)
{
    std::string text = m.name + "/" + postfix::moduleTypeKeyword(m.type) + " " + flagText(m.priv) + " " +
                       flagText(m.unpriv) + " " + flagText(m.chroot) + " " + std::to_string(m.wakeup) +
                       (m.wakeupFlag ? "?" : "") + " " + std::to_string(m.maxproc);
    for (const std::string& word : m.command)
        text += " [" + word + "]";
    return text;
}

struct Parsed {
    std::size_t stop;
    std::vector<std::string> lines;
    std::vector<std::string> services;
};

Parsed parse(const std::string& text)
{
    MasterCfModel model;
    Parsed parsed;
    parsed.stop = postfix::recognizeMasterCf(text, model);
    parsed.lines.assign(model.lines().begin(), model.lines().end());
    for (const MasterCfModule& module : model.list())
        parsed.services.push_back(describe(module));
    return parsed;
}

using testsupport::lines;

TEST(MasterCfGrammar, ReadsDebiansStockFileAsPostfixDoes)
{
    const std::string text = testsupport::readFile("/etc/postfix/master.cf");
    ASSERT_FALSE(text.empty());
    MasterCfModel model;
    ASSERT_EQ(postfix::recognizeMasterCf(text, model), text.size());

    // Byte for byte back, and the same services with the same commands as
    // Postfix's own reading.
    std::string back;
    for (const std::string& line : model.lines())
        back += line + "\n";
    EXPECT_EQ(back, text + "\n");

    const testsupport::RunResult postconf = testsupport::run({"/usr/sbin/postconf", "-M"});
    ASSERT_EQ(postconf.exitCode, 0) << postconf.err;
    std::map<std::string, std::string> expected;
    for (const std::string& line : lines(postconf.out)) {
        std::istringstream fields(line);
        std::string name, type, field, command;
        fields >> name >> type;
        for (int column = 0; column < 5; ++column)
            fields >> field;
        for (std::string word; fields >> word;)
            command += " " + word;
        expected[name + "/" + type] = command;
    }
    std::map<std::string, std::string> ours;
    for (const MasterCfModule& module : model.list()) {
        std::string command;
        for (const std::string& word : module.command)
            command += " " + word;
        ours[module.name + "/" + postfix::moduleTypeKeyword(module.type)] = command;
    }
    EXPECT_EQ(ours, expected);
    EXPECT_GT(ours.size(), 20u);
}

// A word as postconf -M shows it: a word that is one group of braces loses
// them and the blanks just inside them; another word with a blank in it is
// shown in braces.
std::string postfixWord(const std::string& word)
{
    if (word.size() < 2 || word.front() != '{' || word.back() != '}')
        return word.find_first_of(" \t\r") == std::string::npos ? word : "{" + word + "}";
    const std::size_t first = word.find_first_not_of(" \t\r", 1);
    const std::size_t last = word.find_last_not_of(" \t\r", word.size() - 2);
    return first > last ? "" : word.substr(first, last - first + 1);
}

// The next field of a postconf -M line, read as Postfix splits one: at
// blanks, except inside braces.
std::string nextField(const std::string& line, std::size_t& at)
{
    at = std::min(line.find_first_not_of(' ', at), line.size());
    const std::size_t start = at;
    for (int level = 0; at < line.size() && (level > 0 || line[at] != ' '); ++at)
        level += line[at] == '{' ? 1 : line[at] == '}' && level > 0 ? -1 : 0;
    return line.substr(start, at - start);
}

using Services = std::map<std::string, std::string>;

// For each text, "name/type" to the command as postconf -M shows its
// services; nullopt when Postfix refuses the text: postconf fails, or warns
// about the file rather than about a parameter it does not know. The
// postconf runs go side by side, each on a configuration folder of its own.
std::vector<std::optional<Services>> postfixServices(const std::vector<std::string>& texts)
{
    testsupport::ScratchDir dir;
    const std::string mainCf = testsupport::readFile("/etc/postfix/main.cf");
    std::string script;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string conf = dir.file(std::to_string(i));
        std::filesystem::create_directory(conf);
        testsupport::writeFile(conf + "/main.cf", mainCf);
        testsupport::ageFile(conf + "/main.cf");
        testsupport::writeFile(conf + "/master.cf", texts[i]);
        script += "(/usr/sbin/postconf -c " + conf + " -M >" + conf + "/out 2>" + conf + "/err; echo $? >" + conf +
                  "/status) &\n";
    }
    script += "wait\n";
    const testsupport::RunResult run = testsupport::run({"/bin/sh", "-c", script});
    EXPECT_EQ(run.exitCode, 0) << run.err;

    std::vector<std::optional<Services>> all;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string conf = dir.file(std::to_string(i));
        std::optional<Services>& services = all.emplace_back();
        if (testsupport::readFile(conf + "/status") != "0\n")
            continue;
        const std::vector<std::string> warnings = lines(testsupport::readFile(conf + "/err"));
        if (std::any_of(warnings.begin(), warnings.end(), [](const std::string& warning) {
                return warning.find("unused parameter") == std::string::npos;
            }))
            continue;
        services.emplace();
        for (const std::string& line : lines(testsupport::readFile(conf + "/out"))) {
            std::size_t at = 0;
            const std::string name = nextField(line, at);
            const std::string type = nextField(line, at);
            for (int column = 0; column < 5; ++column)
                nextField(line, at);
            (*services)[name + "/" + type] = line.substr(std::min(line.find_first_not_of(' ', at), line.size()));
        }
    }
    return all;
}

// Every text Postfix reads must be read to its end, back byte for byte,
// with the services, names, types and command words Postfix lists. Texts
// Postfix refuses are in the table to show that they are refused there.
TEST(MasterCfGrammar, ReadsWhatPostfixReads)
{
    if (access("/usr/sbin/postconf", X_OK) != 0)
        GTEST_SKIP() << "needs postconf";
    struct Case {
        std::string text;
        bool postfixReads;
    };
    const std::vector<Case> cases = {
        {"[::1]:10025 inet n - n - - smtpd\n127.0.0.1:10025 inet n - n - - smtpd\n", true},
        {"host.example:smtp inet n - n - - smtpd -o smtpd_tls_security_level=none\n", true},
        {"Relay unix - - n - - smtp\nrelay unix - - n - - smtp\nRELAY inet n - n - - smtpd\n", true},
        {"vantor-relay#x inet n - n - - smtpd\n#vantor-relay inet n - n - - smtpd\n", true},
        {"a unix - - n - - smtp # x y\n", true},
        {"a unix - - n - - smtp #\n", true},
        {"a unix - - n - - cmd # why\n  arg\n", true},
        {"a unix - - n - - smtp\n   # comment\n  -o a=b\n", true},
        {"a unix - - n - - x\n#  y\n  z\n", true},
        {"a unix - - n - - x\n\n  y\n \n\t# c\n  -o #=1 #\nb unix - - n - - z\n   # last\n", true},
        {"a unix - - n - - x\n  # c", true},
        {"a unix\n - - n - - x\n", true},
        {"a unix - - n ? - x\nb unix - - n -? 0 x\nc unix - - n 60? 1 x\n", true},
        {"a unix - - n 05 007 x\nb unix - - n 4294967296 99999999999 x\n", true},
        {"{a b} unix - - n - - x { y z } x{y z}w x}\n", true},
        {"a unix - - n - - x\v\n \v y\n\f\n  \v# c\n", true},
        {"a unix - - n - - x\r\n  y\r\n# c\r\n\r\n", true},
        {"a pass - - n - - x\nb fifo - - n - - x\nc unix-dgram - - n - - x\nd inet - - n - - x\n", true},
        {"a\x01"
         "b unix - - n - - h\xc3\xa9 x\x01y\n",
         true},
        {"\n\n   \n# only comments\n", true},
        {"a\tunix\t-\t-\tn\t-\t-\tx\t\n", true},
        {"a unix - - n - - x\n  \t\n", true},
        // What Postfix refuses: unknown or misspelt fields, too few of them,
        // an entry that starts with white space, a brace left open.
        {"a tcp - - n - - x\n", false},
        {"a INET - - n - - x\n", false},
        {"a unix Y - n - - x\n", false},
        {"a unix - - n 60?? - x\n", false},
        {"a unix - - n - -1 x\n", false},
        {"a unix - - n - -\n", false},
        {"  a unix - - n - - smtp\n", false},
        {"# c\n  orphan\nb unix - - n - - x\n", false},
        {"a unix - - n - - x {\n", false},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases)
        texts.push_back(c.text);
    const std::vector<std::optional<Services>> readByPostfix = postfixServices(texts);
    ASSERT_EQ(readByPostfix.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::optional<Services>& expected = readByPostfix[i];
        ASSERT_EQ(expected.has_value(), c.postfixReads) << c.text;
        if (!expected)
            continue;
        MasterCfModel model;
        ASSERT_EQ(postfix::recognizeMasterCf(c.text, model), c.text.size()) << c.text;
        std::string back;
        for (const std::string& line : model.lines())
            back += line + "\n";
        EXPECT_EQ(back, c.text + "\n") << c.text;
        Services ours;
        for (const MasterCfModule& module : model.list()) {
            std::string command;
            for (const std::string& word : module.command)
                command += (command.empty() ? "" : " ") + postfixWord(word);
            ours[module.name + "/" + postfix::moduleTypeKeyword(module.type)] = command;
        }
        EXPECT_EQ(ours, *expected) << c.text;
    }
}

TEST(MasterCfGrammar, HandMadeTexts)
{
    const std::size_t all = std::string::npos;
    struct Case {
        std::string what;
        std::string text;
        std::size_t stop; // npos: the whole text
        std::vector<std::string> lines;
        std::vector<std::string> services;
    };
    const std::vector<Case> cases = {
        {"empty input", "", all, {""}, {}},
        {"continuation line",
         "smtp inet n - y - - smtpd\n  -o a=b -o c=d\n",
         all,
         {"smtp inet n - y - - smtpd\n  -o a=b -o c=d", ""},
         {"smtp/inet n - y -1 -1 [smtpd] [-o] [a=b] [-o] [c=d]"}},
        {"wakeup with and without ?",
         "a unix - - n 60? 1 pickup\nb unix y y - - 0 x\n",
         all,
         {"a unix - - n 60? 1 pickup", "b unix y y - - 0 x", ""},
         {"a/unix - - n 60? 1 [pickup]", "b/unix y y y -1 0 [x]"}},
        {"numbers beyond an int read as the largest int",
         "a unix - - n 2147483647 4294967295 x\nb unix - - n 4294967296? 99999999999999999999 x",
         all,
         {"a unix - - n 2147483647 4294967295 x", "b unix - - n 4294967296? 99999999999999999999 x"},
         {"a/unix - - n 2147483647 2147483647 [x]", "b/unix - - n 2147483647? 2147483647 [x]"}},
        {"flagged wakeup without a time",
         "a unix - - n ? - x\nb unix - - n -? 0 x\n",
         all,
         {"a unix - - n ? - x", "b unix - - n -? 0 x", ""},
         {"a/unix - - n -1? -1 [x]", "b/unix - - n -1? 0 [x]"}},
        {"no command", "a unix - - n - - x\nb unix - - n - -\n", 19, {}, {}},
        {"comment and blank lines kept byte for byte", "   # note\n   \n\t\n", all, {"   # note", "   ", "\t", ""}, {}},
        {"listeners with a host, names in any case",
         "[::1]:10025 inet n - n - - smtpd\nSmtp inet n - y - - smtpd\nvantor-relay#x unix - - n - - smtp\n",
         all,
         {"[::1]:10025 inet n - n - - smtpd", "Smtp inet n - y - - smtpd", "vantor-relay#x unix - - n - - smtp", ""},
         {"Smtp/inet n - y -1 -1 [smtpd]", "[::1]:10025/inet n - n -1 -1 [smtpd]",
          "vantor-relay#x/unix - - n -1 -1 [smtp]"}},
        {"blanks inside braces belong to the word",
         "{a b} unix - - n - - x { y  z } x{y}w{ }\n",
         all,
         {"{a b} unix - - n - - x { y  z } x{y}w{ }", ""},
         {"{a b}/unix - - n -1 -1 [x] [{ y  z }] [x{y}w{ }]"}},
        {"brace left open at the end of its line", "a unix - - n - - x {\n  y }\n", 19, {}, {}},
        {"fields need no blank between them",
         "a unixn-n - - x\nb inetn - n - - y\n",
         all,
         {"a unixn-n - - x", "b inetn - n - - y", ""},
         {"a/unix n - n -1 -1 [x]", "b/inet n - n -1 -1 [y]"}},
        {"unix-dgram is not unix",
         "l unix-dgram n - n - 1 postlogd\n",
         all,
         {"l unix-dgram n - n - 1 postlogd", ""},
         {"l/unix-dgram n - n -1 1 [postlogd]"}},
        {"a # inside an entry is a word",
         "a unix - - n - - cmd # why\n  arg #\nb unix - - n - - x#y\n",
         all,
         {"a unix - - n - - cmd # why\n  arg #", "b unix - - n - - x#y", ""},
         {"a/unix - - n -1 -1 [cmd] [#] [why] [arg] [#]", "b/unix - - n -1 -1 [x#y]"}},
        {"a line starting with # is a comment, also where an entry could continue",
         "a unix - - n - - cmd\n  # why\n#x unix - - n - - y\n \v# z\n  arg\n",
         all,
         {"a unix - - n - - cmd\n  # why\n#x unix - - n - - y\n \v# z\n  arg", ""},
         {"a/unix - - n -1 -1 [cmd] [arg]"}},
        {"a comment line ends an entry that does not continue",
         "a unix - - n - - cmd\n  # why",
         all,
         {"a unix - - n - - cmd", "  # why"},
         {"a/unix - - n -1 -1 [cmd]"}},
        {"vertical tab and form feed: white space to start a line, word characters inside one",
         "a unix - - n - - x\v\n \v y\n\f\n",
         all,
         {"a unix - - n - - x\v\n \v y", "\f", ""},
         {"a/unix - - n -1 -1 [x\v] [\v] [y]"}},
        {"continuation starting with a vertical tab", "a unix - - n - - x\n\vy\n", 20, {}, {}},
        {"blank and comment lines inside an entry, not after it",
         "a unix - - n - - cmd\n\n# c\n  arg\n\nb unix - - n - - x\n",
         all,
         {"a unix - - n - - cmd\n\n# c\n  arg", "", "b unix - - n - - x", ""},
         {"a/unix - - n -1 -1 [cmd] [arg]", "b/unix - - n -1 -1 [x]"}},
        {"carriage returns stay",
         "a unix - - n - - cmd  \r\n\r\n# c\r\n",
         all,
         {"a unix - - n - - cmd  \r", "\r", "# c\r", ""},
         {"a/unix - - n -1 -1 [cmd]"}},
        {"later entry of the same service wins at the earlier place",
         "a unix - - n - - one\nb unix - - n - - x\na unix y - n - - two\n",
         all,
         {"a unix y - n - - two", "b unix - - n - - x", ""},
         {"a/unix y - n -1 -1 [two]", "b/unix - - n -1 -1 [x]"}},
        {"same name, other type",
         "a unix - - n - - x\na inet - - n - - y",
         all,
         {"a unix - - n - - x", "a inet - - n - - y"},
         {"a/inet - - n -1 -1 [y]", "a/unix - - n -1 -1 [x]"}},
        {"line starting with a blank and a word", "  foo\n", 2, {}, {}},
        {"tabs as separators",
         "a\tunix\t-\t-\tn\t-\t-\tcmd\n",
         all,
         {"a\tunix\t-\t-\tn\t-\t-\tcmd", ""},
         {"a/unix - - n -1 -1 [cmd]"}},
        {"control and non-ASCII bytes are word characters",
         "a\x01 unix - - n - - cm\x01"
         "d h\xc3\xa9\n",
         all,
         {"a\x01 unix - - n - - cm\x01"
          "d h\xc3\xa9",
          ""},
         {"a\x01/unix - - n -1 -1 [cm\x01"
          "d] [h\xc3\xa9]"}},
        {"word characters end at a NUL byte", std::string("a unix - - n - - cm") + '\0' + "d\n", 19, {}, {}},
        {"unknown type", "a tcp - - n - - x\n", 0, {}, {}},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.stop, c.stop == all ? c.text.size() : c.stop) << c.what;
        if (c.stop != all)
            continue;
        EXPECT_EQ(parsed.lines, c.lines) << c.what;
        EXPECT_EQ(parsed.services, c.services) << c.what;
    }
}

} // namespace
