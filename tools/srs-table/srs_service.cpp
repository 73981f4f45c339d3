// Request loop of srs-table. Requests are framed by newlines, not by reads:
// a client may send several at once or one in pieces, and each line gets
// exactly one reply in order. A line longer than the protocol allows is
// answered with 500 and skipped up to its newline, so one bad request
// cannot shift every later reply onto the wrong request.
#include "srs_service.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/stream_io.h"
#include "runtime/text_trim.h"
#include "srs_table_messages.h"
#include "url_code.h"

namespace msg = vantor::srs_table::msg;
namespace srs = vantor::srs_table;

namespace {

enum class Next { go_on, stop, invalid };

using vantor::HeapText;

class Replier {
public:
    explicit Replier(int fd) : fd_(fd) {}

    // false once out is gone: no later reply could reach anyone.
    bool send(int code, const char* encoded)
    {
        line_.assign(std::to_string(code));
        line_ += ' ';
        line_ += encoded;
        line_ += '\n';
        return write_all(fd_, line_.data(), line_.size()) >= 0;
    }

    bool sendText(int code, const char* text)
    {
        HeapText encoded(url_encode(text, 0));
        if (!encoded) {
            log_hooks.log(LOG_INFO, msg::encodeFailed, strerror(errno));
            return send(500, msg::replySystemError);
        }
        return send(code, encoded.get());
    }

private:
    int fd_;
    std::string line_;
};

Next invalid_request(Replier& replier, int error)
{
    replier.sendText(500, msg::replyInvalid);
    log_hooks.log(LOG_INFO, msg::decodeFailed, strerror(error));
    return Next::invalid;
}

// One request line without its newline; line is NUL-terminated at length.
Next answer(Replier& replier, const srs_codec_t* codec, char* line, size_t length)
{
    // A NUL byte in the line would hide the rest of it from the parser.
    if (memchr(line, '\0', length) != nullptr)
        return invalid_request(replier, EINVAL);
    char* text = trim_space(line);
    char* blank = strpbrk(text, " \t");
    if (blank == nullptr)
        return invalid_request(replier, EINVAL);
    size_t key_length = 0;
    HeapText key(url_decode(blank + 1, 0, &key_length));
    if (!key)
        return invalid_request(replier, ENOMEM);
    // An empty key, or one whose %00 would cut it short.
    if (key_length == 0 || strlen(key.get()) != key_length)
        return invalid_request(replier, EINVAL);

    char address[4096];
    const int result = srs_codec_reverse(codec, address, sizeof address, key.get());
    bool sent;
    if (result == SRS_SUCCESS) {
        sent = replier.sendText(200, address);
        log_hooks.log(LOG_INFO, msg::rewritten, key.get(), address);
    } else if (result == SRS_NOTSRS || result == SRS_SWITCHED_OFF) {
        sent = replier.sendText(500, msg::replyNotSrs);
    } else {
        sent = replier.sendText(500, srs_codec_strerror(result));
        log_hooks.log(LOG_INFO, msg::notRewritten, key.get(), srs_codec_strerror(result));
    }
    return sent ? Next::go_on : Next::stop;
}

Next too_long(Replier& replier)
{
    log_hooks.log(LOG_INFO, msg::tooLong, srs::requestMax);
    return replier.sendText(500, msg::replyInvalid) ? Next::go_on : Next::stop;
}

bool wait_readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&entry, 1, -1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

int srs_table_serve(int in, int out, const srs_codec_t* codec)
{
    Replier replier(out);
    std::string pending;
    pending.reserve(srs::requestMax + 1);
    bool skipping = false; // inside an over-long line, up to its newline
    char buffer[8192];
    auto finish = [&](Next next) { return next == Next::invalid ? 1 : 0; };

    for (;;) {
        if (!wait_readable(in))
            break;
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const char* data = buffer;
        size_t left = static_cast<size_t>(n);
        while (const char* newline = static_cast<const char*>(memchr(data, '\n', left))) {
            const size_t part = static_cast<size_t>(newline - data);
            Next next = Next::go_on;
            if (skipping) {
                skipping = false;
            } else if (pending.size() + part > static_cast<size_t>(srs::requestMax)) {
                next = too_long(replier);
            } else {
                pending.append(data, part);
                next = answer(replier, codec, pending.data(), pending.size());
            }
            pending.clear();
            if (next != Next::go_on)
                return finish(next);
            data = newline + 1;
            left -= part + 1;
        }
        if (skipping || left == 0)
            continue;
        if (pending.size() + left > static_cast<size_t>(srs::requestMax)) {
            pending.clear();
            skipping = true;
            if (too_long(replier) != Next::go_on)
                return 0;
        } else {
            pending.append(data, left);
        }
    }
    // A last request that the client ended without its newline.
    if (!pending.empty() && !skipping)
        return finish(answer(replier, codec, pending.data(), pending.size()));
    return 0;
}
