// The range plan as tables: how a file is split, how an idle connection takes over a tail, how
// a refused range goes back, and where the contiguous prefix stands.
#include <gtest/gtest.h>

#include <vector>

#include "download/RangePlan.h"

using namespace download;

namespace {

constexpr std::uint64_t MiB = 1u << 20;

std::vector<std::uint64_t> Lengths(const RangePlan& plan)
{
    std::vector<std::uint64_t> lengths;
    for (std::uint64_t at = 0; at < plan.Size(); at = plan.At(at).end)
        lengths.push_back(plan.At(at).end - at);
    return lengths;
}

TEST(RangePlan, SplitsOnlyIntoPartsOfFourMiBOrMore)
{
    struct Row
    {
        std::uint64_t size;
        int connections;
        std::vector<std::uint64_t> lengths;
        int open;  // connections worth opening
    };
    const Row rows[] = {
        {8 * MiB - 1, 4, {8 * MiB - 1}, 1},  // under two parts: one connection
        {8 * MiB, 4, {4 * MiB, 4 * MiB}, 2},
        {64 * MiB, 4, {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, 4},
        {64 * MiB, 1, {64 * MiB}, 1},
        {20 * MiB + 3, 8, {4 * MiB + 1, 4 * MiB + 1, 4 * MiB + 1, 4 * MiB, 4 * MiB}, 5},
        {10, 8, {10}, 1},
        {0, 4, {}, 0},
        // Past 16 MiB per connection: equal pieces of at most 16 MiB, handed out in turn.
        {40 * MiB + 1, 2, {40 * MiB / 3 + 1, 40 * MiB / 3 + 1, 40 * MiB / 3}, 2},
        {1024 * MiB, 4, std::vector<std::uint64_t>(64, 16 * MiB), 4},
        {1024 * MiB + 5, 1, {1024 * MiB + 5}, 1},
        // Past 16 GiB the pieces grow: 1024 of them, whatever the length.
        {16384 * MiB + 1024, 4, std::vector<std::uint64_t>(1024, 16 * MiB + 1), 4},
        {std::uint64_t{1} << 50, 4, std::vector<std::uint64_t>(1024, std::uint64_t{1} << 40), 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        RangePlan plan(row.size, row.connections);
        EXPECT_EQ(Lengths(plan), row.lengths);
        EXPECT_EQ(plan.Connections(), row.open);
        EXPECT_EQ(plan.Prefix(), 0u);
        EXPECT_EQ(plan.Complete(), row.size == 0);
    }
}

TEST(RangePlan, ConnectionsTakeTheLowestFreeRangeAndTheTailOfTheLargest)
{
    RangePlan plan(16 * MiB, 2);  // [0, 8) and [8, 16) MiB
    EXPECT_EQ(plan.Take(0), 0u);
    EXPECT_EQ(plan.Take(1), 8 * MiB);
    EXPECT_EQ(plan.Take(2), std::nullopt);

    // Range 1 is done; range 0 has 6 MiB left: its upper 3 MiB go to connection 1.
    ASSERT_TRUE(plan.Advance(8 * MiB, 8 * MiB));
    ASSERT_TRUE(plan.Advance(0, 2 * MiB));
    EXPECT_FALSE(plan.Advance(8 * MiB, 1)) << "past the range's end";
    EXPECT_EQ(plan.TakeOver(1), 5 * MiB);
    EXPECT_EQ(plan.At(0).end, 5 * MiB);
    EXPECT_EQ(plan.At(5 * MiB).owner, 1);
    EXPECT_EQ(Lengths(plan), (std::vector<std::uint64_t>{5 * MiB, 3 * MiB, 8 * MiB}));

    // Halves under 1 MiB are not worth another request.
    ASSERT_TRUE(plan.Advance(0, 3 * MiB - 100));
    ASSERT_TRUE(plan.Advance(5 * MiB, 3 * MiB - 2 * MiB + 1));
    EXPECT_EQ(plan.TakeOver(2), std::nullopt);
}

TEST(RangePlan, ARefusedRangeGoesBackKeepingWhatIsIn)
{
    RangePlan plan(12 * MiB, 3);
    ASSERT_EQ(plan.Take(0), 0u);
    ASSERT_EQ(plan.Take(1), 4 * MiB);
    ASSERT_TRUE(plan.Advance(4 * MiB, 100));
    plan.Release(4 * MiB);
    EXPECT_EQ(plan.At(4 * MiB).owner, -1);
    EXPECT_EQ(plan.At(4 * MiB).Next(), 4 * MiB + 100);
    // The released range comes before the untouched third one.
    EXPECT_EQ(plan.Take(2), 4 * MiB);
    EXPECT_EQ(plan.Done(), 100u);
}

TEST(RangePlan, ThePrefixEndsAtTheFirstGap)
{
    RangePlan plan(12 * MiB, 3);
    ASSERT_TRUE(plan.Advance(4 * MiB, 4 * MiB));  // the middle range, ahead of the prefix
    EXPECT_EQ(plan.Prefix(), 0u);
    ASSERT_TRUE(plan.Advance(0, 4 * MiB - 1));
    EXPECT_EQ(plan.Prefix(), 4 * MiB - 1);
    ASSERT_TRUE(plan.Advance(0, 1));
    EXPECT_EQ(plan.Prefix(), 8 * MiB) << "the middle range joins the prefix at once";
    ASSERT_TRUE(plan.Advance(8 * MiB, 4 * MiB));
    EXPECT_TRUE(plan.Complete());
    EXPECT_EQ(plan.Done(), 12 * MiB);
}

TEST(RangePlan, GoesOnFromKeptRangesSplittingOnlyWhatIsMissing)
{
    struct Row
    {
        const char* name;
        std::uint64_t size;
        std::vector<ByteRange> kept;
        std::vector<std::uint64_t> lengths;  // every range, kept ones included
        int connections;                     // worth opening, of 4
    };
    const Row rows[] = {
        {"a kept prefix: the rest split for every connection",
         64 * MiB,
         {{0, 16 * MiB}},
         {16 * MiB, 12 * MiB, 12 * MiB, 12 * MiB, 12 * MiB},
         4},
        {"four partly fetched quarters: each gap by its share of 34 MiB missing, rounded up",
         64 * MiB,
         {{0, 10 * MiB}, {16 * MiB, 20 * MiB}, {32 * MiB, 47 * MiB}, {48 * MiB, 49 * MiB}},
         {10 * MiB, 6 * MiB, 4 * MiB, 6 * MiB, 6 * MiB, 15 * MiB, 1 * MiB, 1 * MiB, 15 * MiB / 2,
          15 * MiB / 2},
         4},
        {"gaps under two parts are not split",
         10 * MiB,
         {{2 * MiB, 3 * MiB}},
         {2 * MiB, 1 * MiB, 7 * MiB},
         2},
        {"everything kept: nothing to fetch", 9 * MiB, {{0, 9 * MiB}}, {9 * MiB}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RangePlan plan(row.size, 4, row.kept);
        EXPECT_EQ(Lengths(plan), row.lengths);
        EXPECT_EQ(plan.Connections(), row.connections);
        EXPECT_EQ(plan.DoneRanges(), row.kept);
        std::uint64_t kept = 0;
        for (const ByteRange& range : row.kept)
            kept += range.end - range.first;
        EXPECT_EQ(plan.Done(), kept);
        EXPECT_EQ(plan.Complete(), kept == row.size);
        // Kept ranges are nobody's to fetch; the first one taken is the lowest gap.
        const auto first = plan.Take(0);
        if (kept < row.size) {
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(plan.At(*first).done, 0u);
        } else {
            EXPECT_FALSE(first.has_value());
        }
    }
}

TEST(RangePlan, DoneRangesJoinNeighboursAndFollowTheBytesIn)
{
    RangePlan plan(12 * MiB, 3);
    ASSERT_TRUE(plan.Advance(0, 4 * MiB));
    ASSERT_TRUE(plan.Advance(4 * MiB, 1 * MiB));
    ASSERT_TRUE(plan.Advance(8 * MiB, 2));
    EXPECT_EQ(plan.DoneRanges(), (std::vector<ByteRange>{{0, 5 * MiB}, {8 * MiB, 8 * MiB + 2}}));
}

}  // namespace
