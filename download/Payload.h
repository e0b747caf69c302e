// What the service says about the bytes to fetch: read once from its reply, checked once, and
// carried whole from there to the download and the record a partial download keeps. Further
// addresses of the same bytes and per-piece digests belong here beside the one address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace download {

struct Payload
{
    std::string url;                    // where the bytes are; its last segment names the file
    std::optional<std::uint64_t> size;  // unset: not checked
    std::optional<std::string> sha256;  // 64 lower-case hex digits; unset: not checked

    bool operator==(const Payload&) const = default;
};

}  // namespace download
