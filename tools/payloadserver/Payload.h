// The bytes a payload server hands out: held in memory or read from a file as they are asked for.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace payloadserver {

class Payload
{
public:
    // Where a spoiled copy differs from the bytes it is made of: every bit inverted in the byte
    // at `at`, and in every `every` bytes after it when `every` is not 0; as a faulty cache or
    // disk would hand out, under the same name and validators.
    struct Spoil
    {
        std::uint64_t at = 0;
        std::uint64_t every = 0;
    };

    static std::shared_ptr<const Payload> FromBytes(std::string bytes);
    // Empty with `error` set when the path is no regular file that can be read.
    static std::shared_ptr<const Payload> FromFile(const std::string& path, std::string& error,
                                                   std::optional<Spoil> spoil = std::nullopt);
    ~Payload();
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    std::uint64_t Size() const { return m_nSize; }
    // The file's modification time; 0 for bytes in memory.
    std::time_t Modified() const { return m_modified; }
    // The bytes in memory; empty for a file.
    const std::string& Bytes() const { return m_bytes; }

    // `length` bytes from `offset` into `out`; false when the file shrank or cannot be read.
    // `changed` gives another version of the same length: every byte at a multiple of 4096
    // inverted, as a file replaced on the server would differ.
    bool Read(std::uint64_t offset, std::size_t length, std::string& out,
              bool changed = false) const;

private:
    Payload() = default;

    std::string m_bytes;
    int m_hFile = -1;
    std::uint64_t m_nSize = 0;
    std::time_t m_modified = 0;
    std::optional<Spoil> m_spoil;
};

}  // namespace payloadserver
