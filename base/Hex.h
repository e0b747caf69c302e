// Bytes as lower-case hexadecimal text, two digits a byte: how digests and nonces are written
// wherever they are compared as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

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

// Exactly `digits` characters, each 0-9 or a-f: a digest as this system writes it.
inline bool IsLowerHex(std::string_view text, std::size_t digits)
{
    if (text.size() != digits)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace base
