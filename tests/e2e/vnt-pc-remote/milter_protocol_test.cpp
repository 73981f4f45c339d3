// vnt-pc-remote at the level of single milter callbacks, driven by
// miltertest: the header limit and a client address that is no IP address.
#include "milter_fixture.h"

namespace miltere2e {
namespace {

// Runs a Lua script against the plain daemon; what it echoed.
std::string milterScript(int port, const std::string& body)
{
    const std::string script = testsupport::sandboxFile("script.lua");
    testsupport::writeFile(script, "local conn = mt.connect(\"inet:" + std::to_string(port) +
                                       "@127.0.0.1\", 40, 0.05)\n"
                                       "if conn == nil then error(\"no connection\") end\n" +
                                       body);
    const testsupport::RunResult result = testsupport::run({"/usr/bin/miltertest", "-s", script});
    EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
    return result.out;
}

const char kTransaction[] =
    "mt.conninfo(conn, \"client.example.net\", \"127.0.0.1\")\n"
    "mt.helo(conn, \"client.example.net\")\n"
    "mt.mailfrom(conn, \"<a@example.net>\")\n"
    "mt.rcptto(conn, \"<b@example.org>\")\n"
    "mt.data(conn)\n"
    "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"not spooled\") end\n";

// Sends up to count headers; echoes the number and reply of the first one
// that is not accepted, or "all".
std::string headersScript(int count)
{
    return std::string(kTransaction) + "for i = 1, " + std::to_string(count) +
           " do\n"
           "  mt.header(conn, \"X-Header\", tostring(i))\n"
           "  local r = mt.getreply(conn)\n"
           "  if r ~= SMFIR_CONTINUE then\n"
           "    mt.echo(\"refused \" .. i .. (r == SMFIR_REJECT and \" reject\" or \" other\"))\n"
           "    return\n"
           "  end\n"
           "end\n"
           "mt.echo(\"all\")\n"
           "mt.eoh(conn)\n"
           "mt.disconnect(conn)\n";
}

TEST_F(MilterTest, TwoThousandHeadersPassAndTheNextRejectsTheMessage)
{
    addHandler({"pass", kBeforeQueue});
    EXPECT_EQ(milterScript(plain->port(), headersScript(2000)), "all\n");
    const size_t mark = testsupport::syslogSize();
    EXPECT_EQ(milterScript(plain->port(), headersScript(2001)), "refused 2001 reject\n");
    const std::string logged = testsupport::syslogSince(mark, {"Message header limit (2000) exceeded"});
    EXPECT_NE(logged.find("Message header limit (2000) exceeded"), std::string::npos) << logged;
}

TEST_F(MilterTest, ClientOfNoAddressFamilyGetsATemporaryFailureAtConnect)
{
    EXPECT_EQ(milterScript(plain->port(),
                           "mt.conninfo(conn, \"localhost\", \"unspec\")\n"
                           "mt.echo(mt.getreply(conn) == SMFIR_TEMPFAIL and \"tempfail\" or \"other\")\n"),
              "tempfail\n");
}

TEST_F(MilterTest, AbortedMessageLeavesNoSpoolFile)
{
    addHandler({"pass", kBeforeQueue});
    // Looked at while the connection is still open: its close would remove
    // the file too. An abort has no reply, so the shell watches for the
    // removal; its minute only guards against a hang.
    const std::string empty = "[ -z \\\"$(ls -A " + kSpool + ")\\\" ]";
    const auto shell = [](const std::string& command) {
        return "local sh = io.popen(\"" + command + "\")\nlocal said = sh:read(\"*l\")\nsh:close()\n";
    };
    EXPECT_EQ(milterScript(plain->port(), std::string(kTransaction) +
                                              "mt.header(conn, \"Subject\", \"x\")\n"
                                              "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"header\") end\n" +
                                              shell(empty + " || echo spooled") + "mt.echo(said or \"nothing\")\n" +
                                              "mt.abort(conn)\n" +
                                              shell("for i in $(seq 1200); do " + empty +
                                                    " && { echo removed; exit; }; sleep 0.05; done; echo left") +
                                              "mt.echo(said or \"nothing\")\n"
                                              "mt.disconnect(conn)\n"),
              "spooled\nremoved\n");
}

} // namespace
} // namespace miltere2e
