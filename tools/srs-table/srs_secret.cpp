// SRS secret file. A new secret is written whole to a private temporary file
// beside the target and only then linked to the secret's name, so no reader
// ever sees a partial or world-readable secret, and of two instances that
// start at once the second cannot replace the first one's secret: its link
// fails and it reads the winner's file instead.
#include "srs_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "process/fd_holder.h"
#include "runtime/base64.h"
#include "runtime/log.h"
#include "runtime/secret.h"
#include "runtime/stream_io.h"
#include "runtime/temp_file.h"
#include "runtime/text_trim.h"
#include "runtime/user.h"
#include "srs_table_messages.h"

using vantor::process::FdHolder;
namespace msg = vantor::srs_table::msg;
namespace srs = vantor::srs_table;

namespace {

enum class Outcome { done, missing, lost_race, failed };

// The file is opened without following a link and checked on the open
// descriptor, so what is read is the regular file that was checked; a fifo
// or a device put in its place cannot block the start either.
Outcome load_secret(char* out, size_t size, const char* path)
{
    FdHolder fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno == ENOENT)
            return Outcome::missing;
        if (errno == ELOOP) {
            log_hooks.log(LOG_ERR, msg::notRegular, path);
            return Outcome::failed;
        }
        log_hooks.log(LOG_ERR, msg::accessFailed, path, strerror(errno));
        return Outcome::failed;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        log_hooks.log(LOG_ERR, msg::accessFailed, path, strerror(errno));
        return Outcome::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        log_hooks.log(LOG_ERR, msg::notRegular, path);
        return Outcome::failed;
    }

    // Enough for any first line that could fit; a longer one is refused.
    char line[256];
    const vantor::WipeOnExit wipe_line(line, sizeof line);
    const ssize_t got = read_all(fd.get(), line, sizeof line - 1);
    if (got < 0) {
        log_hooks.log(LOG_ERR, msg::readFailed, path);
        return Outcome::failed;
    }
    const size_t used = static_cast<size_t>(got);
    const char* newline = static_cast<const char*>(memchr(line, '\n', used));
    const size_t length = newline != nullptr ? static_cast<size_t>(newline - line) : used;
    // A NUL inside the line would cut the key short without a word.
    const bool unreadable = (newline == nullptr && used == sizeof line - 1) || memchr(line, '\0', length) != nullptr;
    line[length] = '\0';
    const char* text = trim_space(line);
    if (unreadable || strlen(text) >= size) {
        log_hooks.log(LOG_ERR, msg::readFailed, path);
        return Outcome::failed;
    }
    memcpy(out, text, strlen(text) + 1);
    return Outcome::done;
}

Outcome create_secret(char* out, size_t size, const char* path, const char* owner)
{
    unsigned char random[srs::secretRandomBytes];
    const vantor::WipeOnExit wipe_random(random, sizeof random);
    {
        FdHolder source(open(srs::randomSource, O_RDONLY | O_CLOEXEC));
        if (!source.isOpen()) {
            log_hooks.log(LOG_ERR, msg::randomOpen, strerror(errno));
            return Outcome::failed;
        }
        const ssize_t got = read_all(source.get(), random, sizeof random);
        if (got != static_cast<ssize_t>(sizeof random)) {
            log_hooks.log(LOG_ERR, msg::generateFailed, got >= 0 ? "short read" : strerror(errno));
            return Outcome::failed;
        }
    }
    char secret[(srs::secretRandomBytes + 2) / 3 * 4 + 2];
    const vantor::WipeOnExit wipe_text(secret, sizeof secret);
    const size_t length = base64_encode(random, sizeof random, secret);
    vantor::wipe_secret(random, sizeof random);
    if (length < static_cast<size_t>(srs::secretRandomBytes) || length >= size) {
        log_hooks.log(LOG_ERR, msg::generateFailed, "encoding failed");
        return Outcome::failed;
    }

    auto save_failed = [&]() {
        log_hooks.log(LOG_ERR, msg::saveFailed, path);
        return Outcome::failed;
    };
    uid_t uid = 0;
    gid_t gid = 0;
    if (get_user_info(owner, &uid, &gid, nullptr) != 0)
        return save_failed();
    // After a failure the temporary file is garbage, after the link its
    // second name is: it goes either way.
    vantor::TempFile temp(vantor::TempFile::uniqueName, std::string(path) + ".");
    if (!temp.isOpen())
        return save_failed();
    // Owner and mode are set on the descriptor before the secret is in the
    // file; mkstemp made it 0600, so no one else could open it meanwhile.
    secret[length] = '\n';
    const bool written = temp.setOwner(uid, gid) == 0 && temp.setMode(0640) == 0 &&
                         write_all(temp.fd(), secret, length + 1) >= 0 && temp.sync() == 0;
    secret[length] = '\0';
    if (!written || temp.close() != 0)
        return save_failed();
    if (temp.link(path) != 0) {
        if (errno == EEXIST)
            return Outcome::lost_race;
        return save_failed();
    }
    // The new name must outlive a crash as the content does.
    const char* slash = strrchr(path, '/');
    const std::string dir = slash == nullptr ? std::string(".")
                            : slash == path  ? std::string("/")
                                             : std::string(path, static_cast<size_t>(slash - path));
    FdHolder dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.isOpen())
        fsync(dir_fd.get());
    memcpy(out, secret, length + 1);
    return Outcome::done;
}

} // namespace

int srs_secret_obtain(char* out, size_t size, const char* path, const char* owner)
{
    // Two rounds: a lost race is followed by reading the winner's file.
    for (int round = 0; round < 2; ++round) {
        Outcome outcome = load_secret(out, size, path);
        if (outcome == Outcome::missing)
            outcome = create_secret(out, size, path, owner);
        if (outcome == Outcome::lost_race)
            continue;
        if (outcome != Outcome::done)
            return -1;
        if (strlen(out) < static_cast<size_t>(srs::secretMinLength)) {
            vantor::wipe_secret(out, size);
            log_hooks.log(LOG_ERR, msg::tooShort, path, srs::secretMinLength);
            return -1;
        }
        return 0;
    }
    log_hooks.log(LOG_ERR, msg::saveFailed, path);
    return -1;
}

srs_codec_t* srs_table_setup(const char* path, const char* owner)
{
    srs_codec_t* codec = srs_codec_new();
    char secret[srs::secretBufferSize];
    const bool keyed = codec != nullptr && srs_secret_obtain(secret, sizeof secret, path, owner) == 0 &&
                       srs_codec_add_secret(codec, secret) == SRS_SUCCESS;
    vantor::wipe_secret(secret, sizeof secret);
    if (!keyed) {
        srs_codec_free(codec);
        log_hooks.log(LOG_ERR, "%s", msg::noPassword);
        return nullptr;
    }
    srs_codec_set_separator(codec, '=');
    srs_codec_set_hash_length(codec, 4);
    srs_codec_set_hash_min(codec, 4);
    return codec;
}

void srs_table_free(srs_codec_t* codec)
{
    srs_codec_free(codec);
}
