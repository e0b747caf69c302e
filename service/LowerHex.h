// Bytes as lower-case hexadecimal text, two digits a byte: how digests and nonces are written
// wherever they are compared as text.
#pragma once

#include <cstddef>
#include <string>

inline std::string LowerHex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}
