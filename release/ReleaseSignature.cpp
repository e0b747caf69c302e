#include "release/ReleaseSignature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "base/Hex.h"
#include "release/VersionReply.h"

namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kNonceBytes = 16;

// One lower-case hex digit's value; the caller has checked the digit.
unsigned HexValue(char digit)
{
    return digit <= '9' ? static_cast<unsigned>(digit - '0')
                        : static_cast<unsigned>(digit - 'a' + 10);
}

}  // namespace

namespace release {

std::optional<std::string> DecodeBase64Exact(std::string_view text, std::size_t bytes)
{
    if (bytes == 0 || text.size() != 4 * ((bytes + 2) / 3))
        return std::nullopt;
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length != static_cast<int>(decoded.size()))
        return std::nullopt;
    decoded.resize(bytes);
    // The decoder forgives spaces, misplaced padding and stray bits; the one text that encodes
    // these bytes is what counts, so anything else is refused.
    std::string encoded(text.size() + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(decoded.data()),
                                        static_cast<int>(decoded.size()));
    encoded.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    if (encoded != text)
        return std::nullopt;
    return decoded;
}

std::optional<std::string> NewReleaseNonce()
{
    unsigned char bytes[kNonceBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    return base::LowerHex(bytes, sizeof bytes);
}

std::optional<std::string> ReleaseMessage(std::string_view timeStamp, std::string_view nonce,
                                          const download::Payload& payload)
{
    if (!payload.size || !payload.sha256)
        return std::nullopt;
    // Other addresses or pieces change what is fetched and how it is proven, so a reply that
    // names either is signed over the message that covers them; a v2 signature then cannot hold.
    const bool v3 = payload.mirrors.has_value() || payload.pieces.has_value();
    std::string message = v3 ? "vantora-release-v3\n" : "vantora-release-v2\n";
    message += timeStamp;
    message += '\n';
    message += nonce;
    message += '\n';
    message += payload.url;
    message += '\n';
    message += std::to_string(*payload.size);
    message += '\n';
    message += *payload.sha256;
    if (!v3)
        return message;

    // The mirrors as the reply lists them, duplicates included: what was signed is what was sent.
    const std::vector<std::string> none;
    const std::vector<std::string>& mirrors = payload.mirrors ? *payload.mirrors : none;
    message += '\n';
    message += std::to_string(mirrors.size());
    for (const std::string& mirror : mirrors) {
        message += '\n';
        message += mirror;
    }
    message += '\n';
    if (!payload.pieces) {
        message += "0\n";  // no length, and an empty line where the pieces' digest would be
        return message;
    }
    const std::optional<std::string> digests = PiecesDigest(*payload.pieces);
    if (!digests)
        return std::nullopt;
    message += std::to_string(payload.pieces->length);
    message += '\n';
    message += *digests;
    return message;
}

std::optional<std::string> PiecesDigest(const download::Pieces& pieces)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    for (const std::string& hex : pieces.sha256) {
        if (!base::IsLowerHex(hex, 64))
            return std::nullopt;
        unsigned char raw[32];
        for (std::size_t i = 0; i < sizeof raw; ++i)
            raw[i] =
                static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
        if (EVP_DigestUpdate(context.get(), raw, sizeof raw) != 1)
            return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32)
        return std::nullopt;
    return base::LowerHex(digest, length);
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature)
{
    if (publicKey.size() != kPublicKeyBytes || signature.size() != kSignatureBytes)
        return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!key || !context)
        return false;
    // Ed25519 hashes internally: no digest is named, and the message goes in whole.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

bool ReleaseSignatureHolds(const VersionReply& reply, std::string_view publicKeyBase64,
                           std::string_view timeStamp, std::string_view nonce)
{
    if (!reply.wellFormed || timeStamp.empty() || nonce.empty() || reply.payload.url.empty() ||
        !reply.signature)
        return false;
    const std::optional<std::string> message = ReleaseMessage(timeStamp, nonce, reply.payload);
    const std::optional<std::string> key = DecodeBase64Exact(publicKeyBase64, kPublicKeyBytes);
    const std::optional<std::string> signature =
        DecodeBase64Exact(*reply.signature, kSignatureBytes);
    if (!message || !key || !signature)
        return false;
    return VerifyEd25519(*key, *message, *signature);
}

}  // namespace release
