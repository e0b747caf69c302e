// Which bytes of a file of known size are in, and which connection fetches which range. Every
// range is filled from its start without gaps, so the bytes in are each range's first `done`
// bytes, and the contiguous prefix is where the first unfinished range stands. Ranges never
// overlap and together always cover the whole file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "base/ByteRange.h"

namespace download {

using base::ByteRange;

class RangePlan
{
public:
    static constexpr std::uint64_t kMinPart = 4u << 20;      // no split below this per part
    static constexpr std::uint64_t kMinTakeOver = 1u << 20;  // no tail take-over below this
    // A larger file is handed out in pieces of at most this, lowest first, so the contiguous
    // prefix grows all along and the bytes ahead of it stay within a few pieces.
    static constexpr std::uint64_t kMaxPiece = 16u << 20;
    // Past 16 GiB the pieces grow instead, so a plan stays small whatever length a server names.
    static constexpr std::uint64_t kMostPieces = 1024;

    struct Range
    {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;   // exclusive
        std::uint64_t done = 0;  // bytes in from `begin`
        int owner = -1;          // the connection fetching it; -1: nobody

        std::uint64_t Next() const { return begin + done; }
        std::uint64_t Left() const { return end - begin - done; }
    };

    // `size` bytes for up to `connections` connections: one range when the file is smaller than
    // two parts of kMinPart or there is one connection; else equal ranges of at least kMinPart,
    // one per connection, or more of at most kMaxPiece.
    RangePlan(std::uint64_t size, int connections);
    // The same file with the bytes `done` (ascending, apart, within the size) already in: each
    // run of missing bytes is split as a whole file would be, for its share of `connections`.
    RangePlan(std::uint64_t size, int connections, const std::vector<ByteRange>& done);

    std::uint64_t Size() const { return m_nSize; }
    int Parts() const { return static_cast<int>(m_ranges.size()); }
    // The connections worth opening: no more than there are ranges to fetch at the start.
    int Connections() const { return std::min(m_nConnections, Parts()); }
    const Range& At(std::uint64_t begin) const { return m_ranges.at(begin); }

    // The lowest range nobody fetches and that still lacks bytes, given to `connection`; its
    // begin, which names it from then on.
    std::optional<std::uint64_t> Take(int connection);
    // For a connection without work: the upper half of the range with the most bytes left,
    // when that half is at least kMinTakeOver; the new range is `connection`'s.
    std::optional<std::uint64_t> TakeOver(int connection);
    // The owner gives the range back (a refused or failed request): what is in stays in.
    void Release(std::uint64_t begin);
    // `connection` fetches the range from now on, whoever did before.
    void Claim(std::uint64_t begin, int connection) { m_ranges.at(begin).owner = connection; }
    // The range that holds byte `at` (below the size).
    const Range& Containing(std::uint64_t at) const
    {
        return std::prev(m_ranges.upper_bound(at))->second;
    }
    // `n` more bytes are in at the range's Next(); false when that would pass its end.
    bool Advance(std::uint64_t begin, std::uint64_t n);

    // Bytes in, over every range.
    std::uint64_t Done() const;
    // The end of the contiguous run of bytes from byte 0.
    std::uint64_t Prefix() const;
    bool Complete() const { return Prefix() == m_nSize; }
    // The bytes in, as ascending runs with neighbours joined.
    std::vector<ByteRange> DoneRanges() const;

private:
    // Fills [begin, end), which no range covers, with fresh ranges for `connections`.
    void Fill(std::uint64_t begin, std::uint64_t end, int connections);

    std::uint64_t m_nSize;
    int m_nConnections;
    std::map<std::uint64_t, Range> m_ranges;  // by begin
};

}  // namespace download
