// Small helpers shared by the service tests: hex text and random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <vector>
#include "base/Hex.h"

inline std::string ToHex(const std::uint8_t* data, std::size_t length)
{
    // The test files compare digests against lowercase hex text.
    return base::LowerHex(data, length);
}

inline std::string ToHex(const std::string& bytes)
{
    return ToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Bytes are drawn as int and cast, because uniform_int_distribution is not defined for 8-bit
// types; a seeded rng gives the same bytes on every run.
inline std::vector<std::uint8_t> RandomBytes(std::mt19937& rng, std::size_t length)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return bytes;
}
