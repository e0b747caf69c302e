// The SHA-256 of a file that is written in ranges, in any order: bytes that continue the digest
// are hashed as they arrive; bytes that arrived ahead of it are read back from the file once the
// contiguous prefix reaches them, so nothing ahead is held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OverlappedSha256.h"

class CInstallerFile;

class InOrderDigest
{
public:
    explicit InOrderDigest(const CInstallerFile& file);

    // Starts again at byte 0. False when OpenSSL refuses.
    bool Reset();
    // `size` bytes were just written at `offset`; hashed at once when they start where the
    // digest stands.
    void Written(std::uint64_t offset, const char* data, std::size_t size);
    // Hashes, read back from the file, everything below `prefix` not hashed yet. False when
    // the file does not give those bytes back.
    bool CatchUp(std::uint64_t prefix);
    std::uint64_t Hashed() const { return m_nHashed; }
    // 64 lower-case hex digits; no value when OpenSSL failed. Reset before the next use.
    std::optional<std::string> Finish() { return m_digest.Finish(); }

    static constexpr std::size_t kReadBack = 1024 * 1024;

private:
    const CInstallerFile& m_file;
    OverlappedSha256 m_digest;
    std::uint64_t m_nHashed = 0;
    std::vector<char> m_buffer;  // one read-back block, allocated on first use
};
