// Arbitrary bytes as the service's answer to the version query: no crash and no exception, and a
// reply counted as well-formed only hands on what the download can use: an address without
// control characters, a size within 2^53 and a digest of 64 lower-case hex digits; at most 16
// mirrors, each an absolute http(s) address; pieces only beside a size and a digest, of a length
// the reader allows and exactly as many digests as the size needs. The v3 message is built for
// whatever was accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "release/ReleaseSignature.h"
#include "release/VersionReply.h"
#include "tests/fuzz/FuzzRequire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const release::VersionReply reply =
        release::ParseVersionReply(std::string(reinterpret_cast<const char*>(data), size));
    if (!reply.wellFormed)
        return 0;
    const download::Payload& payload = reply.payload;
    for (std::size_t i = 0; i < payload.url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(payload.url[i]);
        Require(byte >= 0x20 && byte != 0x7F);
        if (byte == 0xC2 && i + 1 < payload.url.size()) {
            const auto next = static_cast<unsigned char>(payload.url[i + 1]);
            Require(next < 0x80 || next > 0x9F);
        }
    }
    if (payload.size)
        Require(*payload.size <= (std::uint64_t{1} << 53));
    if (payload.sha256) {
        Require(payload.sha256->size() == 64);
        for (char c : *payload.sha256)
            Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (payload.mirrors) {
        Require(payload.mirrors->size() <= release::kMaxMirrors);
        for (const std::string& mirror : *payload.mirrors)
            Require(release::IsAbsoluteHttpAddress(mirror));
    }
    if (payload.pieces) {
        Require(payload.size && payload.sha256);
        const std::uint64_t length = payload.pieces->length;
        Require(length >= release::kMinPieceLength && length <= release::kMaxPieceLength &&
                (length & (length - 1)) == 0);
        Require(payload.pieces->sha256.size() == (*payload.size + length - 1) / length);
        for (const std::string& digest : payload.pieces->sha256) {
            Require(digest.size() == 64);
            for (char c : digest)
                Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
    }
    // Whatever was accepted with a size and a digest has its signed message.
    if (payload.size && payload.sha256)
        Require(release::ReleaseMessage("1700000000", std::string(32, '0'), payload).has_value());
    return 0;
}
