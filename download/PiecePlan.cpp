/*
 * Cuts a payload into fixed-length pieces and tracks which connection fetches which run of them
 * from which mirror, using only times and byte counts the caller passes in. Assign ranks the
 * mirrors, then gives a free connection the lowest run of missing pieces (TakeMissing) or, with
 * none left, a share of another connection's work (TakeOver); Start marks that run Fetching, and
 * RequestFor turns it into a byte range. Received adds written bytes to the current piece and to
 * its mirror, and Verdict then either verifies the piece and moves on or resets it and blames its
 * mirrors. Release returns a connection's unfinished pieces and folds its bytes and time into its
 * mirror's decayed figures; Failed, Drop and ResetPiece build on it and record cut connections for
 * TakeCuts. Done, verified and first-unverified counts are kept up to date at each change rather
 * than recomputed.
 */
#include "download/PiecePlan.h"

#include <algorithm>
#include <tuple>

namespace download {

namespace {

// How much a finished request's figures keep of those before it: recent requests weigh most,
// so a mirror that slows down is seen as slow within a few requests.
constexpr double kKeep = 0.7;
// A request's own rate counts once it has run this long; before, its mirror's.
constexpr double kOwnRateAfter = 0.25;
// Less time than this tells nothing of a rate; with no byte at all, this much.
constexpr double kLeastTime = 0.02;
constexpr double kLeastTimeWithoutBytes = 0.5;

bool Contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The length is clamped to at least 1 so the loop advances, and attempts to at least 1 so Failed
// can drop a mirror. A size of 0 gives no pieces, so Complete is true at once.
PiecePlan::PiecePlan(std::uint64_t size, std::uint64_t length, int mirrors, int connections,
                     int attempts)
    : m_nSize(size),
      m_nLength(std::max<std::uint64_t>(1, length)),
      m_nAttempts(std::max(1, attempts)),
      m_mirrors(static_cast<std::size_t>(std::max(1, mirrors))),
      m_connections(static_cast<std::size_t>(std::max(1, connections)))
{
    // Size 10 with length 4 gives [0,4), [4,8) and [8,10).
    for (std::uint64_t begin = 0; begin < size; begin += m_nLength) {
        Piece piece;
        piece.begin = begin;
        piece.end = std::min(size, begin + m_nLength);
        m_pieces.push_back(piece);
    }
}

void PiecePlan::SetVerified(std::size_t piece)
{
    Piece& one = m_pieces.at(piece);
    // A second call for the same piece changes no count.
    if (one.state == PieceState::Verified)
        return;
    // Adds only the bytes not counted yet, so m_nDone stays the sum of every piece's done.
    m_nDone += one.end - one.begin - one.done;
    one.done = one.end - one.begin;
    Verify(piece);
}

void PiecePlan::Verify(std::size_t piece)
{
    m_pieces[piece].state = PieceState::Verified;
    m_pieces[piece].owner = -1;
    ++m_nVerified;
    // Pieces never leave Verified (ResetPiece returns early on them), so this index only moves
    // forward. With pieces 0 and 2 verified and the index at 1, verifying 1 moves it to 3.
    while (m_nFirstUnverified < m_pieces.size() &&
           m_pieces[m_nFirstUnverified].state == PieceState::Verified)
        ++m_nFirstUnverified;
}

bool PiecePlan::MayServe(int mirror, const Piece& piece) const
{
    // A mirror is barred from a piece only when dropped or in its wrongFrom; being a suspect only
    // defers it.
    return m_mirrors[static_cast<std::size_t>(mirror)].live && !Contains(piece.wrongFrom, mirror);
}

bool PiecePlan::HasMissing(int mirror, bool clean) const
{
    return std::any_of(m_pieces.begin(), m_pieces.end(), [this, mirror, clean](const Piece& piece) {
        return piece.state == PieceState::Missing && MayServe(mirror, piece) &&
               !(clean && Contains(piece.suspects, mirror));
    });
}

// Bytes and seconds of its running requests add to its decayed totals, so concurrent requests give
// a rate per connection. Two requests of 1 s each, with 500 and 1500 bytes and nothing finished,
// give 1000 bytes per second.
std::optional<double> PiecePlan::Rate(int mirror, double now) const
{
    const Mirror& one = m_mirrors.at(static_cast<std::size_t>(mirror));
    double bytes = static_cast<double>(one.bytes);
    double time = one.busy;
    for (const Connection& connection : m_connections) {
        if (connection.busy && connection.mirror == mirror) {
            bytes += static_cast<double>(connection.bytes);
            time += std::max(0.0, now - connection.startedAt);
        }
    }
    // A mirror that has sent nothing for at least 0.5 s of request time gets a rate of 0 instead
    // of none.
    if (time < kLeastTime || (bytes == 0 && time < kLeastTimeWithoutBytes))
        return std::nullopt;
    return bytes / time;
}

// The elapsed time is that of the current request only, since Start sets startedAt and zeroes
// bytes.
std::optional<double> PiecePlan::ConnectionRate(int connection, double now) const
{
    const Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    const double elapsed = now - one.startedAt;
    if (elapsed >= kOwnRateAfter)
        return static_cast<double>(one.bytes) / elapsed;
    return Rate(one.mirror, now);
}

std::vector<int> PiecePlan::Ranked(double now) const
{
    std::vector<std::optional<double>> rates;
    double known = 0;
    int count = 0;
    for (int m = 0; m < Mirrors(); ++m) {
        rates.push_back(Rate(m, now));
        if (rates.back()) {
            known += *rates.back();
            ++count;
        }
    }
    // A mirror not measured yet counts as an average one: neither shunned nor crowded.
    const double neutral = count > 0 ? known / count : 0;
    std::vector<int> ranked;
    for (int m = 0; m < Mirrors(); ++m) {
        const Mirror& one = m_mirrors[static_cast<std::size_t>(m)];
        // A mirror that failed last waits its turn, and is tried again on one connection only.
        if (one.live && one.notBefore <= now && (one.failures == 0 || one.connections == 0))
            ranked.push_back(m);
    }
    const auto key = [&](int m) {
        const Mirror& one = m_mirrors[static_cast<std::size_t>(m)];
        // Order: mirrors without a failure in a row first, then untried before tried, then the
        // faster (the rate is negated), then the less loaded, then the lower index. An untried
        // mirror thus comes before a tried one that is faster.
        return std::make_tuple(one.failures > 0, one.requests > 0,
                               -rates[static_cast<std::size_t>(m)].value_or(neutral),
                               one.connections, m);
    };
    std::sort(ranked.begin(), ranked.end(), [&](int a, int b) { return key(a) < key(b); });
    return ranked;
}

std::optional<PiecePlan::Assignment> PiecePlan::Assign(int connection, double now)
{
    if (m_connections.at(static_cast<std::size_t>(connection)).busy)
        return std::nullopt;
    // Computed once per call: the two passes and the take-over all use this order.
    const std::vector<int> ranked = Ranked(now);
    // A piece found wrong with bytes of several mirrors goes first to a mirror that had no part
    // in it; only when none can take it does one of them.
    for (const bool clean : {true, false})
        for (const int mirror : ranked)
            if (HasMissing(mirror, clean))
                return TakeMissing(connection, mirror, now);
    // Reached only when no ranked mirror may serve a missing piece. Whenever HasMissing holds,
    // TakeMissing finds a piece, so the passes above never return none.
    for (const int mirror : ranked)
        if (auto assignment = TakeOver(connection, mirror, now))
            return assignment;
    return std::nullopt;
}

std::optional<PiecePlan::Assignment> PiecePlan::TakeMissing(int connection, int mirror, double now)
{
    // The lowest missing piece this mirror may serve, one it had no part in a wrong copy of
    // first, so that a suspect piece goes to a mirror that can settle it.
    std::optional<std::size_t> first;
    // Stops at the first piece this mirror was not a suspect in. Otherwise it keeps the first
    // piece it was one in: with 3 a suspect piece and 5 a clean one, 5 is chosen.
    for (std::size_t k = 0; k < m_pieces.size(); ++k) {
        const Piece& piece = m_pieces[k];
        if (piece.state != PieceState::Missing || !MayServe(mirror, piece))
            continue;
        if (!Contains(piece.suspects, mirror)) {
            first = k;
            break;
        }
        if (!first)
            first = k;
    }
    if (!first)
        return std::nullopt;
    const std::size_t missing = static_cast<std::size_t>(
        std::count_if(m_pieces.begin(), m_pieces.end(),
                      [](const Piece& piece) { return piece.state == PieceState::Missing; }));
    // A fair share of what is missing among the connections without work, this one included,
    // so that every connection has work at the start.
    const std::size_t idle = static_cast<std::size_t>(
        std::count_if(m_connections.begin(), m_connections.end(),
                      [](const Connection& other) { return !other.busy; }));
    // The share rounds up: 10 missing pieces over 4 idle connections give 3.
    const std::size_t share =
        std::max<std::size_t>(1, (missing + idle - 1) / std::max<std::size_t>(1, idle));
    // The run is capped in pieces. Pieces of 1 MiB give at most 4, so with the share above it
    // holds at most 3.
    const std::size_t most =
        std::min(share, std::max<std::size_t>(1, static_cast<std::size_t>(kRunBytes / m_nLength)));
    std::size_t end = *first + 1;
    // The run grows only over pieces with no bytes in. The request's range runs on without gaps
    // from the first piece's Next(), so a later piece must fill from its start.
    while (end < m_pieces.size() && end - *first < most) {
        const Piece& next = m_pieces[end];
        if (next.state != PieceState::Missing || next.done > 0 || !MayServe(mirror, next) ||
            Contains(next.suspects, mirror))
            break;
        ++end;
    }
    Start(connection, mirror, *first, end, now);
    return RequestFor(connection);
}

std::optional<PiecePlan::Assignment> PiecePlan::TakeOver(int connection, int mirror, double now)
{
    const std::optional<double> rate = Rate(mirror, now);
    // The not-started end of another run: the upper half of the pieces its connection has not
    // begun, when this one would be through them before the owner reached them.
    int victim = -1;
    std::size_t from = 0;
    double latest = -1;
    for (int d = 0; d < Connections(); ++d) {
        const Connection& other = m_connections[static_cast<std::size_t>(d)];
        // A run needs at least one not-started piece past the one being written.
        if (d == connection || !other.busy || other.runEnd <= other.piece + 1)
            continue;
        const std::size_t notStarted = other.runEnd - other.piece - 1;
        // The upper half, rounded up: with piece 4 and runEnd 9, pieces 5 to 8 are not started and
        // 7 and 8 are taken.
        const std::size_t split = other.runEnd - (notStarted + 1) / 2;
        bool servable = true;
        for (std::size_t k = split; k < other.runEnd; ++k)
            servable = servable && MayServe(mirror, m_pieces[k]);
        if (!servable)
            continue;
        const double taken =
            static_cast<double>(m_pieces[other.runEnd - 1].end - m_pieces[split].begin);
        // What the owner still has to write up to its run's end, from its current piece's Next().
        const double ahead =
            static_cast<double>(m_pieces[other.runEnd - 1].end - m_pieces[other.piece].Next());
        const std::optional<double> ownerRate = ConnectionRate(d, now);
        // An owner with no rate, or a rate of 0, counts as never finishing, so it is always a
        // candidate.
        const double ownerEta = ownerRate && *ownerRate > 0 ? ahead / *ownerRate : 1e18;
        // A mirror with no rate yet gets an estimate of 0, so it qualifies against any owner.
        const double eta = rate && *rate > 0 ? taken / *rate + kStartCost : 0;
        // Of the qualifying runs, the one whose owner would finish last is split.
        if (eta < ownerEta && ownerEta > latest) {
            latest = ownerEta;
            victim = d;
            from = split;
        }
    }
    if (victim >= 0) {
        Connection& other = m_connections[static_cast<std::size_t>(victim)];
        const std::size_t end = other.runEnd;
        // The owner is not listed in m_cuts: Owns turns false once its piece reaches `from`, which
        // stops its request there.
        other.runEnd = from;  // its request stops at its new end
        for (std::size_t k = from; k < end; ++k) {
            m_pieces[k].state = PieceState::Missing;
            m_pieces[k].owner = -1;
        }
        Start(connection, mirror, from, end, now);
        return RequestFor(connection);
    }

    // The rest of a piece being fetched, when this mirror would finish it kTailMargin times
    // sooner than the connection fetching it: that request is cut, the piece goes on here.
    if (!rate || *rate <= 0)
        return std::nullopt;
    // Of the connections this mirror beats by kTailMargin, the one that would finish last loses
    // its piece.
    double slowest = 0;
    for (int d = 0; d < Connections(); ++d) {
        const Connection& other = m_connections[static_cast<std::size_t>(d)];
        if (d == connection || !other.busy || other.piece >= m_pieces.size())
            continue;
        const Piece& piece = m_pieces[other.piece];
        if (piece.owner != d || piece.Left() < kMinHandOver || !MayServe(mirror, piece))
            continue;
        const std::optional<double> otherRate = ConnectionRate(d, now);
        if (!otherRate)
            continue;
        const double left = static_cast<double>(piece.Left());
        const double otherEta = *otherRate > 0 ? left / *otherRate : 1e18;
        const double eta = left / *rate + kStartCost;
        // With 1 MiB left and this mirror at 1 MiB/s, the estimate is 1.05 s. The other connection
        // must need more than 2.1 s, that is, run slower than about 0.48 MiB/s.
        if (eta * kTailMargin < otherEta && otherEta > slowest) {
            slowest = otherEta;
            victim = d;
        }
    }
    if (victim < 0)
        return std::nullopt;
    const std::size_t piece = m_connections[static_cast<std::size_t>(victim)].piece;
    // Release puts the victim's whole run back to Missing while keeping the piece's done bytes.
    // Start then takes only that piece, and its request begins at Next(). The rest of the victim's
    // run stays Missing for others.
    Release(victim, now);
    m_cuts.push_back(victim);
    Start(connection, mirror, piece, piece + 1, now);
    return RequestFor(connection);
}

void PiecePlan::Start(int connection, int mirror, std::size_t piece, std::size_t runEnd, double now)
{
    Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    one.mirror = mirror;
    one.busy = true;
    one.piece = piece;
    one.runEnd = runEnd;
    one.startedAt = now;
    one.bytes = 0;
    // Every piece in the run is marked with the new owner, including pieces just taken from
    // another connection.
    for (std::size_t k = piece; k < runEnd; ++k) {
        m_pieces[k].state = PieceState::Fetching;
        m_pieces[k].owner = connection;
    }
    Mirror& server = m_mirrors.at(static_cast<std::size_t>(mirror));
    ++server.requests;
    ++server.connections;
}

PiecePlan::Assignment PiecePlan::RequestFor(int connection) const
{
    const Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    Assignment assignment;
    assignment.mirror = one.mirror;
    // Resumes after the bytes already in. With pieces of 4 bytes, piece 1 holding 2 bytes and
    // runEnd 3, the range is bytes 6 to 11.
    assignment.first = m_pieces[one.piece].Next();
    assignment.last = m_pieces[one.runEnd - 1].end - 1;
    return assignment;
}

void PiecePlan::Received(int connection, std::uint64_t n)
{
    Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    Piece& piece = m_pieces.at(one.piece);
    piece.done += n;
    m_nDone += n;
    // Each mirror is listed once, whatever the number of writes it served.
    if (!Contains(piece.servedBy, one.mirror))
        piece.servedBy.push_back(one.mirror);
    one.bytes += n;
    Mirror& server = m_mirrors.at(static_cast<std::size_t>(one.mirror));
    server.received += n;
    server.sinceFailure += n;
    // After 1 MiB from this mirror since its last failure, it no longer sorts last in Ranked, and
    // Failed counts again from zero.
    if (server.sinceFailure >= kHealedAfter)
        server.failures = 0;
}

bool PiecePlan::PieceFull(int connection) const
{
    const Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    // The index check matters once Verdict has moved the connection past its last piece.
    return one.piece < m_pieces.size() && m_pieces[one.piece].Left() == 0;
}

bool PiecePlan::Owns(int connection) const
{
    const Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    // False when the request is over, when the run ended (at its end, or cut short by TakeOver),
    // or when the piece now belongs to another connection.
    return one.busy && one.piece < one.runEnd && one.piece < m_pieces.size() &&
           m_pieces[one.piece].owner == connection;
}

bool PiecePlan::Verdict(int connection, bool right)
{
    Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    const std::size_t index = one.piece;
    Piece& piece = m_pieces.at(index);
    if (right) {
        Verify(index);
        // After a right verdict the connection stays busy until Ended or Failed releases it.
        ++one.piece;
        return Owns(connection);
    }
    // Copied because Drop and ResetPiece change the piece while the list is still in use.
    const std::vector<int> servedBy = piece.servedBy;
    ++m_nChanges;
    // Drop releases every connection on that mirror, this one included, so the check on busy below
    // may find it already free.
    if (servedBy.size() == 1) {
        piece.wrongFrom.push_back(servedBy.front());
        Drop(servedBy.front(), "piece " + std::to_string(index) + " was wrong",
             DropReason::Spoiled);
    } else {
        // Bytes of several mirrors: nothing tells which one was wrong. The piece goes first to
        // a mirror that had no part in it, and is then all of one mirror's.
        for (const int mirror : servedBy)
            if (!Contains(piece.suspects, mirror))
                piece.suspects.push_back(mirror);
    }
    ResetPiece(index);
    // Release is given startedAt as the time, so this request adds its bytes but no seconds to its
    // mirror's figures. The same holds in ResetPiece and Drop.
    if (one.busy) {
        Release(connection, one.startedAt);
        m_cuts.push_back(connection);
    }
    return false;
}

void PiecePlan::ResetPiece(std::size_t index)
{
    Piece& piece = m_pieces.at(index);
    if (piece.state == PieceState::Verified)
        return;
    // Keeps m_nDone equal to the sum of done, as the bytes thrown away leave it.
    m_nDone -= piece.done;
    piece.done = 0;
    piece.servedBy.clear();
    piece.state = PieceState::Missing;
    if (piece.owner >= 0) {
        // The connection writing it stops: its bytes would land on a piece started again.
        Connection& owner = m_connections[static_cast<std::size_t>(piece.owner)];
        if (owner.busy && owner.piece == index) {
            Release(piece.owner, owner.startedAt);
            m_cuts.push_back(piece.owner);
        }
    }
    piece.owner = -1;
}

void PiecePlan::Release(int connection, double now)
{
    Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    if (!one.busy)
        return;
    one.busy = false;
    Mirror& server = m_mirrors.at(static_cast<std::size_t>(one.mirror));
    --server.connections;
    // Decay example: 1000 bytes over 2 s, then a request of 500 bytes over 1 s, gives 1200 bytes
    // over 2.4 s, that is 500 bytes per second.
    server.bytes =
        static_cast<std::uint64_t>(static_cast<double>(server.bytes) * kKeep) + one.bytes;
    server.busy = server.busy * kKeep + std::max(0.0, now - one.startedAt);
    // Only pieces still Fetching and owned by this connection go back. Verified pieces and pieces
    // taken over are left alone, and the current piece keeps its done bytes for the next request.
    for (std::size_t k = one.piece; k < one.runEnd && k < m_pieces.size(); ++k) {
        Piece& piece = m_pieces[k];
        if (piece.owner == connection && piece.state == PieceState::Fetching) {
            piece.state = PieceState::Missing;
            piece.owner = -1;
        }
    }
}

void PiecePlan::Ended(int connection, double now)
{
    Release(connection, now);
}

void PiecePlan::Failed(int connection, double now, double retryAt, const std::string& why,
                       bool final, bool resetPiece)
{
    Connection& one = m_connections.at(static_cast<std::size_t>(connection));
    // A second report for the same request counts no second failure.
    if (!one.busy)
        return;
    const int mirror = one.mirror;
    const std::size_t piece = one.piece;
    Release(connection, now);
    // Runs after Release, so the piece is already Missing and without an owner, and ResetPiece
    // cuts nobody.
    if (resetPiece && piece < m_pieces.size())
        ResetPiece(piece);
    Mirror& server = m_mirrors.at(static_cast<std::size_t>(mirror));
    // A failure on a dropped mirror counts nothing.
    if (!server.live)
        return;
    server.sinceFailure = 0;
    ++server.failures;
    // With 3 attempts, the third failure in a row drops the mirror. Before that, Ranked leaves it
    // out until retryAt and then gives it one connection at most.
    if (final || server.failures >= m_nAttempts)
        Drop(mirror, why);
    else
        server.notBefore = retryAt;
}

void PiecePlan::Drop(int mirror, const std::string& why, DropReason reason)
{
    Mirror& server = m_mirrors.at(static_cast<std::size_t>(mirror));
    // Dropping twice changes nothing, and Changes counts the first drop only.
    if (!server.live)
        return;
    server.live = false;
    server.dropped = why;
    ++m_nChanges;
    server.noRanges = reason == DropReason::NoRanges;
    // Each connection on the mirror is released and listed, so the caller can stop its transfer.
    for (int c = 0; c < Connections(); ++c) {
        Connection& one = m_connections[static_cast<std::size_t>(c)];
        if (one.busy && one.mirror == mirror) {
            Release(c, one.startedAt);
            m_cuts.push_back(c);
        }
    }
    // Its bytes in unproven pieces stay: each piece's own hash judges them, and one found wrong
    // then goes whole to a mirror that had no part in it.
}

std::vector<int> PiecePlan::TakeCuts()
{
    std::vector<int> cuts;
    // Duplicates are removed, keeping the order in which connections were first cut.
    for (const int c : m_cuts)
        if (!Contains(cuts, c))
            cuts.push_back(c);
    m_cuts.clear();
    return cuts;
}

// Returns the lowest missing piece that every mirror is dead or barred for. Fetching pieces are
// not checked.
std::optional<std::size_t> PiecePlan::Unreachable() const
{
    for (std::size_t k = 0; k < m_pieces.size(); ++k) {
        const Piece& piece = m_pieces[k];
        if (piece.state != PieceState::Missing)
            continue;
        bool servable = false;
        for (int m = 0; m < Mirrors() && !servable; ++m)
            servable = MayServe(m, piece);
        if (!servable)
            return k;
    }
    return std::nullopt;
}

// None when no live mirror waits, so the caller has no time to wait for.
std::optional<double> PiecePlan::NextChance(double now) const
{
    std::optional<double> next;
    for (const Mirror& server : m_mirrors)
        if (server.live && server.notBefore > now)
            next = std::min(next.value_or(server.notBefore), server.notBefore);
    return next;
}

// Recomputed from the pieces at each call, unlike VerifiedCount.
std::uint64_t PiecePlan::Verified() const
{
    std::uint64_t verified = 0;
    for (const Piece& piece : m_pieces)
        if (piece.state == PieceState::Verified)
            verified += piece.end - piece.begin;
    return verified;
}

std::vector<ByteRange> PiecePlan::VerifiedRanges() const
{
    std::vector<ByteRange> ranges;
    for (const Piece& piece : m_pieces) {
        if (piece.state != PieceState::Verified)
            continue;
        // Pieces are ascending and touch, so joining with the last range is enough. Pieces 0, 1
        // and 3 of length 4 give [0,8) and [12,16).
        if (!ranges.empty() && ranges.back().end == piece.begin)
            ranges.back().end = piece.end;
        else
            ranges.push_back({piece.begin, piece.end});
    }
    return ranges;
}

}  // namespace download
