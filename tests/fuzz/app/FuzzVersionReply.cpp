// Arbitrary bytes as the service's answer to the version query: no crash and no exception, and a
// reply counted as well-formed only hands on what the download can use: an address without
// control characters, a size within 2^53 and a digest of 64 lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/VersionReply.h"
#include "tests/fuzz/FuzzRequire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const VersionReply reply =
        ParseVersionReply(std::string(reinterpret_cast<const char*>(data), size));
    if (!reply.wellFormed)
        return 0;
    for (std::size_t i = 0; i < reply.url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(reply.url[i]);
        Require(byte >= 0x20 && byte != 0x7F);
        if (byte == 0xC2 && i + 1 < reply.url.size()) {
            const auto next = static_cast<unsigned char>(reply.url[i + 1]);
            Require(next < 0x80 || next > 0x9F);
        }
    }
    if (reply.size)
        Require(*reply.size <= (std::uint64_t{1} << 53));
    if (reply.sha256) {
        Require(reply.sha256->size() == 64);
        for (char c : *reply.sha256)
            Require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    return 0;
}
