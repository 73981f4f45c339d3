// Sender recovery from SRS addresses. The codec gets a NULL secret, which
// accepts any hash: this host may not hold the secret that made the address,
// and the result only names a sender, it authorises nothing.
#include "mailflow/srs_sender.h"

#include <cerrno>
#include <cstring>

#include "mailflow/message_messages.h"
#include "mailflow/mh_message_messages.h"
#include "mailflow/srs_codec.h"
#include "mailflow/text_copy.h"
#include "runtime/heap_text.h"
#include "runtime/log.h"
#include "runtime/text_trim.h"

namespace msg = vantor::mailflow::mh_message_msg;

namespace {

struct codec_deleter {
    void operator()(srs_codec_t* codec) const { srs_codec_free(codec); }
};

} // namespace

char* cut_between(char* text, char open, char close)
{
    char* start = std::strchr(text, open);
    start = start ? start + 1 : text;
    if (char* end = std::strchr(start, close))
        *end = '\0';
    return start;
}

char* address_from_text(const char* text)
{
    vantor::HeapText copy{strdup(text)};
    if (!copy) {
        log_hooks.log(LOG_ERR, vantor::mailflow::msg::systemError, std::strerror(errno));
        return nullptr;
    }
    char* address = trim_line(cut_between(cut_between(copy.get(), '<', '>'), '"', '"'));
    // The address starts inside the copy: move it to the front so that the
    // caller frees what it gets.
    std::memmove(copy.get(), address, std::strlen(address) + 1);
    return copy.release();
}

char* srs_original_sender(const char* text, char* buffer, size_t size)
{
    std::unique_ptr<srs_codec_t, codec_deleter> codec{srs_codec_new()};
    if (!codec) {
        log_hooks.log(LOG_ERR, msg::srsFailed, std::strerror(errno));
        return nullptr;
    }
    vantor::HeapText address{address_from_text(text)};
    if (!address)
        return nullptr;
    if (srs_codec_add_secret(codec.get(), nullptr) != 0) {
        log_hooks.log(LOG_ERR, msg::srsFailed, std::strerror(ENOMEM));
        return nullptr;
    }
    const int code = srs_codec_reverse(codec.get(), buffer, size, address.get());
    if (code == SRS_NOTSRS) {
        bounded_copy(buffer, address.get(), size);
    } else if (code != SRS_SUCCESS) {
        log_hooks.log(LOG_ERR, "%s", srs_codec_strerror(code));
        // The codec leaves a half-decoded text behind; no sender is better
        // than a wrong one.
        if (size > 0)
            buffer[0] = '\0';
    }
    return buffer;
}
