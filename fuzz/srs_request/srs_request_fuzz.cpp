// The srs-table request loop on the requests of the input, fed once in one
// read and once in the pieces the input marks (a 0xFF byte ends a read and
// is no part of the request text). Each read is one packet of a
// SOCK_SEQPACKET pair, so the loop gets exactly those pieces; the answers go
// to a memory file. The answers must be the same however the bytes came.
// A 0xFE byte stands for a good SRS address of the test secret, 0xFD for an
// SRS1 one, so the replies with a reversed address are reached as well.
#include "fuzz_input.h"
#include "mailflow/srs_codec.h"
#include "runtime/log.h"
#include "srs_secret.h"
#include "srs_service.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz::fail;

// The table's own set-up on a secret file of the test's, made once.
srs_codec_t* table_codec()
{
    static srs_codec_t* codec = [] {
        char path[] = "/tmp/vnt-fuzz-srs-XXXXXX";
        const int fd = mkstemp(path);
        const char secret[] = "fuzz-table-secret-0123456789\n";
        if (fd < 0 || write(fd, secret, sizeof secret - 1) != static_cast<ssize_t>(sizeof secret - 1))
            abort();
        close(fd);
        srs_codec_t* made = srs_table_setup(path, "root");
        unlink(path);
        if (!made)
            abort();
        return made;
    }();
    return codec;
}

std::string forwarded(const char* sender, const char* alias)
{
    char* address = nullptr;
    if (srs_codec_forward_alloc(table_codec(), &address, sender, alias) != SRS_SUCCESS)
        abort();
    std::string text = address;
    free(address);
    return text;
}

struct Served {
    int status;
    std::string replies;
};

// The loop on reads of exactly these pieces.
Served serve(const std::vector<std::string>& reads)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    int room = 4 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    for (const std::string& piece : reads) {
        if (send(pair[0], piece.data(), piece.size(), MSG_DONTWAIT) != static_cast<ssize_t>(piece.size()))
            fail("the pieces do not fit the socket", std::to_string(reads.size()));
    }
    close(pair[0]);
    const int out = memfd_create("srs_request", MFD_CLOEXEC);
    if (out < 0)
        abort();
    Served served;
    served.status = srs_table_serve(pair[1], out, table_codec());
    close(pair[1]);
    const off_t size = lseek(out, 0, SEEK_END);
    served.replies.resize(static_cast<size_t>(size));
    if (pread(out, served.replies.data(), served.replies.size(), 0) != size)
        abort();
    close(out);
    return served;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietLogHooks();
    static const std::string good = forwarded("anna@example.org", "forwarder.example");
    static const std::string good1 = forwarded(good.c_str(), "second.example");

    // An empty read would read as the end of the requests: pieces are kept
    // only with bytes in them.
    std::vector<std::string> pieces(1);
    std::string whole;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (c == 0xff) {
            if (!pieces.back().empty())
                pieces.emplace_back();
            continue;
        }
        const std::string add = c == 0xfe ? good : c == 0xfd ? good1 : std::string(1, static_cast<char>(c));
        pieces.back() += add;
        whole += add;
    }
    if (pieces.back().empty())
        pieces.pop_back();
    // One read holds at most the loop's buffer; a longer whole would be cut
    // by the packet socket, not by the loop.
    if (whole.size() > 8192 || pieces.size() > 512)
        return 0;
    fuzz::shownInput() = whole;

    const Served at_once = serve(whole.empty() ? std::vector<std::string>{} : std::vector<std::string>{whole});
    const Served in_pieces = serve(pieces);
    if (at_once.status != in_pieces.status || at_once.replies != in_pieces.replies)
        fail("the answers depend on how the requests were read",
             at_once.replies + "\n-- in pieces --\n" + in_pieces.replies);

    // One reply per request line, each a status and an encoded text, until
    // a request without a key ends the loop.
    size_t requests = 0;
    for (size_t start = 0; start < whole.size(); ++requests) {
        const size_t end = whole.find('\n', start);
        start = end == std::string::npos ? whole.size() : end + 1;
    }
    size_t replies = 0;
    for (size_t start = 0; start < at_once.replies.size(); ++replies) {
        const size_t end = at_once.replies.find('\n', start);
        if (end == std::string::npos)
            fail("a reply without its newline", at_once.replies);
        const std::string reply = at_once.replies.substr(start, end - start);
        if ((reply.rfind("200 ", 0) != 0 && reply.rfind("500 ", 0) != 0) ||
            reply.find_first_not_of("0123456789ABCDEFabcdefghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ-_.%", 4) !=
                std::string::npos)
            fail("a malformed reply", reply);
        start = end + 1;
    }
    if (at_once.status == 0 ? replies != requests : replies > requests)
        fail("not one reply per request", std::to_string(requests) + " requests, replies:\n" + at_once.replies);
    return 0;
}
