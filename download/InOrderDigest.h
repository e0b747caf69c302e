// The SHA-256 of a file that is written in ranges, in any order. Every byte is read back from the
// file itself, by the hashing thread, once the contiguous prefix has passed it: what is hashed is
// what the file holds after its write, not what the network handed over, and the caller neither
// holds bytes for it nor waits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/OverlappedSha256.h"

namespace download {

class CInstallerFile;

class InOrderDigest
{
public:
    explicit InOrderDigest(const CInstallerFile& file);

    // Starts again at byte 0. False when OpenSSL refuses.
    bool Reset();
    // Everything below `prefix` not given to the digest yet is read back from the file and
    // hashed. With `wait`, returns once all is hashed, false when the file did not give those
    // bytes back; without, queues them once at least kReadBack are waiting and returns at once,
    // and such a failure shows at the next waiting call.
    bool CatchUp(std::uint64_t prefix, bool wait = true);
    // Bytes given to the digest, hashed or queued for it: the file's bytes below this.
    std::uint64_t Hashed() const { return m_nHashed; }
    // 64 lower-case hex digits; no value when OpenSSL failed. Reset before the next use.
    std::optional<std::string> Finish() { return m_digest.Finish(); }

    static constexpr std::size_t kReadBack = OverlappedSha256::kBlockSize;  // bytes a read

private:
    const CInstallerFile& m_file;
    OverlappedSha256 m_digest;
    std::uint64_t m_nHashed = 0;
};

}  // namespace download
