// Password cipher: vectors made with the openssl command line, fresh IVs per
// value, the registry's reference counting and its messages, key files that
// are short or missing, zero padding, and values that lack their IV.
#include "runtime/cipher.h"

#include "runtime/base64.h"
#include "runtime/cipher_messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/forked_run.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/run.h"

using testsupport::formatText;
using testsupport::LoggedMessage;

namespace {

// Key bytes 0x00 to 0x1f; the vectors below were made with
//   openssl enc -aes-256-cbc -K 000102...1f -iv 000102...0f
constexpr char kIvText[] = "AAECAwQFBgcICQoLDA0ODw==";
// The stored form is "$", the spec, "$", the IV in base64, "$", the ciphertext in base64. "secret
// password" is 15 bytes, so PKCS padding adds one byte to fill a single 16-byte block, which
// base64 writes as the 24 characters of the last field.
constexpr char kSecretPasswordStored[] = "$AES-256-CBC:PKCS$AAECAwQFBgcICQoLDA0ODw==$t4ks0u6mh2PgFrtEFpIbQg==";

// SetUp writes a 32-byte key file into a scratch directory and registers the password cipher with
// it. Every TEST_F below therefore starts with one reference already taken.
class CipherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string key;
        // The bytes 0 to 31 make up the key the vectors were made with, and 32 bytes is the
        // AES-256 key size.
        for (int i = 0; i < 32; ++i)
            key.push_back(static_cast<char>(i));
        testsupport::writeFile(keyFile(), key);
        // A failed ASSERT here stops the test before its body runs, so no body runs without a
        // registered cipher.
        ASSERT_EQ(password_cipher_init(keyFile().c_str()), 1);
    }
    // TearDown runs after each test, even one that an ASSERT ended early, where a release call at
    // the end of the body would be skipped.
    void TearDown() override { cipher_cleanup_all(); }

    std::string keyFile() const { return dir_.file("key"); }
    // The cipher calls return malloc'ed text that the caller must free. take copies that text and
    // frees it, so the result can go straight into EXPECT_EQ without leaking.
    std::string take(char* text)
    {
        // Constructing std::string from a null pointer is undefined, so a null result becomes
        // "(null)". An unexpected null then fails as a readable mismatch.
        std::string copy = text != nullptr ? text : "(null)";
        // free on a null pointer does nothing, so the null case needs no branch of its own.
        free(text);
        return copy;
    }

    testsupport::ScratchDir dir_;
};

TEST_F(CipherTest, KnownVectorBothWays)
{
    EXPECT_EQ(take(password_decrypt(kSecretPasswordStored)), "secret password");
    // The form supplies the spec and the IV, and its last field is a placeholder. The expected
    // result ends in the real ciphertext, which shows the form's ciphertext field is replaced and
    // not copied.
    const std::string form = std::string("$AES-256-CBC:PKCS$") + kIvText + "$ignored";
    // Getting the exact vector back shows the IV came from the form rather than from a fresh draw.
    EXPECT_EQ(take(cipher_encrypt_stored("secret password", form.c_str())), kSecretPasswordStored);
}

TEST_F(CipherTest, EveryValueHasItsOwnIv)
{
    const std::string first = take(password_encrypt("pa$$w0rd"));
    const std::string second = take(password_encrypt("pa$$w0rd"));
    // Equal plaintexts give different stored values only because each encryption draws its own IV.
    EXPECT_NE(first, second);
    // "pa$$w0rd" is 8 bytes, which pads to one 16-byte block of 24 base64 characters. Added to the
    // 18-character "$AES-256-CBC:PKCS$" prefix, the 24-character IV and one "$", that makes 67
    // characters.
    for (const std::string& stored : {first, second}) {
        ASSERT_TRUE(is_password_encrypted(stored.c_str())) << stored;
        EXPECT_EQ(take(password_decrypt(stored.c_str())), "pa$$w0rd");
        // "$" spec "$" 24 characters of IV "$" one block.
        EXPECT_EQ(stored.size(), 18u + 24 + 1 + 24) << stored;
    }
    // The empty text must come back as "", not null: take would turn a null into "(null)" and the
    // check would fail.
    EXPECT_EQ(take(password_decrypt(take(password_encrypt("")).c_str())), "");
}

TEST_F(CipherTest, ValueWithoutIvIsRefusedNotDecryptedWithTheLastIv)
{
    // Leave the IV of a real encryption behind in the cipher's state.
    const std::string stored = take(password_encrypt("secret password"));
    // Base64 has no '$' in its alphabet, so the last '$' is always the separator in front of the
    // ciphertext.
    const std::string ciphertext = stored.substr(stored.rfind('$') + 1);
    // The first form has no IV field at all, and the second has an IV field that is empty.
    for (const std::string& bare : {"$AES-256-CBC:PKCS$" + ciphertext, "$AES-256-CBC:PKCS$$" + ciphertext}) {
        SCOPED_TRACE(bare);
        // errno is cleared first so that the EINVAL check can only be satisfied by this call.
        errno = 0;
        EXPECT_EQ(cipher_decrypt(bare.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    // An IV that decodes to fewer than 16 bytes is no IV either.
    EXPECT_EQ(cipher_decrypt(("$AES-256-CBC:PKCS$AAEC$" + ciphertext).c_str()), nullptr);
}

// A null pointer, an empty string, a value with no '$' fields, another key size and a spec one
// letter short are each refused with EINVAL.
TEST_F(CipherTest, OtherSpecsAndMalformedValuesGiveNull)
{
    // The cast is needed because the braced list must deduce a single element type, and a bare
    // nullptr would not match the string literals.
    for (const char* stored : {static_cast<const char*>(nullptr), "", "plain", "$AES-128-CBC:PKCS$AAAA$AAAA",
                               "$AES-256-CBC:PKC$AAAA$AAAA"}) {
        errno = 0;
        EXPECT_EQ(password_decrypt(stored), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    // A spec with no IV or ciphertext fields is not taken for an encrypted value.
    EXPECT_FALSE(is_password_encrypted("$AES-256-CBC:PKCS"));
    EXPECT_FALSE(is_password_encrypted(nullptr));
    // A ciphertext that is not whole blocks, or whose padding is wrong
    // (the last IV byte flips the padding byte of the only block).
    EXPECT_EQ(password_decrypt("$AES-256-CBC:PKCS$AAECAwQFBgcICQoLDA0ODw==$t4ks0u6m"), nullptr);
    // The ciphertext is the same as in the vector. CBC XORs the IV into the first decrypted block,
    // so changing the IV changes the plaintext's padding byte.
    EXPECT_EQ(password_decrypt("$AES-256-CBC:PKCS$AAECAwQFBgcICQoLDA0ODg==$t4ks0u6mh2PgFrtEFpIbQg=="), nullptr);
    // An unknown spec gives null from encryption too, not only from decryption.
    EXPECT_EQ(cipher_encrypt("DES-NONE", "x"), nullptr);
}

TEST_F(CipherTest, ZeroPaddingFillsOneBlockAndKeepsTheZeros)
{
    // The NOPAD spec is a second registration that uses the same key file. It is released at the
    // end of the test.
    ASSERT_EQ(cipher_init("AES-256-CBC:NOPAD", keyFile().c_str()), 1);
    // printf 'hello' + 11 NULs | openssl enc -aes-256-cbc -nopad -iv 0...
    const char form[] = "$AES-256-CBC:NOPAD$AAAAAAAAAAAAAAAAAAAAAA==$";
    // The IV in the form is the one the vector was made with, which makes the output reproducible.
    const std::string stored = take(cipher_encrypt_stored("hello", form));
    EXPECT_EQ(stored, "$AES-256-CBC:NOPAD$AAAAAAAAAAAAAAAAAAAAAA==$41sSYk9ZWznqjtZeElsFZA==");

    // The round trip uses a fresh IV. Decryption returns the whole block, so the eleven zeros
    // added by padding are still there.
    char* plain = cipher_decrypt(take(cipher_encrypt("AES-256-CBC:NOPAD", "hello")).c_str());
    ASSERT_NE(plain, nullptr);
    // The 17 bytes compared are "hello", the 11 padding zeros, and a terminating zero placed after
    // the 16-byte block.
    EXPECT_EQ(memcmp(plain, "hello\0\0\0\0\0\0\0\0\0\0\0\0", 17), 0);
    free(plain);
    // The empty text is one whole block.
    const std::string empty = take(cipher_encrypt("AES-256-CBC:NOPAD", ""));
    // The length after the last '$' is the ciphertext field: 24 characters, which is 16 bytes, or
    // one whole block.
    EXPECT_EQ(empty.size() - empty.rfind('$') - 1, 24u) << empty;
    // This drops the reference that cipher_init above took.
    cipher_release("AES-256-CBC:NOPAD");
}

// SetUp and the init below leave two references. The first release keeps the cipher usable, and
// the second removes it. Only the third release, which finds nothing to release, writes a message.
TEST_F(CipherTest, ReferencesAreCountedAndAnExtraReleaseIsReported)
{
    ASSERT_EQ(password_cipher_init(keyFile().c_str()), 1);
    // The capture starts after both inits, so it can only see what the releases write.
    testsupport::LogCapture log;
    password_cipher_release();
    EXPECT_EQ(take(password_decrypt(kSecretPasswordStored)), "secret password");
    password_cipher_release();
    EXPECT_EQ(password_decrypt(kSecretPasswordStored), nullptr);
    EXPECT_TRUE(log.messages().empty());
    password_cipher_release();
    // The extra release logs exactly one message, at level 6, that names the spec.
    EXPECT_EQ(log.messages(),
              (std::vector<LoggedMessage>{{6, formatText(vantor::cipher_msg::releaseUnknown, "AES-256-CBC:PKCS")}}));
    // Once the spec is gone, cipher_unref reports -1 for it.
    EXPECT_EQ(cipher_unref("AES-256-CBC:PKCS"), -1);
}

// No fixture runs here, so nothing is registered beforehand. Every failing init returns 0 and logs
// two messages at level 3: first the cause, then initFailed with the spec and the key path.
TEST(CipherInit, BadKeysAndSpecsAreReported)
{
    testsupport::ScratchDir dir;
    // A key of 31 bytes is one byte short of the 32 needed, and this is reported with ENODATA.
    testsupport::writeFile(dir.file("short"), std::string(31, 'k'));
    const std::string missing = dir.file("missing");
    // The 32-character spec has to appear whole in the unknown-cipher message.
    const std::string longSpec(32, 'A');
    struct Case {
        const char* spec;
        std::string keyFile;
        std::string first;
    };
    // The unknown-spec cases name a missing key file but report unknownCipher and not keyOpen.
    // This shows the spec is checked before the key file is opened.
    const Case cases[] = {
        {"AES-256-CBC:PKCS", dir.file("short"),
         formatText(vantor::cipher_msg::keyShort, dir.file("short").c_str(), strerror(ENODATA), ENODATA)},
        {"AES-256-CBC:PKCS", missing,
         formatText(vantor::cipher_msg::keyOpen, missing.c_str(), strerror(ENOENT), ENOENT)},
        {"NO-SUCH-CIPHER", missing, formatText(vantor::cipher_msg::unknownCipher, "NO-SUCH-CIPHER")},
        {longSpec.c_str(), missing, formatText(vantor::cipher_msg::unknownCipher, longSpec.c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // Each case gets its own capture, so it sees exactly its own two messages.
        testsupport::LogCapture log;
        EXPECT_EQ(cipher_init(c.spec, c.keyFile.c_str()), 0);
        EXPECT_EQ(log.messages(),
                  (std::vector<LoggedMessage>{
                      {3, c.first}, {3, formatText(vantor::cipher_msg::initFailed, c.spec, c.keyFile.c_str())}}));
    }
    // Because no init succeeded, no reference was left behind.
    EXPECT_EQ(cipher_unref("AES-256-CBC:PKCS"), -1);
}

TEST(PasswordKey, GeneratesThirtyTwoRandomBytes)
{
    unsigned char small[31];
    errno = 0;
    // A buffer shorter than 32 bytes is refused with a result of 0 and errno set to EINVAL.
    EXPECT_EQ(password_key_generate(small, sizeof small), 0u);
    EXPECT_EQ(errno, EINVAL);
    // The buffers are zeroed so that byte 32 shows whether anything was written past the key.
    unsigned char first[40] = {};
    unsigned char second[40] = {};
    EXPECT_EQ(password_key_generate(first, sizeof first), 32u);
    EXPECT_EQ(password_key_generate(second, sizeof second), 32u);
    // Two draws of 32 random bytes are expected to differ.
    EXPECT_NE(memcmp(first, second, 32), 0);
    EXPECT_EQ(first[32], 0);
}

} // namespace
