// A run of a payload's bytes, as the range plan and the kept record name them.
#pragma once

#include <cstdint>

namespace base {

// The bytes [first, end) of the payload.
struct ByteRange
{
    std::uint64_t first = 0;
    std::uint64_t end = 0;

    bool operator==(const ByteRange&) const = default;
};

}  // namespace base
