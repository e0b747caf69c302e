// What the service says about the bytes to fetch: read once from its reply, checked once, and
// carried whole from there to the download and the record a partial download keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace download {

// The payload cut into pieces of `length` bytes (the last one may be shorter), each with its
// own SHA-256, so that every piece is proven on arrival and a wrong one costs only itself.
struct Pieces
{
    std::uint64_t length = 0;         // a power of two from 256 KiB to 64 MiB
    std::vector<std::string> sha256;  // one per piece, in order, 64 lower-case hex digits each

    bool operator==(const Pieces&) const = default;
};

struct Payload
{
    std::string url;                    // where the bytes are; its last segment names the file
    std::optional<std::uint64_t> size;  // unset: not checked
    std::optional<std::string> sha256;  // 64 lower-case hex digits; unset: not checked
    // Other addresses serving the same bytes, as the reply lists them (duplicates included:
    // the signature covers them so); unset when the reply names none.
    std::optional<std::vector<std::string>> mirrors = std::nullopt;
    std::optional<Pieces> pieces = std::nullopt;  // only with a size and a SHA-256

    // `url` first, then the mirrors in order, each address once.
    std::vector<std::string> Addresses() const
    {
        std::vector<std::string> addresses{url};
        for (const std::string& mirror : mirrors.value_or(std::vector<std::string>{})) {
            bool seen = false;
            for (const std::string& address : addresses)
                seen = seen || address == mirror;
            if (!seen)
                addresses.push_back(mirror);
        }
        return addresses;
    }

    bool operator==(const Payload&) const = default;
};

}  // namespace download
