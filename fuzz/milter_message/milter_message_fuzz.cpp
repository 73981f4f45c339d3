// The milter's message callbacks without libmilter: the input is an SMTP
// session as the MTA would pass it (HELO, MAIL, RCPT and MACRO lines, then
// DATA and the message), the callbacks are called as libmilter would call
// them, and the libmilter calls they make are recorded by the stand-ins
// below. No handler is registered, so the end of the message spools it into
// /tmp and hands it back as the header reader reads it: the original headers
// are deleted by their occurrence numbers, the same headers are added again
// (trimmed, folded lines up to a CR of theirs) and the body comes back byte
// for byte. A 0xFF byte in the body ends a body chunk.
#include "callbacks.h"
#include "fuzz_input.h"
#include "milter_conn.h"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The libmilter context: what the callbacks may ask for and what they did.
struct smfi_str {
    void* priv = nullptr;
    std::map<std::string, std::string> macros;
    std::vector<std::pair<std::string, int>> changed; // deleted headers
    std::vector<std::pair<std::string, std::string>> added;
    std::string body;
    bool body_replaced = false;
};

extern "C" {
void* smfi_getpriv(SMFICTX* ctx)
{
    return ctx->priv;
}
int smfi_setpriv(SMFICTX* ctx, void* priv)
{
    ctx->priv = priv;
    return MI_SUCCESS;
}
char* smfi_getsymval(SMFICTX* ctx, char* name)
{
    auto found = ctx->macros.find(name);
    return found == ctx->macros.end() ? nullptr : found->second.data();
}
int smfi_chgheader(SMFICTX* ctx, char* name, int index, char* value)
{
    if (value)
        abort(); // the milter only ever deletes
    ctx->changed.emplace_back(name, index);
    return MI_SUCCESS;
}
int smfi_addheader(SMFICTX* ctx, char* name, char* value)
{
    ctx->added.emplace_back(name, value);
    return MI_SUCCESS;
}
int smfi_replacebody(SMFICTX* ctx, unsigned char* data, int length)
{
    ctx->body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    ctx->body_replaced = true;
    return MI_SUCCESS;
}
int smfi_chgfrom(SMFICTX*, char*, char*)
{
    abort();
}
int smfi_setreply(SMFICTX*, char*, char*, char*)
{
    abort();
}
}

namespace {

using fuzz::fail;

// The session as the MTA passes it.
struct Session {
    std::string helo;
    std::vector<std::string> senders;
    std::vector<std::string> recipients;
    std::map<std::string, std::string> macros;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> body;
};

// A header name as the MTA recognises one: printable, no blank, no ':'.
bool is_header_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 127 || c == ':')
            return false;
    }
    return true;
}

std::string without_cr(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

Session parse(const std::string& text)
{
    Session session;
    size_t at = 0;
    auto next_line = [&]() {
        const size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        return without_cr(line);
    };
    while (at < text.size()) {
        const std::string line = next_line();
        if (line == "DATA")
            break;
        const size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "HELO")
            session.helo = rest;
        else if (verb == "MAIL")
            session.senders.push_back(rest);
        else if (verb == "RCPT")
            session.recipients.push_back(rest);
        else if (verb == "MACRO")
            session.macros[rest.substr(0, rest.find(' '))] =
                rest.find(' ') == std::string::npos ? std::string() : rest.substr(rest.find(' ') + 1);
    }
    // Headers up to the empty line or the first line that is none; folded
    // lines join the value with "\n" as the MTA passes them.
    while (at < text.size()) {
        const size_t start = at;
        const std::string line = next_line();
        if (!session.headers.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            session.headers.back().second += "\n" + line;
            continue;
        }
        const size_t colon = line.find(':');
        if (line.empty())
            break;
        if (colon == std::string::npos || !is_header_name(line.substr(0, colon))) {
            at = start;
            break;
        }
        const size_t value = line.find_first_not_of(" \t", colon + 1);
        session.headers.emplace_back(line.substr(0, colon),
                                     value == std::string::npos ? std::string() : line.substr(value));
    }
    std::string chunk;
    for (; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) == 0xff) {
            session.body.push_back(chunk);
            chunk.clear();
        } else {
            chunk += text[at];
        }
    }
    session.body.push_back(chunk);
    return session;
}

// The value as the header reader of the message utilities gives it back
// from the spool: the first line without its leading blanks, every line
// without the CRs that end it, the whole without the blanks that end it.
std::string read_back(const std::string& value)
{
    std::string out;
    size_t start = 0;
    for (bool first = true;; first = false) {
        const size_t end = value.find('\n', start);
        std::string line = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A line loses the CRs that end it; one inside it is no line end.
        if (first)
            line.erase(0, line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
        else
            out += '\n';
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        out += line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // The blanks that end a line stay while the next line continues the
    // value (they may be inside a quoted string); the value's own end is
    // trimmed.
    while (!out.empty() && out.back() != '\0' && strchr(" \r\n", out.back()))
        out.pop_back();
    return out;
}

std::string describe(const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string text;
    for (const auto& [name, value] : headers)
        text += "[" + name + "|" + value + "]";
    return text;
}

// The spooling that the DATA callback does when handlers are registered,
// into a file of /tmp instead of the handlers' spool folder.
void start_spool(milter_conn_t* conn)
{
    conn->spool.emplace(vantor::TempFile::uniqueName, "/tmp/vnt-fuzz-mlfi-");
    if (!conn->spool->isOpen() || !conn->spool->stream())
        abort();
}

void run(const Session& session)
{
    smfi_str ctx;
    ctx.macros = session.macros;
    const smfiDesc& milter = milter_description;
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(0xc0000201);
    if (milter.xxfi_connect(&ctx, const_cast<char*>("client.example"), reinterpret_cast<sockaddr*>(&client)) !=
        SMFIS_CONTINUE)
        fail("connect refused");
    milter.xxfi_helo(&ctx, const_cast<char*>(session.helo.c_str()));
    std::string sender = session.senders.empty() ? std::string("<>") : session.senders.back();
    // Postfix sends its own reading of the sender unless told not to; a
    // sender that its SMTP server would refuse never reaches the callback.
    ctx.macros.try_emplace("{mail_addr}", sender);
    char* from_argv[] = {sender.data(), nullptr};
    if (milter.xxfi_envfrom(&ctx, from_argv) != SMFIS_CONTINUE)
        fail("MAIL refused");
    auto* conn = static_cast<milter_conn_t*>(ctx.priv);
    // The recipients go straight into the list: the RCPT callback asks the
    // host's Postfix for its settings.
    for (const std::string& recipient : session.recipients) {
        if (addrlist_append(&conn->addresses, strdup(recipient.c_str())) < 0)
            abort();
        ++conn->recipient_count;
    }
    if (build_handler_argv(conn) != 0 ||
        build_handler_env(conn, ctx.macros.count("i") ? ctx.macros["i"].c_str() : nullptr) != 0)
        fail("handler vector or environment not built");
    const int argc = [&] {
        int n = 0;
        while (conn->handler_argv[MH_ARGV_SENDER + n])
            ++n;
        return n;
    }();
    if (argc != 1 + static_cast<int>(session.recipients.size()))
        fail("handler vector length");
    start_spool(conn);
    const std::string spool_path = conn->spool->name();

    int expected_status = SMFIS_CONTINUE;
    for (const auto& [name, value] : session.headers) {
        const sfsistat status =
            milter.xxfi_header(&ctx, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
        if (status != SMFIS_CONTINUE) {
            expected_status = status;
            break;
        }
    }
    if (expected_status != SMFIS_CONTINUE) {
        milter.xxfi_close(&ctx);
        if (access(spool_path.c_str(), F_OK) == 0)
            fail("an ended message left its spool file");
        return;
    }
    if (milter.xxfi_eoh(&ctx) != SMFIS_CONTINUE)
        fail("end of headers refused");
    std::string body;
    for (const std::string& chunk : session.body) {
        if (milter.xxfi_body(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(chunk.data())), chunk.size()) !=
            SMFIS_CONTINUE)
            fail("body chunk refused");
        body += chunk;
    }
    const sfsistat end = milter.xxfi_eom(&ctx);
    if (access(spool_path.c_str(), F_OK) == 0)
        fail("the spool file outlived its message");

    // Received headers, deleted last first by their occurrence numbers.
    std::vector<std::pair<std::string, int>> deletions;
    for (size_t i = session.headers.size(); i-- > 0;) {
        int index = 0;
        for (size_t j = 0; j <= i; ++j)
            index += strcasecmp(session.headers[j].first.c_str(), session.headers[i].first.c_str()) == 0;
        deletions.emplace_back(session.headers[i].first, index);
    }
    if (end != SMFIS_CONTINUE)
        fail("the unchanged message was not passed on", describe(session.headers) + " status " + std::to_string(end));
    if (ctx.changed != deletions)
        fail("headers deleted by the wrong numbers");
    bool same = ctx.added.size() == session.headers.size();
    for (size_t i = 0; same && i < ctx.added.size(); ++i)
        same = ctx.added[i].first == session.headers[i].first &&
               ctx.added[i].second == read_back(session.headers[i].second);
    if (!same)
        fail("the headers came back otherwise", describe(session.headers) + "\n -> " + describe(ctx.added));
    // A message without a body gets none back: one empty replacement.
    if (!ctx.body_replaced)
        fail("the body was not replaced");
    if (ctx.body != body)
        fail("the body came back otherwise", body + "\n -> " + ctx.body);
    milter.xxfi_close(&ctx);
    if (ctx.priv)
        fail("close kept the connection");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietLogHooks();
    fuzz::shownInput() = fuzz::asText(data, size);
    if (fuzz::shownInput().find('\0') != std::string::npos &&
        fuzz::shownInput().find('\0') < fuzz::shownInput().find("\nDATA"))
        return 0; // the MTA passes its session texts as C strings
    Session session = parse(fuzz::shownInput());
    // Header names and values are C strings too.
    for (const auto& [name, value] : session.headers) {
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return 0;
    }
    run(session);
    return 0;
}
