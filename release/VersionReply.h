// Reading the service's answer to the version query. Pure functions: no window, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
    // and "data"."sha256", 64 hex digits kept in lower case (each unset when absent).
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

}  // namespace release
