// Reading the service's answer to the version query. Pure functions: no window, no network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/Payload.h"

namespace Json {
class Value;
}

namespace release {

struct VersionReply
{
    // False when the reply does not parse or has a shape the window cannot use (the window
    // then reports a download error).
    bool wellFormed = true;
    std::uint32_t code = 0;  // 1009: the service refused the machine's clock
    // "data"."url" byte for byte (empty when absent); "data"."size", a JSON integer 0..2^53,
    // and "data"."sha256", 64 hex digits kept in lower case (each unset when absent);
    // "data"."mirrors" and "data"."pieces" as their readers below give them (unset when absent).
    download::Payload payload;
    // "data"."signature" as sent; checked only by a build with a release key.
    std::optional<std::string> signature;
};

VersionReply ParseVersionReply(const std::string& reply);

// "code" as an unsigned 32-bit number: absent or null 0, false 0, true 1, a non-negative number
// truncated. No value for anything else (negative, too large, text, array, object).
std::optional<std::uint32_t> ReadReplyCode(const Json::Value& code);

// "data"."size": a JSON integer (not a fraction) from 0 to 2^53; no value for anything else.
std::optional<std::uint64_t> ReadPayloadSize(const Json::Value& size);
// "data"."sha256": exactly 64 hexadecimal digits in either case, returned in lower case.
std::optional<std::string> ReadPayloadSha256(const Json::Value& sha256);

// The most other addresses a reply may name.
inline constexpr std::size_t kMaxMirrors = 16;
// The piece lengths a reply may use: powers of two from 256 KiB to 64 MiB.
inline constexpr std::uint64_t kMinPieceLength = std::uint64_t{256} * 1024;
inline constexpr std::uint64_t kMaxPieceLength = std::uint64_t{64} * 1024 * 1024;

// An address the download may be sent to: "http://" or "https://" in either case, then a host
// that is not empty (after any user information, before any port), an optional port of
// decimal digits up to 65535, and no control character anywhere.
bool IsAbsoluteHttpAddress(std::string_view address);

// "data"."mirrors": an array of at most kMaxMirrors strings, each an absolute http(s) address,
// kept in the reply's order with duplicates (the signature covers them so); no value for
// anything else.
std::optional<std::vector<std::string>> ReadPayloadMirrors(const Json::Value& mirrors);

// "data"."pieces" of a payload of `size` bytes: an object whose "length" is a JSON integer,
// a power of two from kMinPieceLength to kMaxPieceLength, and whose "sha256" is an array of
// exactly ceil(size / length) digests of 64 hex digits (kept in lower case); other members are
// ignored. No value for anything else.
std::optional<download::Pieces> ReadPayloadPieces(const Json::Value& pieces, std::uint64_t size);

}  // namespace release
