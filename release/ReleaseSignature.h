// The check of a signed version reply: the vendor's Ed25519 signature over the release it
// names, bound to the time stamp and the fresh nonce of the request it answers, so that neither
// a changed reply nor one obtained for any other request is followed. OpenSSL does the
// cryptography and supplies the randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/Payload.h"

namespace release {

struct VersionReply;

// The bytes of `text` when it is the standard base64 (RFC 4648 alphabet, "=" padding, no line
// breaks or spaces, unused bits zero) of exactly `bytes` bytes; no value for anything else.
std::optional<std::string> DecodeBase64Exact(std::string_view text, std::size_t bytes);

// A nonce for one version request: 16 fresh bytes from OpenSSL's generator as 32 lower-case
// hex digits; no value when the generator cannot deliver.
std::optional<std::string> NewReleaseNonce();

// The signed message, from this one builder for the installer that checks it and the stand-in
// service that signs it. No value for a payload without its size or digest (a signed release
// names both), or with a piece digest that is not 64 lower-case hex digits.
// Without mirrors and pieces: "vantora-release-v2", the request's time stamp, its nonce, the
// address, the size in decimal and the SHA-256 in lower case, joined by LF, no final LF.
// With either (even an empty list of mirrors): "vantora-release-v3", the same five lines, the
// number of mirrors and each mirror as the reply lists them, the piece length (0 without
// pieces) and PiecesDigest (an empty line without pieces), joined the same way.
std::optional<std::string> ReleaseMessage(std::string_view timeStamp, std::string_view nonce,
                                          const download::Payload& payload);

// The SHA-256, in lower-case hex, of the piece digests' raw 32-byte values one after another;
// no value when a digest is not 64 lower-case hex digits.
std::optional<std::string> PiecesDigest(const download::Pieces& pieces);

// Ed25519 (RFC 8032) verification with a raw 32-byte public key and a raw 64-byte signature.
bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// True only when the reply carries "url", "size", "sha256" and "signature", and the signature
// verifies under `publicKeyBase64` (the compiled-in form of the release key) over the message
// built with `timeStamp` and `nonce`, the time stamp and the nonce its request was sent with.
bool ReleaseSignatureHolds(const VersionReply& reply, std::string_view publicKeyBase64,
                           std::string_view timeStamp, std::string_view nonce);

}  // namespace release
