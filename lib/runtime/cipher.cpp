// Registry of named symmetric ciphers over OpenSSL EVP and the stored form of
// encrypted values. Keys and plain texts are wiped from memory when they are
// no longer needed; contexts are made on first use and reused per cipher.
#include "runtime/cipher.h"

#include "runtime/base64.h"
#include "runtime/cipher_messages.h"
#include "runtime/log.h"
#include "runtime/secret.h"
#include "runtime/stream_io.h"
#include "runtime/unique_fd.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msg = vantor::cipher_msg;

namespace {

// Set unless the spec's options ask for PKCS. Such a cipher gives every stored value its own IV.
constexpr int kFlagRandomIv = 1;
// Also set unless PKCS is asked for. The plain text is padded with zeros to whole blocks, and
// EVP's own padding is turned off.
constexpr int kFlagZeroPad = 4;
constexpr size_t kKeyMax = 64;
constexpr size_t kIvMax = 16;
// A spec, with its NUL, must fit in cipher_entry::spec, so at most 31 characters can be
// registered.
constexpr size_t kSpecSize = 32;
constexpr size_t kPasswordKeyLength = 32;

// The per-cipher state. Both contexts are null until their first run_cipher, and each ready flag
// says whether its context has already been given the cipher and key.
struct cipher_state {
    EVP_CIPHER_CTX* encrypt_ctx;
    EVP_CIPHER_CTX* decrypt_ctx;
    bool encrypt_ready;
    bool decrypt_ready;
    const EVP_CIPHER* cipher;
    unsigned char key[kKeyMax];
    // The IV of the last encryption (ciphers with a per-value IV), or the
    // fixed all-zero IV of the others.
    unsigned char iv[kIvMax];
    int flags;
};

// A node of the singly linked registry. The spec is the full registered text, options included,
// and references counts the cipher_init calls not yet matched by cipher_unref.
struct cipher_entry {
    char spec[kSpecSize];
    cipher_state state;
    int references;
    cipher_entry* next;
};

cipher_entry* registry = nullptr;
bool openssl_ready = false;

// The length check rejects specs too long to ever be stored. The NUL test after strncmp keeps a
// spec from matching a longer registered one that merely starts with it.
cipher_entry* find_entry(const char* spec, size_t length)
{
    if (length >= kSpecSize)
        return nullptr;
    for (cipher_entry* entry = registry; entry != nullptr; entry = entry->next)
        if (strncmp(entry->spec, spec, length) == 0 && entry->spec[length] == '\0')
            return entry;
    return nullptr;
}

// 0, or -1 when a context could not be reset; the state is wiped either way.
int destroy_state(cipher_state& state)
{
    int result = 0;
    // Every context that was made is reset and freed. A failed reset only changes the result; it
    // does not stop the free or the wipe.
    for (EVP_CIPHER_CTX* ctx : {state.encrypt_ctx, state.decrypt_ctx}) {
        if (ctx != nullptr) {
            if (EVP_CIPHER_CTX_reset(ctx) != 1)
                result = -1;
            EVP_CIPHER_CTX_free(ctx);
        }
    }
    vantor::wipe_secret(&state, sizeof state);
    return result;
}

using vantor::SecretBuffer;

// EVP takes lengths as int, so any length above INT_MAX - 1 is refused with EINVAL after a warning
// naming which buffer it was.
bool fits_cipher(const char* what, size_t length)
{
    if (length <= static_cast<size_t>(INT_MAX) - 1)
        return true;
    log_hooks.log(LOG_WARNING, msg::tooMuchData, what, length);
    errno = EINVAL;
    return false;
}

// One whole operation with the entry's context for the direction; the
// context is initialised with the key on first use and only given the new IV
// afterwards. Output length in *out_length.
bool run_cipher(cipher_state& state, bool encrypt, const unsigned char* iv, const unsigned char* in, int in_length,
                unsigned char* out, int* out_length)
{
    EVP_CIPHER_CTX*& ctx = encrypt ? state.encrypt_ctx : state.decrypt_ctx;
    bool& ready = encrypt ? state.encrypt_ready : state.decrypt_ready;
    // The context is made on the first operation in this direction and is kept afterwards.
    if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr)
        return false;
    const int enc = encrypt ? 1 : 0;
    if (!ready) {
        // The cipher and key are loaded only on the first use. Later calls pass null for both,
        // which keeps them and sets just the new IV.
        if (EVP_CipherInit_ex(ctx, state.cipher, nullptr, state.key, iv, enc) != 1)
            return false;
        ready = true;
    } else if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) != 1) {
        return false;
    }
    // Padding is set on every call, since the flags decide it. With zero padding the input is
    // already a whole number of blocks.
    EVP_CIPHER_CTX_set_padding(ctx, (state.flags & kFlagZeroPad) ? 0 : 1);
    int used = 0;
    int last = 0;
    // The caller's out must hold in_length plus one block, since EVP_CipherFinal_ex may add up to
    // a block after the update's output.
    if (EVP_CipherUpdate(ctx, out, &used, in, in_length) != 1 || EVP_CipherFinal_ex(ctx, out + used, &last) != 1)
        return false;
    *out_length = used + last;
    return true;
}

// The IV of a stored value: its text decoded, at least the cipher's length.
bool decode_iv(const char* text, size_t length, unsigned char* iv, size_t iv_length)
{
    // With kIvMax at 16 this buffer is 35 bytes, so the text may be at most 35 / 3 * 4 = 44
    // characters, which decode to at most 33 bytes.
    unsigned char decoded[kIvMax * 2 + 3];
    if (length > (sizeof decoded / 3) * 4) {
        errno = EINVAL;
        return false;
    }
    const size_t got = base64_decode_n(text, length, decoded);
    // Decoding fewer bytes than the cipher's IV is EINVAL. Extra decoded bytes are ignored.
    if (got < iv_length) {
        errno = EINVAL;
        return false;
    }
    memcpy(iv, decoded, iv_length);
    return true;
}

char* encrypt_with(cipher_entry& entry, const char* plain, const char* iv_text, size_t iv_text_length)
{
    cipher_state& state = entry.state;
    const size_t plain_length = strlen(plain);
    if (!fits_cipher("plain", plain_length))
        return nullptr;
    const size_t iv_length = static_cast<size_t>(EVP_CIPHER_iv_length(state.cipher));
    unsigned char iv[kIvMax] = {};
    // A supplied IV text is decoded and used; otherwise a random IV is drawn. Either way it is
    // saved in state.iv as the last IV.
    if (state.flags & kFlagRandomIv) {
        if (iv_text_length > 0) {
            if (!decode_iv(iv_text, iv_text_length, iv, iv_length))
                return nullptr;
        } else if (iv_length > 0 && RAND_bytes(iv, static_cast<int>(iv_length)) != 1) {
            return nullptr;
        }
        memcpy(state.iv, iv, iv_length);
    } else {
        // Ciphers without a per-value IV always use the IV kept in the state.
        memcpy(iv, state.iv, iv_length);
    }

    size_t input_length = plain_length;
    if (state.flags & kFlagZeroPad) {
        const size_t block = static_cast<size_t>(EVP_CIPHER_block_size(state.cipher));
        // The text is rounded up to whole blocks, and an empty text still takes one block: with a
        // block of 16, a 20-byte text becomes 32 bytes and a 0-byte text becomes 16.
        input_length = plain_length == 0 ? block : (plain_length + block - 1) / block * block;
        if (!fits_cipher("plain", input_length))
            return nullptr;
    }
    // The input buffer is longer than the text when padded; run_cipher reads all input_length
    // bytes.
    SecretBuffer input(input_length);
    SecretBuffer output(input_length + EVP_MAX_BLOCK_LENGTH);
    if (!input || !output)
        return nullptr;
    // Only the text is copied in. Any padding bytes are whatever SecretBuffer holds, not written
    // here.
    memcpy(input.get(), plain, plain_length);
    int output_length = 0;
    if (!run_cipher(state, true, iv, input.get(), static_cast<int>(input_length), output.get(), &output_length))
        return nullptr;

    char* cipher_text = base64_encode_alloc(output.get(), static_cast<size_t>(output_length));
    char* iv_encoded = nullptr;
    if (state.flags & kFlagRandomIv) {
        // A supplied IV text is stored exactly as given rather than encoded again from the decoded
        // bytes.
        iv_encoded = iv_text_length > 0 ? strndup(iv_text, iv_text_length) : base64_encode_alloc(iv, iv_length);
    }
    char* stored = nullptr;
    if (cipher_text != nullptr && ((state.flags & kFlagRandomIv) == 0 || iv_encoded != nullptr)) {
        // The stored form is "$spec$iv$ciphertext" for a per-value IV and "$spec$ciphertext"
        // otherwise, which is what cipher_decrypt splits apart.
        int made = (state.flags & kFlagRandomIv) ? asprintf(&stored, "$%s$%s$%s", entry.spec, iv_encoded, cipher_text)
                                                 : asprintf(&stored, "$%s$%s", entry.spec, cipher_text);
        if (made < 0)
            stored = nullptr;
    }
    // Both are freed whether or not asprintf succeeded; a failure anywhere here returns null.
    free(cipher_text);
    free(iv_encoded);
    return stored;
}

} // namespace

int cipher_init(const char* spec, const char* key_file)
{
    if (spec == nullptr || key_file == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const size_t spec_length = strlen(spec);
    // Initialising an already registered spec only adds a reference. The key file is not read
    // again and is not compared.
    if (cipher_entry* entry = find_entry(spec, spec_length)) {
        ++entry->references;
        return 1;
    }
    auto fail = [&]() {
        log_hooks.log(LOG_ERR, msg::initFailed, spec, key_file);
        return 0;
    };
    if (spec_length >= kSpecSize) {
        log_hooks.log(LOG_ERR, msg::unknownCipher, spec);
        return fail();
    }
    if (!openssl_ready) {
        // OpenSSL is set up and cleanup_all is registered with atexit just once, on the first
        // registration that gets this far.
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
        atexit(cipher_cleanup_all);
        openssl_ready = true;
    }
    char name[kSpecSize];
    snprintf(name, sizeof name, "%s", spec);
    // Options follow the first ':'. Only the part before it is looked up in EVP, while the whole
    // spec stays the registry key.
    const char* options = strchr(name, ':');
    int flags = kFlagRandomIv | kFlagZeroPad;
    if (options != nullptr) {
        name[options - name] = '\0';
        // Any options that contain "PKCS" drop zero padding but keep the per-value IV.
        if (strstr(options + 1, "PKCS") != nullptr)
            flags = kFlagRandomIv;
    }
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
    if (cipher == nullptr) {
        log_hooks.log(LOG_ERR, msg::unknownCipher, spec);
        return fail();
    }
    const size_t key_length = static_cast<size_t>(EVP_CIPHER_key_length(cipher));
    if (key_length > kKeyMax) {
        log_hooks.log(LOG_CRIT, msg::keyTooLong, key_file);
        return fail();
    }

    unsigned char key[kKeyMax] = {};
    // The local copy of the key is wiped on every return path.
    const vantor::WipeOnExit wipe_key(key, sizeof key);
    const vantor::UniqueFd fd(open(key_file, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        log_hooks.log(LOG_ERR, msg::keyOpen, key_file, strerror(error), error);
        return fail();
    }
    // Only the cipher's key length is read; any further bytes in the file are ignored.
    const ssize_t got = read_all(fd.get(), key, key_length);
    // A short key file has no error of its own.
    if (got >= 0 && static_cast<size_t>(got) < key_length)
        errno = ENODATA;
    const int read_error = errno;
    if (got < 0 || static_cast<size_t>(got) < key_length) {
        log_hooks.log(LOG_ERR, msg::keyShort, key_file, strerror(read_error), read_error);
        errno = read_error;
        return fail();
    }

    auto* entry = static_cast<cipher_entry*>(calloc(1, sizeof(cipher_entry)));
    if (entry == nullptr)
        return fail();
    // The spec fits, since lengths of kSpecSize or more were refused above, and the NUL is copied
    // too.
    memcpy(entry->spec, spec, spec_length + 1);
    entry->state.cipher = cipher;
    entry->state.flags = flags;
    memcpy(entry->state.key, key, key_length);
    entry->references = 1;
    entry->next = registry;
    registry = entry;

    // The entry is already linked in, so an IV too long for the state is undone through
    // cipher_unref before failing.
    if (static_cast<size_t>(EVP_CIPHER_iv_length(cipher)) > kIvMax) {
        log_hooks.log(LOG_ERR, msg::createFailed, spec);
        if (cipher_unref(spec) != 0)
            log_hooks.log(LOG_INFO, "%s", msg::cleanupFailed);
        errno = EINVAL;
        return fail();
    }
    return 1;
}

// Returns 1 while other references remain, -1 for a null or unknown spec, and otherwise
// destroy_state's 0 or -1 once the entry is unlinked and freed.
int cipher_unref(const char* spec)
{
    if (spec == nullptr)
        return -1;
    cipher_entry** link = &registry;
    // Walks a pointer to the link itself, so the head and inner nodes are unlinked the same way.
    while (*link != nullptr && strcmp((*link)->spec, spec) != 0)
        link = &(*link)->next;
    cipher_entry* entry = *link;
    if (entry == nullptr)
        return -1;
    if (entry->references > 1) {
        --entry->references;
        return 1;
    }
    *link = entry->next;
    const int result = destroy_state(entry->state);
    vantor::wipe_secret(entry, sizeof *entry);
    free(entry);
    return result;
}

void cipher_release(const char* spec)
{
    if (cipher_unref(spec) < 0)
        log_hooks.log(LOG_INFO, msg::releaseUnknown, spec != nullptr ? spec : "(null)");
}

// Frees every entry whatever its reference count; it is registered to run at exit.
void cipher_cleanup_all()
{
    while (cipher_entry* entry = registry) {
        registry = entry->next;
        destroy_state(entry->state);
        vantor::wipe_secret(entry, sizeof *entry);
        free(entry);
    }
}

char* cipher_encrypt(const char* spec, const char* plain)
{
    if (spec == nullptr || plain == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char form[kSpecSize + 1];
    // The form buffer holds '$', 31 characters and the NUL, so a longer spec is cut to 31
    // characters. The result is then looked up like a stored value with no IV part.
    snprintf(form, sizeof form, "$%.31s", spec);
    return cipher_encrypt_stored(plain, form);
}

char* cipher_encrypt_stored(const char* plain, const char* form)
{
    if (plain == nullptr || form == nullptr || form[0] != '$') {
        errno = EINVAL;
        return nullptr;
    }
    const char* spec = form + 1;
    // For "$S$AB$CD", spec_end is at index 2 and last at index 5, so the IV text is "AB" with a
    // length of 2. With a single '$' after the spec, last equals spec_end and a fresh IV is drawn.
    const char* spec_end = strchr(spec, '$');
    const char* iv_text = nullptr;
    size_t iv_text_length = 0;
    if (spec_end == nullptr) {
        spec_end = spec + strlen(spec);
    } else {
        // Everything after the last '$' is ignored here; only the spec and the IV text are used.
        const char* last = strrchr(form, '$');
        iv_text = spec_end + 1;
        iv_text_length = last > spec_end ? static_cast<size_t>(last - iv_text) : 0;
    }
    cipher_entry* entry = find_entry(spec, static_cast<size_t>(spec_end - spec));
    if (entry == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return encrypt_with(*entry, plain, iv_text, iv_text_length);
}

char* cipher_decrypt(const char* stored)
{
    if (stored == nullptr || stored[0] != '$') {
        errno = EINVAL;
        return nullptr;
    }
    const char* spec = stored + 1;
    const char* spec_end = strchr(spec, '$');
    if (spec_end == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The ciphertext is always what follows the last '$'. For "$S$ct" that '$' is spec_end itself,
    // so there is no IV part.
    const char* last = strrchr(stored, '$');
    cipher_entry* entry = find_entry(spec, static_cast<size_t>(spec_end - spec));
    if (entry == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    cipher_state& state = entry->state;
    const size_t iv_length = static_cast<size_t>(EVP_CIPHER_iv_length(state.cipher));
    unsigned char iv[kIvMax] = {};
    if (state.flags & kFlagRandomIv) {
        // Every value of such a cipher carries its own IV: a value without
        // one is malformed, and the IV of whatever ran before must not be
        // taken in its place.
        const size_t iv_text_length = last > spec_end ? static_cast<size_t>(last - spec_end - 1) : 0;
        if (iv_text_length == 0) {
            errno = EINVAL;
            return nullptr;
        }
        if (!decode_iv(spec_end + 1, iv_text_length, iv, iv_length))
            return nullptr;
    } else {
        memcpy(iv, state.iv, iv_length);
    }

    size_t encrypted_length = 0;
    unsigned char* encrypted = base64_decode_alloc(last + 1, &encrypted_length);
    if (encrypted == nullptr)
        return nullptr;
    if (!fits_cipher("encrypted", encrypted_length)) {
        free(encrypted);
        return nullptr;
    }
    // One block more than the input for the final step, and one byte more besides.
    SecretBuffer output(encrypted_length + EVP_MAX_BLOCK_LENGTH + 1);
    int output_length = 0;
    const bool done = output && run_cipher(state, false, iv, encrypted, static_cast<int>(encrypted_length),
                                           output.get(), &output_length);
    free(encrypted);
    if (!done) {
        // A failure that left errno at 0 is still reported as EINVAL.
        if (errno == 0)
            errno = EINVAL;
        return nullptr;
    }
    // The zeros of zero padding stay in the text; the copy keeps them.
    auto* plain = static_cast<char*>(malloc(static_cast<size_t>(output_length) + 1));
    if (plain == nullptr)
        return nullptr;
    memcpy(plain, output.get(), static_cast<size_t>(output_length));
    plain[output_length] = '\0';
    return plain;
}

int password_cipher_init(const char* key_file)
{
    return cipher_init(PASSWORD_CIPHER_SPEC, key_file);
}

void password_cipher_release()
{
    cipher_release(PASSWORD_CIPHER_SPEC);
}

char* password_encrypt(const char* plain)
{
    return cipher_encrypt(PASSWORD_CIPHER_SPEC, plain);
}

char* password_decrypt(const char* stored)
{
    if (!is_password_encrypted(stored)) {
        errno = EINVAL;
        return nullptr;
    }
    return cipher_decrypt(stored);
}

bool is_password_encrypted(const char* text)
{
    return text != nullptr && strncmp(text, PASSWORD_STORED_PREFIX, sizeof PASSWORD_STORED_PREFIX - 1) == 0;
}

// Fills the first 32 bytes with random data and returns 32. A null buffer or one under 32 bytes
// gives 0 with EINVAL, and a failed RAND_bytes gives 0.
size_t password_key_generate(unsigned char* buffer, size_t size)
{
    if (buffer == nullptr || size < kPasswordKeyLength) {
        errno = EINVAL;
        return 0;
    }
    if (RAND_bytes(buffer, static_cast<int>(kPasswordKeyLength)) != 1)
        return 0;
    return kPasswordKeyLength;
}
