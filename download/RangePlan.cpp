/*
 * Splits a file of known size into ranges kept in a map by their begin, hands them to connections
 * and records the bytes that come in. The constructors call Fill on each stretch that no range
 * covers. While the download runs, Take, TakeOver, Release and Advance change who owns a range and
 * how far it is filled. Done, DoneRanges and Prefix walk the map in ascending order. A range keeps
 * its begin as its name for its whole life, even when TakeOver cuts its end.
 */
#include "download/RangePlan.h"

#include <algorithm>

namespace download {

RangePlan::RangePlan(std::uint64_t size, int connections)
    : m_nSize(size), m_nConnections(std::max(1, connections))
{
    // An empty file gets no range at all: Fill returns at once, Parts() is 0, and Prefix() returns
    // 0, which equals the size.
    Fill(0, size, m_nConnections);
}

RangePlan::RangePlan(std::uint64_t size, int connections, const std::vector<ByteRange>& done)
    : m_nSize(size), m_nConnections(std::max(1, connections))
{
    const std::uint64_t wanted = static_cast<std::uint64_t>(m_nConnections);
    std::uint64_t missing = size;
    for (const ByteRange& range : done)
        missing -= range.end - range.first;
    std::uint64_t at = 0;
    std::uint64_t fresh = 0;
    const auto addMissing = [&](std::uint64_t begin, std::uint64_t end) {
        // Each gap's share of the connections, rounded up, so that a lone gap gets all of them.
        const std::uint64_t share = (wanted * (end - begin) + missing - 1) / missing;
        const std::size_t before = m_ranges.size();
        Fill(begin, end, static_cast<int>(std::max<std::uint64_t>(1, share)));
        fresh += m_ranges.size() - before;
    };
    for (const ByteRange& range : done) {
        if (range.first > at)
            addMissing(at, range.first);
        // A range already in has no owner and nothing left, so Take and Prefix pass over it.
        m_ranges[range.first] = Range{range.first, range.end, range.end - range.first, -1};
        at = range.end;
    }
    if (at < size)
        addMissing(at, size);
    // The connection count becomes the number of fresh ranges, from 1 up to what was asked.
    m_nConnections = static_cast<int>(std::clamp<std::uint64_t>(fresh, 1, wanted));
}

void RangePlan::Fill(std::uint64_t begin, std::uint64_t end, int connections)
{
    if (begin >= end)
        return;
    const std::uint64_t size = end - begin;
    const std::uint64_t most = std::max<std::uint64_t>(1, size / kMinPart);
    std::uint64_t parts = std::clamp<std::uint64_t>(connections, 1, most);
    // Example: for a 32 GiB file the piece is 32 MiB plus one byte, not 16 MiB.
    const std::uint64_t piece = std::max(kMaxPiece, m_nSize / kMostPieces + 1);
    if (parts > 1)
        parts = std::min(most, std::max(parts, (size + piece - 1) / piece));
    for (std::uint64_t k = 0; k < parts; ++k) {
        // The first size % parts ranges take one byte more, so the ends meet `end` exactly.
        const std::uint64_t length = size / parts + (k < size % parts ? 1 : 0);
        m_ranges[begin] = Range{begin, begin + length, 0, -1};
        begin += length;
    }
}

std::optional<std::uint64_t> RangePlan::Take(int connection)
{
    for (auto& [begin, range] : m_ranges) {
        if (range.owner < 0 && range.Left() > 0) {
            range.owner = connection;
            return begin;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> RangePlan::TakeOver(int connection)
{
    Range* largest = nullptr;
    for (auto& [begin, range] : m_ranges) {
        if (range.owner >= 0 && (!largest || range.Left() > largest->Left()))
            largest = &range;
    }
    // Left()/2 is the length of the upper half, so a range with under 2 MiB left is not cut.
    if (!largest || largest->Left() / 2 < kMinTakeOver)
        return std::nullopt;
    // The lower half keeps the extra byte of an odd length. Its owner goes on fetching up to the
    // new end.
    const std::uint64_t middle = largest->Next() + (largest->Left() - largest->Left() / 2);
    m_ranges[middle] = Range{middle, largest->end, 0, connection};
    largest->end = middle;
    return middle;
}

void RangePlan::Release(std::uint64_t begin)
{
    // An unknown begin throws std::out_of_range, as it does in Advance.
    m_ranges.at(begin).owner = -1;
}

bool RangePlan::Advance(std::uint64_t begin, std::uint64_t n)
{
    Range& range = m_ranges.at(begin);
    // The range is not advanced at all when `n` passes its end.
    if (n > range.Left())
        return false;
    range.done += n;
    return true;
}

std::uint64_t RangePlan::Done() const
{
    std::uint64_t done = 0;
    for (const auto& [begin, range] : m_ranges)
        done += range.done;
    return done;
}

std::vector<ByteRange> RangePlan::DoneRanges() const
{
    std::vector<ByteRange> done;
    for (const auto& [begin, range] : m_ranges) {
        if (range.done == 0)
            continue;
        // Example: [0,10) full, [10,20) with 4 in, [20,30) with 5 in gives {0,14} and {20,25}.
        if (!done.empty() && done.back().end == begin)
            done.back().end = range.Next();
        else
            done.push_back({begin, range.Next()});
    }
    return done;
}

std::uint64_t RangePlan::Prefix() const
{
    for (const auto& [begin, range] : m_ranges) {
        // Ranges are in order and each one fills from its start, so the first one with bytes left
        // ends the prefix at its Next().
        if (range.Left() > 0)
            return range.Next();
    }
    return m_nSize;
}

}  // namespace download
