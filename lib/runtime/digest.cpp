// MD5 hex digests through the OpenSSL EVP interface. A digest that cannot be
// made (no memory, MD5 disabled by policy) ends the process: a made-up name
// would let two paths share a lock file, or one path have two.
#include "runtime/digest.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <openssl/evp.h>

#include "runtime/log.h"

namespace {
constexpr const char MD5_FAILED[] = "Unable to compute MD5 digest";
}

char* md5_hex(const char* prefix, const char* text, char* out)
{
    std::string data;
    if (prefix)
        data += prefix;
    if (text)
        data += text;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
        errno = 0;
        print_error(1, MD5_FAILED);
    }
    for (unsigned i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}
