// Byte ranges as tests read them from requests: a Range header's bytes, the requests a test
// server logged, and ranges joined into the fewest that cover the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/ByteRange.h"

namespace base {
// Byte ranges in failure messages as [first, end).
inline void PrintTo(const ByteRange& range, std::ostream* out)
{
    *out << "[" << range.first << ", " << range.end << ")";
}
}  // namespace base

// The bytes a Range header asks for, a last byte left out meaning the end of the payload;
// nothing when it is not a list of byte ranges within the payload.
inline std::vector<base::ByteRange> RangeHeaderBytes(const std::string& range, std::uint64_t size)
{
    const std::string unit = "bytes=";
    if (range.rfind(unit, 0) != 0 || size == 0)
        return {};
    std::vector<base::ByteRange> asked;
    std::istringstream list(range.substr(unit.size()));
    std::string item;
    while (std::getline(list, item, ',')) {
        unsigned long long first = 0, last = size - 1;
        char tail = 0;
        const int read = std::sscanf(item.c_str(), " %llu-%llu%c", &first, &last, &tail);
        const bool open = read == 1 && item.find('-') == item.size() - 1;
        if ((read != 2 && !open) || first > last || last >= size)
            return {};
        asked.push_back({first, last + 1});
    }
    return asked;
}

// One GET as the loopback server logs it: its Range and If-Range, "-" for a header not sent.
struct AskedRequest
{
    std::string range;
    std::string ifRange;
};

// The GETs of a log like "Range;If-Range | Range;If-Range".
inline std::vector<AskedRequest> SplitAsked(const std::string& asked)
{
    std::vector<AskedRequest> requests;
    if (asked.empty())
        return requests;
    for (std::size_t from = 0; from <= asked.size();) {
        const std::size_t to = std::min(asked.find(" | ", from), asked.size());
        const std::string one = asked.substr(from, to - from);
        const std::size_t semicolon = one.find(';');
        requests.push_back({one.substr(0, semicolon),
                            semicolon == std::string::npos ? "" : one.substr(semicolon + 1)});
        from = to + 3;
    }
    return requests;
}

// Whether the Range header `range` takes over the upper part of another request's range among
// `all` (Range headers, "-" for none): it starts inside that range and ends where it ends. An idle
// connection does so for one that lags, as often as the machine's timing makes one lag. (A
// request that resumes its own range after a cut looks the same.)
inline bool IsTakeOver(const std::string& range, const std::vector<std::string>& all)
{
    // Its first and last byte.
    const auto bounds =
        [](const std::string& r) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        const std::size_t dash = r.find('-', 6);
        if (r.rfind("bytes=", 0) != 0 || dash == std::string::npos || dash + 1 >= r.size())
            return std::nullopt;
        return std::make_pair(std::stoull(r.substr(6, dash - 6)), std::stoull(r.substr(dash + 1)));
    };
    const auto own = bounds(range);
    if (!own)
        return false;
    return std::any_of(all.begin(), all.end(), [&](const std::string& other) {
        const auto that = bounds(other);
        return that && that->first < own->first && that->second == own->second;
    });
}

// `ranges` without the take-overs among them.
inline std::vector<std::string> WithoutTakeOvers(const std::vector<std::string>& ranges)
{
    std::vector<std::string> planned;
    for (const std::string& range : ranges)
        if (!IsTakeOver(range, ranges))
            planned.push_back(range);
    return planned;
}

// `ranges` in order, overlapping and touching ones joined.
inline std::vector<base::ByteRange> Merged(std::vector<base::ByteRange> ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const base::ByteRange& a, const base::ByteRange& b) { return a.first < b.first; });
    std::vector<base::ByteRange> merged;
    for (const base::ByteRange& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    return merged;
}

// The bytes of `a` and `b` together, merged.
inline std::vector<base::ByteRange> Joined(std::vector<base::ByteRange> a,
                                           const std::vector<base::ByteRange>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return Merged(std::move(a));
}
