// SHA-256 of a whole byte string in lower-case hex, straight from OpenSSL: the reference the
// tests compare the product's digests and the service's replies with.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "base/Hex.h"

inline std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return base::LowerHex(digest, length);
}
