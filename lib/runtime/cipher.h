// Named symmetric ciphers with keys read from key files, and the stored form
// of an encrypted value: "$" spec "$" base64(IV) "$" base64(ciphertext), or
// "$" spec "$" base64(ciphertext) for a cipher without a per-value IV.
// A spec is an OpenSSL cipher name, optionally ':' and options; options that
// hold "PKCS" mean PKCS padding and a fresh random IV for every value, any
// other spec zero padding (kept in the decrypted text) and a random IV too.
// Functions return null or 0 and report through the log hook; nothing here
// ends the process. Single-threaded: the registry is unlocked process state.
#pragma once

#include <cstddef>

inline constexpr char PASSWORD_CIPHER_SPEC[] = "AES-256-CBC:PKCS";
// "$AES-256-CBC:PKCS$", the start of every stored password.
inline constexpr char PASSWORD_STORED_PREFIX[] = "$AES-256-CBC:PKCS$";

// Registers spec with the key from key_file (or adds a reference). 1 or 0.
int cipher_init(const char* spec, const char* key_file);
// Drops one reference; logs at LOG_INFO when spec is not registered.
void cipher_release(const char* spec);
// -1 when not registered; 1 when references remain; 0 when the entry went
// (-1 when a context could not be reset).
int cipher_unref(const char* spec);
// Destroys every entry; registered with atexit by the first cipher_init.
void cipher_cleanup_all();

// Heap stored form of plain, or null.
char* cipher_encrypt(const char* spec, const char* plain);
// form: '$' spec, optionally '$' and a stored value's IV and ciphertext,
// whose IV is then used again. Heap stored form, or null.
char* cipher_encrypt_stored(const char* plain, const char* form);
// Heap plain text of a stored value, or null. A value of a per-value-IV
// cipher that carries no IV is refused (EINVAL).
char* cipher_decrypt(const char* stored);

int password_cipher_init(const char* key_file);
void password_cipher_release();
char* password_encrypt(const char* plain);
// Null with errno EINVAL for null or a value of another spec.
char* password_decrypt(const char* stored);
bool is_password_encrypted(const char* text);
// Fills buffer with 32 random key bytes and returns 32; 0 with errno EINVAL
// for a smaller buffer, 0 when the generator fails.
size_t password_key_generate(unsigned char* buffer, size_t size);
