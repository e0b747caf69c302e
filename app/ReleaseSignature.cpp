/*
 * Checks a version reply against an Ed25519 release signature with OpenSSL. ReleaseSignatureHolds
 * demands a well-formed reply carrying url, size, sha256 and signature, decodes the public key and
 * the signature with DecodeBase64Exact, rebuilds the signed text with ReleaseMessage from the
 * caller's time stamp and nonce, and passes all three to VerifyEd25519. NewReleaseNonce makes that
 * nonce from 16 random bytes written as 32 lower-case hex digits. Every failed step gives false or
 * no value.
 */
#include "app/ReleaseSignature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "app/VersionReply.h"
#include "base/Hex.h"

namespace {

// Raw Ed25519 sizes: a 32-byte public key and a 64-byte signature.
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kNonceBytes = 16;

}  // namespace

std::optional<std::string> DecodeBase64Exact(std::string_view text, std::size_t bytes)
{
    // Base64 for n bytes is exactly 4 * ceil(n / 3) characters: 32 bytes need 44 and 64 bytes need
    // 88; any other length is refused before decoding.
    if (bytes == 0 || text.size() != 4 * ((bytes + 2) / 3))
        return std::nullopt;
    // EVP_DecodeBlock writes three bytes for every four characters, padding included, so 44
    // characters fill 33 bytes for a 32-byte key.
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // The decoder counts the padded bytes too, so a valid 44-character key reports 33, matching
    // the buffer; -1 or any other count means the text was refused.
    if (length != static_cast<int>(decoded.size()))
        return std::nullopt;
    // Drops the zero bytes that the padding produced: 33 become 32.
    decoded.resize(bytes);
    // The decoder forgives spaces, misplaced padding and stray bits; the one text that encodes
    // these bytes is what counts, so anything else is refused.
    std::string encoded(text.size() + 1, '\0');
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value counts
    // only the characters.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(decoded.data()),
                                        static_cast<int>(decoded.size()));
    // A non-positive count leaves an empty string, which can never equal the non-empty input.
    encoded.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    if (encoded != text)
        return std::nullopt;
    return decoded;
}

std::optional<std::string> NewReleaseNonce()
{
    unsigned char bytes[kNonceBytes];
    // Only a return of 1 means the bytes were filled; any other result gives no nonce.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    return base::LowerHex(bytes, sizeof bytes);
}

std::string ReleaseMessage(std::string_view timeStamp, std::string_view nonce, std::string_view url,
                           std::uint64_t size, std::string_view sha256)
{
    std::string message = "vantora-release-v2\n";
    message += timeStamp;
    message += '\n';
    message += nonce;
    message += '\n';
    message += url;
    message += '\n';
    message += std::to_string(size);
    message += '\n';
    message += sha256;
    return message;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature)
{
    // A key or signature of the wrong length fails here, before OpenSSL sees it.
    if (publicKey.size() != kPublicKeyBytes || signature.size() != kSignatureBytes)
        return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    // A failed allocation of either object counts as a failed check.
    if (!key || !context)
        return false;
    // Ed25519 hashes internally: no digest is named, and the message goes in whole.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 is a valid signature; 0 (bad signature) and negative values (errors) both give false.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

bool ReleaseSignatureHolds(const VersionReply& reply, std::string_view publicKeyBase64,
                           std::string_view timeStamp, std::string_view nonce)
{
    // A reply that did not parse, or lacks any signed field, is refused before decoding; size and
    // sha256 are optional in a reply but required for a signed one.
    if (!reply.wellFormed || timeStamp.empty() || nonce.empty() || reply.url.empty() ||
        !reply.size || !reply.sha256 || !reply.signature)
        return false;
    // The key also arrives as base64 text, so it gets the same exact-encoding check as the
    // signature.
    const std::optional<std::string> key = DecodeBase64Exact(publicKeyBase64, kPublicKeyBytes);
    const std::optional<std::string> signature =
        DecodeBase64Exact(*reply.signature, kSignatureBytes);
    if (!key || !signature)
        return false;
    return VerifyEd25519(
        *key, ReleaseMessage(timeStamp, nonce, reply.url, *reply.size, *reply.sha256), *signature);
}
