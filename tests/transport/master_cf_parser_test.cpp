// The master.cf grammar on Debian's stock master.cf (checked against what
// postconf -M reads from it) and on hand-made texts: where recognition
// stops, the lines the model keeps and the fields of every service.
#include "transport/master_cf_parser.h"

#include "support/fs_fixture.h"
#include "support/postfix_files.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <map>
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
        {"largest numbers",
         "a unix - - n 2147483647 4294967295 x",
         all,
         {"a unix - - n 2147483647 4294967295 x"},
         {"a/unix - - n 2147483647 -1 [x]"}},
        {"wakeup beyond 32 bits", "a unix - - n - - x\nb unix - - n 4294967296 - x\n", 19, {}, {}},
        {"process limit beyond 32 bits", "b unix - - n - 99999999999 x\n", 0, {}, {}},
        {"no command", "a unix - - n - - x\nb unix - - n - -\n", 19, {}, {}},
        {"comment and blank lines kept byte for byte", "   # note\n   \n\t\n", all, {"   # note", "   ", "\t", ""}, {}},
        {"upper-case name", "Smtp inet n - y - - smtpd\n", 0, {}, {}},
        {"bracketed name", "[x] inet n - y - - smtpd\n", 0, {}, {}},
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
        {"comment before a continuation",
         "a unix - - n - - cmd # why\n  arg\n",
         all,
         {"a unix - - n - - cmd # why\n  arg", ""},
         {"a/unix - - n -1 -1 [cmd] [arg]"}},
        {"comment after the last word", "a unix - - n - - cmd # why\nb unix - - n - - x\n", 21, {}, {}},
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
        {"word characters end at a control byte",
         "a unix - - n - - cm\x01"
         "d\n",
         19,
         {},
         {}},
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
