// Which pieces of a payload are in, which connection fetches which of them from which mirror,
// and what each mirror has shown of itself: its speed per connection, its failures, and why it
// was dropped. Pure bookkeeping, no transfer and no clock of its own: the engine tells it the
// time, the bytes written and the verdict on each piece, and asks it where a free connection
// goes next. Every piece is filled from its start without gaps, so a piece's bytes in are its
// first `done` bytes; a piece is proven by its own hash, so its bytes may come from several
// mirrors, and a mirror that alone served a wrong piece gets no more work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteRange.h"

namespace download {

using base::ByteRange;

class PiecePlan
{
public:
    // One request covers a run of consecutive free pieces up to this many bytes: small pieces
    // would otherwise cost a round trip each.
    static constexpr std::uint64_t kRunBytes = 4u << 20;
    // No hand-over of fewer bytes than this: a new request costs more than it saves.
    static constexpr std::uint64_t kMinHandOver = 64u << 10;
    // A hand-over or a take-over happens only when the taker would finish at least this many
    // times sooner, so that two connections never pass a piece back and forth.
    static constexpr double kTailMargin = 2.0;
    // What a new request costs before its first byte, in seconds, when comparing finish times.
    static constexpr double kStartCost = 0.05;
    // Bytes after which a mirror's count of failures in a row starts again.
    static constexpr std::uint64_t kHealedAfter = 1u << 20;

    enum class PieceState
    {
        Missing,   // nobody fetches it; its first `done` bytes may be in
        Fetching,  // in a connection's run
        Verified,  // all in, its hash matched: never written again
    };

    struct Piece
    {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;   // exclusive
        std::uint64_t done = 0;  // bytes in from `begin`
        PieceState state = PieceState::Missing;
        int owner = -1;              // the connection whose run holds it
        std::vector<int> servedBy;   // mirrors whose bytes are in it now
        std::vector<int> wrongFrom;  // mirrors that alone served it wrong: never asked again
        std::vector<int> suspects;   // mirrors whose bytes were in it together when it was wrong

        std::uint64_t Next() const { return begin + done; }
        std::uint64_t Left() const { return end - begin - done; }
    };

    struct Mirror
    {
        bool live = true;
        std::string dropped;      // why it is no longer asked, when not live
        bool noRanges = false;    // dropped because it answers a range with the whole file
        std::uint64_t bytes = 0;  // bytes in over its finished requests, recent ones weighing most
        double busy = 0;          // seconds those requests took, weighed alike
        std::uint64_t received = 0;  // every byte written from it
        int requests = 0;            // requests started
        int connections = 0;         // connections whose request is out to it
        int failures = 0;            // failures in a row
        std::uint64_t sinceFailure = 0;
        double notBefore = 0;  // no request before this time after a failure
    };

    struct Connection
    {
        int mirror = -1;         // where its request is out, or last went
        bool busy = false;       // a request is out
        std::size_t piece = 0;   // the piece its request is writing
        std::size_t runEnd = 0;  // its run: pieces [piece, runEnd), exclusive
        double startedAt = 0;
        std::uint64_t bytes = 0;  // bytes in over the request
    };

    // A request to make: bytes [first, last] of `mirror` for the connection's run.
    struct Assignment
    {
        int mirror = -1;
        std::uint64_t first = 0;
        std::uint64_t last = 0;  // inclusive
    };

    // `size` bytes in pieces of `length` (the last may be shorter), served by `mirrors`, over
    // `connections`; a mirror is dropped after `attempts` failures in a row.
    PiecePlan(std::uint64_t size, std::uint64_t length, int mirrors, int connections, int attempts);

    std::uint64_t Size() const { return m_nSize; }
    std::size_t PieceCount() const { return m_pieces.size(); }
    const Piece& PieceAt(std::size_t index) const { return m_pieces.at(index); }
    const Mirror& MirrorAt(int index) const { return m_mirrors.at(index); }
    const Connection& ConnectionAt(int index) const { return m_connections.at(index); }
    int Mirrors() const { return static_cast<int>(m_mirrors.size()); }
    int Connections() const { return static_cast<int>(m_connections.size()); }

    // A piece found in the file already proven (an earlier run's).
    void SetVerified(std::size_t piece);

    // The next request of free connection `connection` at time `now`, or none for now: the best
    // live mirror that may be asked (untried ones first, so that each is measured, then the
    // fastest per connection; one that failed last gets at most one connection), and on it the
    // lowest run of missing pieces it did not serve wrong, up to kRunBytes and a fair share.
    // With nothing missing, the tail: the not-started end of another connection's run, else the
    // rest of a piece another connection would finish later than this one; that connection's
    // request is then cut (see TakeCuts).
    std::optional<Assignment> Assign(int connection, double now);

    // `n` bytes of the connection's current piece were written at its Next().
    void Received(int connection, std::uint64_t n);
    // Whether the connection's current piece is all in.
    bool PieceFull(int connection) const;
    // The verdict on the connection's current, full piece. Right: verified, and the connection
    // goes on to the next piece of its run (false when its run is over). Wrong: its bytes are
    // thrown away and it goes back to missing, for another mirror; the mirror that alone served
    // it is dropped. Returns whether the connection's request goes on writing.
    bool Verdict(int connection, bool right);

    // The connection's request ended well or was cut by the engine; what it held goes back.
    void Ended(int connection, double now);
    // The connection's request failed: a failure in a row for its mirror, which waits until
    // `retryAt`, or is dropped with `why` once it has failed `attempts` times in a row, or at
    // once when `final`. With `resetPiece`, the bytes of its current piece are thrown away.
    void Failed(int connection, double now, double retryAt, const std::string& why, bool final,
                bool resetPiece = false);
    enum class DropReason
    {
        Failing,   // out of attempts, or a failure no other request heals
        NoRanges,  // it answers a range with the whole file
        Spoiled,   // it alone served a wrong piece
    };
    // The mirror is dropped with `why`: its requests are cut and it gets no more work.
    void Drop(int mirror, const std::string& why, DropReason reason = DropReason::Failing);

    // Connections whose request the plan ended (a hand-over, a dropped mirror): the engine cuts
    // their transfers. Each is listed once.
    std::vector<int> TakeCuts();

    // Whether the connection still owns its current piece: when not, its request must stop.
    bool Owns(int connection) const;

    // A missing piece no live mirror can serve: the download cannot complete.
    std::optional<std::size_t> Unreachable() const;
    // When a mirror that waits after a failure may be asked again, the earliest.
    std::optional<double> NextChance(double now) const;

    // Bytes in: verified pieces and the bytes in of the others.
    std::uint64_t Done() const { return m_nDone; }
    std::uint64_t Verified() const;
    std::size_t VerifiedCount() const { return m_nVerified; }
    // The end of the run of verified pieces from byte 0.
    std::uint64_t VerifiedPrefix() const
    {
        return m_nFirstUnverified < m_pieces.size() ? m_pieces[m_nFirstUnverified].begin : m_nSize;
    }
    bool Complete() const { return m_nVerified == m_pieces.size(); }
    // Counts the drops and the wrong pieces: only they make a piece unreachable, so Unreachable
    // is worth asking again only when this changed.
    int Changes() const { return m_nChanges; }
    // The verified pieces as ascending byte ranges, neighbours joined.
    std::vector<ByteRange> VerifiedRanges() const;

    // The mirror's bytes per second per connection at `now`, its running requests included;
    // none while too little is known.
    std::optional<double> Rate(int mirror, double now) const;

private:
    // Whether `mirror` may serve piece `piece`.
    bool MayServe(int mirror, const Piece& piece) const;
    // Whether the mirror has missing pieces it may serve; `clean`: pieces it had no part in a
    // wrong copy of.
    bool HasMissing(int mirror, bool clean) const;
    // The connection's current request's own rate when it has run long enough, else its
    // mirror's.
    std::optional<double> ConnectionRate(int connection, double now) const;
    // Live mirrors that may be asked now, best first.
    std::vector<int> Ranked(double now) const;
    void Start(int connection, int mirror, std::size_t piece, std::size_t runEnd, double now);
    // The connection's request is over: its time and bytes go to its mirror's rate, its run
    // back to the plan.
    void Release(int connection, double now);
    void ResetPiece(std::size_t piece);
    // The piece is verified: the counts and the verified prefix follow.
    void Verify(std::size_t piece);
    std::optional<Assignment> TakeMissing(int connection, int mirror, double now);
    std::optional<Assignment> TakeOver(int connection, int mirror, double now);
    Assignment RequestFor(int connection) const;

    std::uint64_t m_nSize;
    std::uint64_t m_nLength;
    int m_nAttempts;
    std::vector<Piece> m_pieces;
    std::vector<Mirror> m_mirrors;
    std::vector<Connection> m_connections;
    std::vector<int> m_cuts;
    // Kept as they change: the engine asks for them at every step.
    std::uint64_t m_nDone = 0;
    std::size_t m_nVerified = 0;
    std::size_t m_nFirstUnverified = 0;
    int m_nChanges = 0;
};

}  // namespace download
