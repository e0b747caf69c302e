/*
 * Fetches a payload cut into hashed pieces, driving its connections through a single curl multi
 * handle on one thread. The constructor builds a PiecePlan from the payload's size, piece length,
 * addresses and tuning. Run first rehashes kept pieces, then loops: it checks for cancellation,
 * advances the whole-file digest, notes the verified ranges, reports progress, and starts idle
 * connections or waits. The transfer callbacks OnHead and OnBody move each connection through its
 * states, write bytes and hash pieces; Finish then turns the final state into plan calls (Ended,
 * Drop, Failed). m_plan, m_validators, m_hashes and m_finalCause are shared by the loop and the
 * callbacks, and every exit taken once the connections exist reports per mirror.
 */
#include "download/PieceDownload.h"

#include <algorithm>
#include <cstring>

#include "download/DownloadPolicy.h"

namespace download {

namespace {

using State = PieceDownload::ConnectionState;

// Idle connections ask the plan again at least this often (seconds) while nothing else changes:
// the tail's decisions follow the rates as they are measured.
constexpr double kAssignEvery = 0.05;
// Kept pieces are read back in blocks of this.
constexpr std::size_t kReadBlock = 1u << 20;
// A record of kept bytes needs a validator; pieces prove their bytes without one, so a record
// of a download with pieces names this one when no mirror sent one: it matches no answer.
constexpr const char* kNoValidator = "*";

// Keeps the count of parallel connections between 1 and 8, whatever the tuning asks: 0 gives 1 and
// 12 gives 8.
int Connections(const Tuning& tuning)
{
    return std::clamp(tuning.connections, 1, 8);
}

// Accepts exactly 64 lower-case hex digits; any other length, or an upper-case or non-hex
// character, gives nullopt.
std::optional<std::array<unsigned char, 32>> ParseDigest(const std::string& hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    std::array<unsigned char, 32> bytes{};
    for (std::size_t k = 0; k < 32; ++k) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = hex[2 * k + j];
            // The high nibble is shifted in first, so "ab" gives 10 << 4 | 11 = 171.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        bytes[k] = static_cast<unsigned char>(value);
    }
    return bytes;
}

}  // namespace

// The initializers rely on the header's declaration order: m_addresses comes before m_validators
// and m_plan, both of which are sized from it. A payload without a size or pieces gives the plan 0
// for either value.
PieceDownload::PieceDownload(DownloadContext& context)
    : m_context(context),
      m_file(context.File()),
      m_addresses(context.request.payload.Addresses()),
      m_validators(m_addresses.size()),
      m_plan(context.request.payload.size.value_or(0),
             context.request.payload.pieces ? context.request.payload.pieces->length : 0,
             static_cast<int>(m_addresses.size()), Connections(context.request.tuning),
             context.request.tuning.attempts),
      m_random(std::random_device{}()),
      m_start(std::chrono::steady_clock::now())
{
    // A digest that does not parse still takes its slot as a value-initialized array, so
    // m_expected keeps one entry per listed hash; Run compares that count with the plan's piece
    // count before any fetch.
    if (const auto& pieces = context.request.payload.pieces)
        for (const std::string& hex : pieces->sha256)
            m_expected.push_back(ParseDigest(hex).value_or(Sha256{}));
    // One slot per piece, empty until that piece's first bytes arrive in OnBody.
    m_hashes.resize(m_plan.PieceCount());
}

// m_connections is declared after m_pMulti, so it is destroyed first; StopAll here takes the
// handles out while the multi handle still exists.
PieceDownload::~PieceDownload()
{
    StopAll();
    m_context.StopDigest();
}

void PieceDownload::SetState(Connection& connection, ConnectionState state)
{
    connection.state = state;
}

double PieceDownload::Now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

std::string PieceDownload::NameOf(int mirror) const
{
    const std::string& url = m_addresses.at(static_cast<std::size_t>(mirror));
    std::string name = HostOf(url);
    if (CURLU* parsed = curl_url()) {
        char* port = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, 0) == CURLUE_OK && port)
            name += std::string(":") + port;
        // Runs whether or not a port came back; port stays nullptr when none was read.
        curl_free(port);
        curl_url_cleanup(parsed);
    }
    return name;
}

// Names every mirror: a dropped one with its drop reason, a live one as having served the piece
// wrong, for example "no mirror left for piece 3 (h:8443: HTTP 404 to bytes 0-262143; g served it
// wrong)".
std::string PieceDownload::Unreachable(std::size_t piece) const
{
    std::string why;
    for (int m = 0; m < m_plan.Mirrors(); ++m) {
        const PiecePlan::Mirror& mirror = m_plan.MirrorAt(m);
        if (!mirror.live)
            why += (why.empty() ? "" : "; ") + NameOf(m) + ": " + mirror.dropped;
        else
            why += (why.empty() ? "" : "; ") + NameOf(m) + " served it wrong";
    }
    return "no mirror left for piece " + std::to_string(piece) + " (" + why + ")";
}

// Only connections with a request out are touched and marked Closed; idle ones keep their state.
void PieceDownload::StopAll()
{
    for (auto& connection : m_connections) {
        if (connection->running) {
            curl_multi_remove_handle(m_pMulti.get(), connection->running);
            connection->transfer.End(CURLE_ABORTED_BY_CALLBACK);
            connection->running = nullptr;
            SetState(*connection, State::Closed);
        }
    }
}

// The list is cleared and rebuilt from the plan each time, so calling it on every exit repeats
// nothing. A verified piece is listed under every mirror in its servedBy.
void PieceDownload::Report()
{
    Result& result = m_context.result;
    result.mirrors.clear();
    for (int m = 0; m < m_plan.Mirrors(); ++m) {
        MirrorReport report;
        report.url = m_addresses[static_cast<std::size_t>(m)];
        report.bytes = m_plan.MirrorAt(m).received;
        report.dropped = m_plan.MirrorAt(m).dropped;
        for (std::size_t k = 0; k < m_plan.PieceCount(); ++k) {
            const PiecePlan::Piece& piece = m_plan.PieceAt(k);
            if (piece.state == PiecePlan::PieceState::Verified &&
                std::find(piece.servedBy.begin(), piece.servedBy.end(), m) != piece.servedBy.end())
                report.pieces.push_back(k);
        }
        result.mirrors.push_back(std::move(report));
    }
}

// Returns true when nothing was kept. It returns false only when a digest context cannot be set
// up; a read failure or a wrong hash just leaves that piece for fetching.
bool PieceDownload::ProveKept()
{
    const auto& kept = m_context.keeper.Found();
    if (!kept)
        return true;
    std::vector<char> block(kReadBlock);
    for (std::size_t k = 0; k < m_plan.PieceCount(); ++k) {
        const PiecePlan::Piece& piece = m_plan.PieceAt(k);
        const bool inside =
            std::any_of(kept->ranges.begin(), kept->ranges.end(), [&piece](const ByteRange& range) {
                // A piece counts only when it lies wholly inside one kept range: piece [262144,
                // 524288) against range [0, 409600) is outside and is fetched again.
                return range.first <= piece.begin && piece.end <= range.end;
            });
        if (!inside)
            continue;
        std::unique_ptr<EVP_MD_CTX, DigestCleanup> digest(EVP_MD_CTX_new());
        if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
            return false;
        bool read = true;
        // Reads in 1 MiB blocks, the last one shortened by the min: a 1.5 MiB piece takes one
        // block of 1 MiB and one of 0.5 MiB.
        for (std::uint64_t at = piece.begin; read && at < piece.end; at += kReadBlock) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, piece.end - at));
            read = m_file.ReadAt(at, block.data(), n) &&
                   EVP_DigestUpdate(digest.get(), block.data(), n) == 1;
        }
        Sha256 sum{};
        unsigned int length = 0;
        if (read && EVP_DigestFinal_ex(digest.get(), sum.data(), &length) == 1 &&
            sum == m_expected[k])
            m_plan.SetVerified(k);
    }
    // What the record holds from now on is what the pieces proved.
    m_context.keeper.Note(kNoValidator, m_plan.VerifiedRanges());
    return true;
}

PieceDownload::End PieceDownload::Run()
{
    Result& result = m_context.result;
    const auto& pieces = m_context.request.payload.pieces;
    // The reply reader lets no other shape through; a payload that slipped past it is fetched as
    // a whole file.
    if (!pieces || m_expected.size() != m_plan.PieceCount() || m_plan.PieceCount() == 0 ||
        !m_context.request.payload.sha256) {
        // A payload outside these rules skips every piece step and goes to the whole-file path.
        m_context.Note("the pieces do not fit the payload: fetched as a whole");
        return End::Whole;
    }
    // Runs before the space check so that kept, proven bytes lower what Done leaves to fetch.
    if (!ProveKept()) {
        result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return End::Failed;
    }
    // Asks only for the bytes still missing: with a 100 MiB payload of which 40 MiB is proven, 60
    // MiB must fit.
    if (auto lack = m_context.LackOfSpace(m_plan.Size() - m_plan.Done(), m_plan.Size())) {
        result.cause = *lack;
        return End::Failed;
    }
    if (!m_context.StartDigest()) {
        result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return End::Failed;
    }
    // The multi handle is created only after every check that can fail without network traffic.
    m_pMulti.reset(curl_multi_init());
    if (!m_pMulti) {
        result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return End::Failed;
    }
    // One TCP connection per connection, as the segmented engine keeps it.
    curl_multi_setopt(m_pMulti.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    // Connection k matches the plan's connection index k; the plan decides how many exist.
    for (int k = 0; k < m_plan.Connections(); ++k)
        m_connections.push_back(std::make_unique<Connection>(*this, k));

    // May be null: then the whole-file check at the end is skipped and only the pieces vouch for
    // the file.
    InOrderDigest* digest = m_context.Digest();
    // Every return through this lambda fills the mirror reports first.
    const auto end = [this](End value) {
        Report();
        return value;
    };
    // Starts true so the first pass assigns work at once instead of waiting out kAssignEvery.
    bool changed = true;
    // What the loop last looked at, so that it does the costly steps only when they changed.
    std::size_t noted = m_plan.VerifiedCount();
    int checked = -1;
    for (;;) {
        if (m_context.cancel.IsCancelled())
            return end(End::Abandoned);
        // Feeds the whole-file digest, in order, up to the end of the contiguous verified prefix
        // on each pass. A read failure restarts the record, since the file can no longer be
        // trusted.
        if (digest && !digest->CatchUp(m_plan.VerifiedPrefix(), false)) {
            result.cause = "cannot read back the file in " + m_file.Folder();
            m_context.keeper.Restarted();
            return end(End::Failed);
        }
        // Rewrites the record only when another piece has been proven; passes that proved nothing
        // skip the write.
        if (m_plan.VerifiedCount() != noted) {
            noted = m_plan.VerifiedCount();
            // The first address's validator, once a 206 has named one; until then the placeholder
            // that matches no answer.
            m_context.keeper.Note(m_validators[0].empty() ? kNoValidator : m_validators[0],
                                  m_plan.VerifiedRanges());
        }
        // A progress callback that declines counts as a cancel, so the transfers' own progress
        // checks stop them too.
        if (!m_context.progress.Progress(m_plan.Done(), m_plan.Size())) {
            m_context.cancel.Cancel();
            return end(End::Abandoned);
        }
        // Set by Start or Finish for failures that end the whole download; read here once per
        // pass.
        if (m_finalCause) {
            result.cause = *m_finalCause;
            return end(End::Failed);
        }
        // Checked before Unreachable, so a finished download is never failed for a mirror that
        // dropped late.
        if (m_plan.Complete())
            break;
        // The costly Unreachable check runs only when the plan's change count has moved since the
        // last pass.
        const bool dropped = m_plan.Changes() != checked;
        checked = m_plan.Changes();
        if (const auto piece = dropped ? m_plan.Unreachable() : std::nullopt) {
            // Only the first address falling back to whole answers leads to a plain request;
            // losing ranges on any other mirror fails the download. The record restarts because
            // that request writes from byte 0.
            if (m_plan.MirrorAt(0).noRanges) {
                // The first address serves the file, only not in ranges: one plain request.
                m_context.keeper.Restarted();
                m_context.StopDigest();
                Report();
                return End::Whole;
            }
            result.cause = Unreachable(*piece);
            return end(End::Failed);
        }

        const double now = Now();
        const int running = StartIdle(now, changed);
        changed = false;
        // Nothing is running, so the loop sleeps until the plan's next chance instead of polling:
        // next 2.5 s and now 2.0 s give 500 ms, with 1 ms at least. A false from WaitFor means
        // cancelled.
        if (running == 0) {
            const std::optional<double> next = m_plan.NextChance(now);
            if (!next) {
                // Nothing runs, nothing waits, and pieces are missing: should not be; said
                // plainly rather than looping.
                result.cause = "no mirror has work for the missing pieces";
                return end(End::Failed);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::duration<double>(*next - now));
            if (!m_context.cancel.WaitFor(std::max(wait, std::chrono::milliseconds(1))))
                return end(End::Abandoned);
            changed = true;
            continue;
        }
        const int finished = Perform();
        changed = finished > 0;
        if (!changed) {
            // Polls at most 100 ms, less when the plan's next chance is sooner: next 0.03 s ahead
            // gives 30 ms. An idle connection caps it at 50 ms.
            int wait = 100;
            if (const std::optional<double> next = m_plan.NextChance(now))
                wait = static_cast<int>(std::clamp((*next - now) * 1000.0, 0.0, 100.0));
            // Short while a connection is idle: the tail is decided as the rates come in.
            if (std::any_of(m_connections.begin(), m_connections.end(),
                            [](const auto& c) { return c->state == State::Idle; }))
                wait = std::min(wait, static_cast<int>(kAssignEvery * 1000));
            // Returns on socket activity or at the timeout, whichever comes first.
            curl_multi_poll(m_pMulti.get(), nullptr, 0, wait, nullptr);
        }
    }

    // Every piece is proven: whatever still runs is not waited for.
    StopAll();
    // The loop has broken out with every piece verified.
    if (digest) {
        if (!digest->CatchUp(m_plan.Size())) {
            result.cause = "cannot read back the file in " + m_file.Folder();
            m_context.keeper.Restarted();
            return end(End::Failed);
        }
        // Every piece matched its hash, so the file is what the pieces describe: a whole that
        // differs means the reply contradicts itself, and fetching again would change nothing.
        if (digest->Finish() != m_context.request.payload.sha256) {
            // A mismatch is final, so the record restarts instead of keeping proven bytes from an
            // inconsistent reply.
            result.cause = "SHA-256 mismatch, expected " + *m_context.request.payload.sha256;
            m_context.keeper.Restarted();
            return end(End::Failed);
        }
    }
    // Commit receives the whole-file hash as well; on failure it writes the cause itself.
    if (!m_file.Commit(m_plan.Size(), m_context.request.payload.sha256, &result.cause))
        return end(End::Failed);
    return end(End::Complete);
}

// Counts running requests before starting any, so the due check can see that nothing runs.
int PieceDownload::StartIdle(double now, bool changed)
{
    int running = 0;
    for (const auto& connection : m_connections)
        running += connection->running != nullptr;
    // With nothing running, now: the loop would otherwise wait for nothing.
    const bool due = changed || running == 0 || now - m_lastAssign >= kAssignEvery;
    // Counted again after the starts, since Start may add requests.
    running = 0;
    if (due)
        m_lastAssign = now;
    for (auto& connection : m_connections) {
        // Once a final cause is set, no new request starts; the loop ends on its next pass.
        if (due && connection->state == State::Idle && !m_finalCause)
            Start(*connection, now);
        running += connection->running != nullptr;
    }
    return running;
}

// Returns false when the plan has nothing for this connection now, or when setup fails; a setup
// failure also sets the final cause. An existing handle is set up again only when the assignment
// changes mirrors.
bool PieceDownload::Start(Connection& connection, double now)
{
    const Tuning& tuning = m_context.request.tuning;
    const std::optional<PiecePlan::Assignment> assignment = m_plan.Assign(connection.index, now);
    CutRequests();  // a hand-over ends the request it takes from
    if (!assignment)
        return false;
    if (connection.mirror != assignment->mirror) {
        if (const CURLcode code =
                connection.transfer.Setup(m_addresses[static_cast<std::size_t>(assignment->mirror)],
                                          tuning.connectTimeout, tuning.stallTime);
            code != CURLE_OK) {
            m_plan.Ended(connection.index, now);
            m_finalCause = curl_easy_strerror(code);
            connection.mirror = -1;
            return false;
        }
        connection.mirror = assignment->mirror;
    }
    connection.first = assignment->first;
    connection.last = assignment->last;
    connection.why.clear();
    RangedTransfer::Request request;
    request.first = connection.first;
    request.last = connection.last;
    // Empty until the mirror's first accepted 206 names its version; after that each request
    // carries If-Range.
    request.ifRange = m_validators[static_cast<std::size_t>(connection.mirror)];
    CURL* curl = connection.transfer.Begin(request, connection);
    if (!curl || curl_multi_add_handle(m_pMulti.get(), curl) != CURLM_OK) {
        connection.transfer.End(CURLE_FAILED_INIT);
        m_plan.Ended(connection.index, now);
        m_finalCause = curl_easy_strerror(CURLE_FAILED_INIT);
        return false;
    }
    connection.running = curl;
    SetState(connection, State::Running);
    // Holds the highest connection index used plus one, not the number running at once.
    m_context.result.connections = std::max(m_context.result.connections, connection.index + 1);
    ++m_context.result.attempts;
    return true;
}

// A Closed connection stays Closed; any other state returns to Idle even if no request was out.
int PieceDownload::CutRequests()
{
    int cut = 0;
    for (const int index : m_plan.TakeCuts()) {
        Connection& connection = *m_connections.at(static_cast<std::size_t>(index));
        if (connection.running) {
            ++cut;
            curl_multi_remove_handle(m_pMulti.get(), connection.running);
            connection.transfer.End(CURLE_ABORTED_BY_CALLBACK);
            connection.running = nullptr;
        }
        if (connection.state != State::Closed)
            SetState(connection, State::Idle);
    }
    return cut;
}

int PieceDownload::Perform()
{
    int stillRunning = 0;
    curl_multi_perform(m_pMulti.get(), &stillRunning);
    int finished = 0;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_pMulti.get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        // Finds the connection by its handle; a done message for a handle no connection holds is
        // skipped.
        for (auto& connection : m_connections) {
            if (connection->running == message->easy_handle) {
                curl_multi_remove_handle(m_pMulti.get(), connection->running);
                // Cleared before Finish, so the connection no longer has a request out when Finish
                // judges it.
                connection->running = nullptr;
                Finish(*connection, message->data.result);
                ++finished;
                break;
            }
        }
    }
    // Pieces found wrong and mirrors dropped while the bytes came in end other requests.
    return finished + CutRequests();
}

// Jitter is drawn from [-1, 1) unless the tuning supplies it. The attempt number is the mirror's
// failures plus one, and a Retry-After value feeds RetryWait. For example, now 10.0 s with a 2 s
// wait gives 12.0.
double PieceDownload::RetryAt(int mirror, const std::string& retryAfter, double now)
{
    const Tuning& tuning = m_context.request.tuning;
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    const double jitter = tuning.jitter ? tuning.jitter() : spread(m_random);
    const auto planned =
        RetryWait(m_plan.MirrorAt(mirror).failures + 1, jitter, ParseRetryAfter(retryAfter));
    const auto wait = tuning.wait ? tuning.wait(planned) : planned;
    return now + std::chrono::duration<double>(wait).count();
}

// The transfer is over: what its state says becomes of the mirror and the connection.
void PieceDownload::Finish(Connection& connection, CURLcode code)
{
    // The state is read before being reset to Idle, because the switch below depends on what the
    // callbacks set.
    const RangedTransfer::Outcome outcome = connection.transfer.End(code);
    const State state = connection.state;
    const int index = connection.index;
    const int mirror = connection.mirror;
    const double now = Now();
    SetState(connection, State::Idle);
    // A cancel closes the connection whatever its answer was.
    if (m_context.cancel.IsCancelled()) {
        m_plan.Ended(index, now);
        SetState(connection, State::Closed);
        return;
    }
    if (state == State::WriteFailed) {
        m_plan.Ended(index, now);
        m_finalCause = "cannot write the file in " + m_file.Folder();
        SetState(connection, State::Closed);
        return;
    }
    // Cut by the plan's decision: the plan has already taken its work back.
    if (state == State::Cut || !m_plan.ConnectionAt(index).busy)
        return;
    switch (state) {
        case State::RunDone:
            m_plan.Ended(index, now);
            return;
        case State::Refused:
            // Without a reason from OnHead, the drop names the status and the bytes asked for,
            // such as "HTTP 416 to bytes 0-262143".
            m_plan.Drop(mirror, connection.why.empty()
                                    ? "HTTP " + std::to_string(outcome.status) + " to bytes " +
                                          std::to_string(connection.first) + "-" +
                                          std::to_string(connection.last)
                                    : connection.why);
            return;
        case State::NoRanges:
            m_plan.Drop(mirror, "answers a range with the whole file",
                        PiecePlan::DropReason::NoRanges);
            return;
        // A changed file costs only a retry; OnHead has already stored the new validator for the
        // next If-Range.
        case State::Changed:
            m_plan.Failed(index, now, RetryAt(mirror, outcome.head.retryAfter, now),
                          "the file changed on the server", false, true);
            return;
        default:
            break;
    }
    // A proxy that refuses the tunnel says so once, whichever mirror is asked.
    if (outcome.connectStatus >= 400 && outcome.connectStatus < 500) {
        m_plan.Ended(index, now);
        m_finalCause =
            "the proxy refused the tunnel with HTTP " + std::to_string(outcome.connectStatus);
        return;
    }
    // The curl error text for a failed transfer; the status for an answer that was never accepted;
    // otherwise an accepted body that stopped short, for example "ended before byte 262144" when
    // last is 262143.
    std::string why;
    if (code != CURLE_OK)
        why = outcome.error;
    else if (state != State::Accepted)
        why = "HTTP " + std::to_string(outcome.status);
    else
        why = "the transfer ended before byte " + std::to_string(connection.last + 1);
    // Only a curl code classified Final marks the failure as final; HTTP statuses reach this point
    // as non-final.
    const bool final = code != CURLE_OK && ClassifyCurlCode(code) == FailureKind::Final;
    // Each failure overwrites the cause, so the result keeps the latest one.
    m_context.result.cause = why;
    m_plan.Failed(index, now, RetryAt(mirror, outcome.head.retryAfter, now), why, final);
}

// Only a 206 for exactly the bytes asked, of the payload's size and the mirror's own version, is
// written.
RangedTransfer::Verdict PieceDownload::OnHead(Connection& connection, const ResponseHead& head)
{
    using Verdict = RangedTransfer::Verdict;
    // A reference, so the version set below stays recorded for this mirror in m_validators.
    std::string& validator = m_validators[static_cast<std::size_t>(connection.mirror)];
    if (head.status == 206) {
        // A wrong total is checked first, so that a different file size is reported as such and
        // not as mismatched bytes.
        const auto range = head.contentRange ? ParseContentRange(*head.contentRange) : std::nullopt;
        // Both ends are inclusive: first 0 and last 262143 make 262144 bytes.
        const std::uint64_t length = connection.last - connection.first + 1;
        if (range && range->total != m_plan.Size()) {
            connection.why = "serves " + std::to_string(range->total) + " bytes, not " +
                             std::to_string(m_plan.Size());
        } else if (!range || range->first != connection.first || range->last != connection.last ||
                   (head.contentLength && *head.contentLength != length)) {
            connection.why = "answered bytes " + std::to_string(connection.first) + "-" +
                             std::to_string(connection.last) + " with others";
        } else if (!validator.empty() && !head.SameFileAs(validator)) {
            connection.why = "answered a range of another version";
        } else {
            if (validator.empty())
                validator = head.Validator();  // the mirror's first answer names its version
            SetState(connection, State::Accepted);
            return Verdict::Write;
        }
        SetState(connection, State::Refused);
        return Verdict::Stop;
    }
    // A 200 whose validator differs from the stored one means the file changed, and its validator
    // replaces the old one; any other 200 means the mirror ignores ranges.
    if (head.status == 200) {
        const std::string named = head.Validator();
        if (!validator.empty() && !named.empty() && named != validator) {
            validator = named;
            SetState(connection, State::Changed);
        } else {
            SetState(connection, State::NoRanges);
        }
        return Verdict::Stop;
    }
    // Skip leaves the state Running; Finish judges the status once the transfer is over.
    if (ClassifyHttpStatus(head.status) == FailureKind::Transient)
        return Verdict::Skip;  // judged once it is over
    connection.why = "HTTP " + std::to_string(head.status);
    SetState(connection, State::Refused);
    return Verdict::Stop;
}

// Splits one chunk across the pieces of the run: with 100 bytes left in the current piece and 300
// received, it writes 100, judges that piece, and continues with 200 in the next.
bool PieceDownload::OnBody(Connection& connection, const char* data, std::size_t size)
{
    const int index = connection.index;
    m_context.result.bytesReceived += size;
    while (size > 0) {
        // Checked on every step, because a verdict or a hand-over can move this connection's work
        // while the chunk is still being consumed.
        if (!m_plan.Owns(index)) {
            // Its run was shortened by a take-over (it stays busy), or its piece went to
            // another connection or back to the plan (it does not).
            SetState(connection, m_plan.ConnectionAt(index).busy ? State::RunDone : State::Cut);
            return false;
        }
        const std::size_t pieceIndex = m_plan.ConnectionAt(index).piece;
        const PiecePlan::Piece& piece = m_plan.PieceAt(pieceIndex);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.Left()));
        auto& hash = m_hashes[pieceIndex];
        // A fresh hash starts at a piece's first byte; otherwise the piece's stored hash carries
        // on, whichever connection resumes it.
        if (piece.done == 0 || !hash) {
            if (!hash)
                hash.reset(EVP_MD_CTX_new());
            if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
                SetState(connection, State::WriteFailed);
                return false;
            }
        }
        // Writes at the piece's next unwritten offset, which Received then advances.
        if (!m_file.WriteAt(piece.Next(), data, n)) {
            SetState(connection, State::WriteFailed);
            return false;
        }
        EVP_DigestUpdate(hash.get(), data, n);
        m_plan.Received(index, n);
        data += n;
        size -= n;
        if (!m_plan.PieceFull(index))
            continue;
        Sha256 sum{};
        unsigned int length = 0;
        const bool right = EVP_DigestFinal_ex(hash.get(), sum.data(), &length) == 1 &&
                           sum == m_expected[pieceIndex];
        // Freed whether the piece was right or wrong, so a refetch begins at byte 0 with a new
        // hash.
        hash.reset();
        if (!right) {
            std::string from;
            for (const int mirror : piece.servedBy)
                from += (from.empty() ? "" : ", ") + NameOf(mirror);
            m_context.Note("piece " + std::to_string(pieceIndex) + " from " + from + " was wrong");
        }
        // False means this connection's work for the run is over; true lets it continue into its
        // next piece.
        if (!m_plan.Verdict(index, right)) {
            if (!m_plan.ConnectionAt(index).busy) {
                SetState(connection, State::Cut);
                return false;
            }
            SetState(connection, State::RunDone);
            // At the end it asked for, the transfer ends by itself; a run shortened by a
            // take-over ends here.
            return size == 0 && piece.end == connection.last + 1;
        }
    }
    // Every byte of the chunk found an owned piece, so the transfer goes on.
    return true;
}

}  // namespace download
