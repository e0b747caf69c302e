// The piece plan as the engine drives it, with the clock and the bytes made up: how runs of
// pieces are spread over connections and mirrors, which mirror a free connection goes to, the
// tail, a wrong piece, failing mirrors, and the figures the progress bar shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/PiecePlan.h"

using download::PiecePlan;
using State = PiecePlan::PieceState;

namespace {

constexpr std::uint64_t kL = 256 * 1024;

// `n` bytes into the connection's run, piece after piece, every piece found `right`; false
// once the connection's request no longer writes.
bool Feed(PiecePlan& plan, int connection, std::uint64_t n, bool right = true)
{
    while (n > 0) {
        if (!plan.Owns(connection))
            return false;
        const PiecePlan::Piece& piece = plan.PieceAt(plan.ConnectionAt(connection).piece);
        const std::uint64_t step = std::min(n, piece.Left());
        plan.Received(connection, step);
        n -= step;
        if (plan.PieceFull(connection) && !plan.Verdict(connection, right))
            return n == 0 && plan.ConnectionAt(connection).busy;
    }
    return true;
}

// The whole run of the connection in, each piece right.
void FinishRun(PiecePlan& plan, int connection, double now)
{
    const auto& c = plan.ConnectionAt(connection);
    Feed(plan, connection, plan.PieceAt(c.runEnd - 1).end - plan.PieceAt(c.piece).Next());
    plan.Ended(connection, now);
}

struct Expected
{
    int mirror;
    std::size_t first, end;  // pieces [first, end)
};

TEST(PiecePlan, RunsSpreadOverConnectionsAndMirrors)
{
    struct Row
    {
        const char* name;
        std::uint64_t size;
        std::uint64_t length;
        int mirrors;
        int connections;
        std::vector<std::optional<Expected>> expected;  // per connection, at the start
    };
    const Row rows[] = {
        {"three mirrors, four connections: each mirror tried, then the first again",
         16 * kL,
         kL,
         3,
         4,
         {Expected{0, 0, 4}, Expected{1, 4, 8}, Expected{2, 8, 12}, Expected{0, 12, 16}}},
        {"fewer pieces than connections: one each, the last connection without work",
         3 * kL - 5,
         kL,
         1,
         4,
         {Expected{0, 0, 1}, Expected{0, 1, 2}, Expected{0, 2, 3}, std::nullopt}},
        {"small pieces: a run is at most 4 MiB",
         64 * kL,
         kL,
         2,
         2,
         {Expected{0, 0, 16}, Expected{1, 16, 32}}},
        {"one connection, uneven share: the cap, not the share",
         40 * kL,
         kL,
         1,
         1,
         {Expected{0, 0, 16}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PiecePlan plan(row.size, row.length, row.mirrors, row.connections, 6);
        for (int c = 0; c < row.connections; ++c) {
            SCOPED_TRACE(c);
            const auto assignment = plan.Assign(c, 0);
            const auto& expected = row.expected[static_cast<std::size_t>(c)];
            ASSERT_EQ(assignment.has_value(), expected.has_value());
            if (!assignment)
                continue;
            EXPECT_EQ(assignment->mirror, expected->mirror);
            EXPECT_EQ(assignment->first, expected->first * row.length);
            EXPECT_EQ(assignment->last, std::min(row.size, expected->end * row.length) - 1);
        }
        EXPECT_TRUE(plan.TakeCuts().empty());
    }
}

TEST(PiecePlan, AFreeConnectionGoesToTheFasterMirrorPerConnection)
{
    for (const int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        PiecePlan plan(32 * kL, kL, 2, 2, 6);
        ASSERT_TRUE(plan.Assign(0, 0));
        ASSERT_TRUE(plan.Assign(1, 0));
        // The fast mirror's connection has its whole run (8 pieces) in after one second; the
        // other has 100 KiB.
        Feed(plan, 1 - fast, 100 * 1024);
        FinishRun(plan, fast, 1.0);
        EXPECT_GT(*plan.Rate(fast, 1.0), 10 * *plan.Rate(1 - fast, 1.0));
        const auto next = plan.Assign(fast, 1.0);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->mirror, fast);
        EXPECT_EQ(plan.MirrorAt(fast).requests, 2);
    }
}

TEST(PiecePlan, TheTailTakesTheNotStartedPiecesThenTheSlowPiece)
{
    PiecePlan plan(8 * kL, kL, 2, 2, 6);
    ASSERT_TRUE(plan.Assign(0, 0));  // mirror 0, pieces 0-3
    ASSERT_TRUE(plan.Assign(1, 0));  // mirror 1, pieces 4-7
    Feed(plan, 1, 10 * 1024);
    FinishRun(plan, 0, 0.5);  // mirror 0: 2 MiB/s; mirror 1: 20 KiB/s

    // The upper half of the slow run's not-started pieces, 6 and 7; the slow request goes on.
    auto next = plan.Assign(0, 0.5);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mirror, 0);
    EXPECT_EQ(next->first, 6 * kL);
    EXPECT_EQ(next->last, 8 * kL - 1);
    EXPECT_TRUE(plan.TakeCuts().empty());
    EXPECT_EQ(plan.ConnectionAt(1).runEnd, 6u);
    FinishRun(plan, 0, 0.6);

    next = plan.Assign(0, 0.6);  // piece 5, the last not started
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, 5 * kL);
    EXPECT_EQ(next->last, 6 * kL - 1);
    FinishRun(plan, 0, 0.7);

    // The rest of piece 4 from where the slow connection stands; its request is cut.
    Feed(plan, 1, 5 * 1024);
    next = plan.Assign(0, 0.7);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, 4 * kL + 15 * 1024);
    EXPECT_EQ(next->last, 5 * kL - 1);
    EXPECT_EQ(plan.TakeCuts(), std::vector<int>{1});
    EXPECT_FALSE(plan.Owns(1));
    EXPECT_FALSE(plan.ConnectionAt(1).busy);
    FinishRun(plan, 0, 0.8);
    EXPECT_TRUE(plan.Complete());
    EXPECT_EQ(plan.PieceAt(4).servedBy, (std::vector<int>{1, 0}));
}

TEST(PiecePlan, NoHandOverToAMirrorNotMuchFaster)
{
    PiecePlan plan(8 * kL, kL, 2, 2, 6);
    ASSERT_TRUE(plan.Assign(0, 0));
    ASSERT_TRUE(plan.Assign(1, 0));
    // Both at about the same rate; connection 0 is through its run first.
    Feed(plan, 1, 3 * kL + kL / 2);
    FinishRun(plan, 0, 1.0);
    EXPECT_FALSE(plan.Assign(0, 1.0).has_value());
    EXPECT_TRUE(plan.TakeCuts().empty());
    EXPECT_TRUE(plan.Owns(1));
}

TEST(PiecePlan, AWrongPieceGoesToAnotherMirrorAndItsMirrorIsDropped)
{
    PiecePlan plan(3 * kL, kL, 3, 3, 6);
    for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(plan.Assign(c, 0));  // connection c: mirror c, piece c
    Feed(plan, 0, kL / 2);
    const std::uint64_t before = plan.Done();
    EXPECT_FALSE(Feed(plan, 1, kL, false));
    // Its bytes are thrown away: the bar goes back by that piece only.
    EXPECT_EQ(plan.Done(), before);
    EXPECT_EQ(plan.PieceAt(1).state, State::Missing);
    EXPECT_EQ(plan.PieceAt(1).done, 0u);
    EXPECT_FALSE(plan.MirrorAt(1).live);
    EXPECT_EQ(plan.MirrorAt(1).dropped, "piece 1 was wrong");
    EXPECT_EQ(plan.TakeCuts(), std::vector<int>{1});

    const auto again = plan.Assign(1, 0.1);
    ASSERT_TRUE(again);
    EXPECT_NE(again->mirror, 1);
    EXPECT_EQ(again->first, kL);

    // Once no live mirror may serve it, the plan says which piece cannot be had.
    PiecePlan alone(2 * kL, kL, 2, 1, 6);
    ASSERT_TRUE(alone.Assign(0, 0));
    EXPECT_FALSE(Feed(alone, 0, kL, false));
    EXPECT_FALSE(alone.Unreachable().has_value());
    alone.Drop(1, "HTTP 404");
    EXPECT_EQ(alone.Unreachable(), std::optional<std::size_t>(0));
}

TEST(PiecePlan, AWrongPieceOfTwoMirrorsDropsNeitherAndGoesToAThird)
{
    PiecePlan plan(3 * kL, kL, 3, 3, 6);
    for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(plan.Assign(c, 0));  // connection c: mirror c, piece c
    FinishRun(plan, 1, 0.1);
    // Mirror 0 fails halfway into piece 0; mirror 1 goes on with it, and it is wrong.
    Feed(plan, 0, kL / 2);
    plan.Failed(0, 0.2, 0.2, "Connection reset", false);
    auto next = plan.Assign(1, 0.2);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mirror, 1);
    EXPECT_EQ(next->first, kL / 2);
    EXPECT_FALSE(Feed(plan, 1, kL / 2, false));
    // Nothing tells which of the two was wrong: neither is dropped.
    EXPECT_TRUE(plan.MirrorAt(0).live);
    EXPECT_TRUE(plan.MirrorAt(1).live);
    EXPECT_EQ(plan.PieceAt(0).suspects, (std::vector<int>{0, 1}));
    EXPECT_EQ(plan.TakeCuts(), std::vector<int>{1});
    // The piece goes whole to the mirror that had no part in it.
    FinishRun(plan, 2, 0.3);
    next = plan.Assign(1, 0.3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mirror, 2);
    EXPECT_EQ(next->first, 0u);
    EXPECT_EQ(next->last, kL - 1);
}

TEST(PiecePlan, AFailingMirrorWaitsGetsOneConnectionAndIsDroppedAfterItsAttempts)
{
    PiecePlan plan(16 * kL, kL, 2, 3, 3);
    ASSERT_EQ(plan.Assign(0, 0)->mirror, 0);
    ASSERT_EQ(plan.Assign(1, 0)->mirror, 1);
    plan.Failed(0, 0.0, 1.0, "Couldn't connect to server", false);
    EXPECT_EQ(plan.NextChance(0.5), std::optional<double>(1.0));
    // While it waits, a free connection goes to the other mirror.
    ASSERT_EQ(plan.Assign(0, 0.5)->mirror, 1);
    plan.Failed(1, 0.5, 2.0, "HTTP 503", false);
    // Due again, and the other waiting: tried again, on one connection only.
    ASSERT_EQ(plan.Assign(1, 1.0)->mirror, 0);
    EXPECT_FALSE(plan.Assign(2, 1.0).has_value());
    plan.Failed(1, 1.0, 1.0, "Couldn't connect to server", false);
    EXPECT_TRUE(plan.MirrorAt(0).live);
    ASSERT_EQ(plan.Assign(1, 1.0)->mirror, 0);
    plan.Failed(1, 1.0, 1.0, "Couldn't connect to server", false);
    EXPECT_FALSE(plan.MirrorAt(0).live);
    EXPECT_EQ(plan.MirrorAt(0).dropped, "Couldn't connect to server");
    EXPECT_FALSE(plan.Unreachable().has_value());
    // A failure no other request heals drops a mirror at once.
    plan.Failed(0, 1.0, 1.0, "SSL peer certificate was not OK", true);
    EXPECT_FALSE(plan.MirrorAt(1).live);
    EXPECT_EQ(plan.Unreachable(), std::optional<std::size_t>(0));
}

TEST(PiecePlan, BytesInAndVerifiedRanges)
{
    PiecePlan plan(4 * kL - 7, kL, 1, 2, 6);
    plan.SetVerified(1);
    ASSERT_TRUE(plan.Assign(0, 0));  // piece 0
    ASSERT_TRUE(plan.Assign(1, 0));  // pieces 2-3
    Feed(plan, 0, 100);
    Feed(plan, 1, kL + 10);
    EXPECT_EQ(plan.Done(), kL + 100 + kL + 10);
    EXPECT_EQ(plan.Verified(), 2 * kL);
    EXPECT_EQ(plan.VerifiedPrefix(), 0u);
    EXPECT_EQ(plan.VerifiedRanges(), (std::vector<download::ByteRange>{{kL, 3 * kL}}));
    Feed(plan, 0, kL - 100);
    Feed(plan, 1, kL - 17);
    EXPECT_TRUE(plan.Complete());
    EXPECT_EQ(plan.VerifiedRanges(), (std::vector<download::ByteRange>{{0, 4 * kL - 7}}));
}

}  // namespace
