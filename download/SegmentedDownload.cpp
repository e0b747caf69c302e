#include "download/SegmentedDownload.h"

#include <algorithm>

#include "download/DownloadPolicy.h"

namespace download {

using State = SegmentedDownload::ConnectionState;

SegmentedDownload::SegmentedDownload(DownloadContext& context, std::uint64_t size,
                                     std::string validator)
    : SegmentedDownload(context, RangePlan(size, context.request.tuning.connections),
                        std::move(validator))
{
}

SegmentedDownload::SegmentedDownload(DownloadContext& context, const KeptDownload& kept)
    : SegmentedDownload(context,
                        RangePlan(kept.size, context.request.tuning.connections, kept.ranges),
                        kept.validator)
{
}

SegmentedDownload::SegmentedDownload(DownloadContext& context, std::uint64_t size, KeepWhole)
    : SegmentedDownload(context, RangePlan(size, 1), std::string())
{
    m_whole.emplace();
}

SegmentedDownload::SegmentedDownload(DownloadContext& context, RangePlan plan,
                                     std::string validator)
    : m_context(context),
      m_file(context.File()),
      m_plan(std::move(plan)),
      m_strValidator(std::move(validator)),
      m_random(std::random_device{}())
{
}

SegmentedDownload::~SegmentedDownload()
{
    StopAll();
    m_context.StopDigest();
}

// Every transition of every connection passes here, as libcurl's multi handle changes its
// transfers' states in one function: the place to trace or check them.
void SegmentedDownload::SetState(Connection& connection, ConnectionState state)
{
    connection.state = state;
}

bool SegmentedDownload::InFlight(ConnectionState state)
{
    return state != State::Idle && state != State::Waiting && state != State::Closed;
}

void SegmentedDownload::Close(Connection& connection, ConnectionState after, const std::string& why)
{
    if (connection.running) {
        curl_multi_remove_handle(m_pMulti.get(), connection.running);
        m_context.Log("connection " + std::to_string(connection.index + 1) + ", bytes " +
                      std::to_string(connection.first) + "-" + std::to_string(connection.last) +
                      ": " + AnswerText(connection.transfer.End(CURLE_ABORTED_BY_CALLBACK), why));
        connection.running = nullptr;
    }
    SetState(connection, after);
}

void SegmentedDownload::StopAll()
{
    for (auto& connection : m_connections) {
        if (connection->running)
            Close(*connection, State::Closed, "closed by the download");
    }
}

SegmentedDownload::End SegmentedDownload::Run()
{
    const Tuning& tuning = m_context.request.tuning;
    Result& result = m_context.result;
    if (auto lack = m_context.LackOfSpace(m_plan.Size() - m_plan.Done(), m_plan.Size())) {
        m_context.FailLocally(*lack);
        return End::Failed;
    }
    if (!m_context.StartDigest()) {
        m_context.FailLocally(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return End::Failed;
    }
    m_pMulti.reset(curl_multi_init());
    if (!m_pMulti) {
        m_context.FailLocally(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return End::Failed;
    }
    // Each connection is a TCP connection of its own: ranges multiplexed as HTTP/2 streams onto
    // one would share its congestion window, and one loss would stall them all.
    curl_multi_setopt(m_pMulti.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    // The kept GET starts alone on one range; the others wait for the split to take theirs.
    const int connections = m_whole ? std::clamp(tuning.connections, 1, 8) : m_plan.Connections();
    for (int k = 0; k < connections; ++k) {
        auto connection = std::make_unique<Connection>(*this, k);
        if (const CURLcode code = connection->transfer.Setup(
                m_context.Address(), tuning.connectTimeout, tuning.stallTime);
            code != CURLE_OK) {
            if (code == CURLE_OUT_OF_MEMORY)
                m_context.FailLocally(curl_easy_strerror(code));
            else
                result.cause = curl_easy_strerror(code);  // an address libcurl refuses
            return End::Failed;
        }
        m_connections.push_back(std::move(connection));
    }

    InOrderDigest* digest = m_context.Digest();
    for (;;) {
        if (m_context.cancel.IsCancelled())
            return End::Abandoned;
        if (digest && !digest->CatchUp(m_plan.Prefix(), false)) {
            m_context.FailLocally("cannot read back the file in " + m_file.Folder());
            m_context.keeper.Restarted();  // bytes that cannot be read back cannot be vouched for
            return End::Failed;
        }
        m_context.keeper.Note(m_strValidator, m_plan.DoneRanges());
        if (!m_context.progress.Progress(m_plan.Done(), m_plan.Size())) {
            m_context.cancel.Cancel();
            return End::Abandoned;
        }
        if (m_finalCause) {
            if (m_bWriteFailed) {
                m_context.FailLocally(*m_finalCause);
            } else {
                result.cause = *m_finalCause;
                m_context.Hold(m_strValidator, m_plan.Size(), m_plan.DoneRanges());
            }
            return End::Failed;
        }
        if (m_bChanged) {
            result.cause = "the file changed on the server";
            return End::Fresh;
        }
        if (m_bWholeRefused)
            return End::Single;  // the plain request's own rules judge that answer
        // A kept GET still running past the last byte needed is read to its end: the proxy
        // keeps only an answer that ran whole.
        if (m_plan.Complete() && !(WholeKept() && m_connections.front()->running))
            break;

        const auto now = std::chrono::steady_clock::now();
        Watch(now);
        std::optional<std::chrono::steady_clock::time_point> nextStart;
        if (StartIdle(now, nextStart) == 0) {
            if (!nextStart) {
                // Every connection is closed for good and bytes are missing.
                const bool exhausted = std::any_of(
                    m_connections.begin(), m_connections.end(), [&tuning](const auto& c) {
                        return c->failures >= std::max(1, tuning.attempts);
                    });
                // What this server and those before gave, another may go on from.
                m_context.Hold(m_strValidator, m_plan.Size(), m_plan.DoneRanges());
                return exhausted ? End::Failed : End::Single;
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(*nextStart - now);
            if (!m_context.cancel.WaitFor(std::max(wait, std::chrono::milliseconds(0))))
                return End::Abandoned;
            continue;
        }
        const int stillRunning = Perform();
        // Short, so that a cancel and a connection due to start again are seen soon.
        int wait = 100;
        if (nextStart)
            wait = static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*nextStart - now).count(), 0,
                100));
        if (stillRunning > 0)
            curl_multi_poll(m_pMulti.get(), nullptr, 0, wait, nullptr);
    }

    // Every byte is in: whatever still runs (a server holding a connection) is not waited for.
    StopAll();
    if (digest) {
        if (!digest->CatchUp(m_plan.Size())) {
            m_context.FailLocally("cannot read back the file in " + m_file.Folder());
            m_context.keeper.Restarted();  // bytes that cannot be read back cannot be vouched for
            return End::Failed;
        }
        if (digest->Finish() != m_context.request.payload.sha256) {
            result.cause = "SHA-256 mismatch, expected " + *m_context.request.payload.sha256;
            return End::Fresh;
        }
    }
    if (!m_file.Commit(m_plan.Size(), m_context.request.payload.sha256, &result.cause)) {
        m_context.FailLocally(result.cause);
        return End::Failed;
    }
    return End::Complete;
}

int SegmentedDownload::StartIdle(std::chrono::steady_clock::time_point now,
                                 std::optional<std::chrono::steady_clock::time_point>& nextStart)
{
    int running = 0;
    for (auto& connection : m_connections) {
        if (connection->state == State::Idle || connection->state == State::Waiting) {
            if (connection->notBefore > now)
                nextStart =
                    std::min(nextStart.value_or(connection->notBefore), connection->notBefore);
            else if (!Start(*connection) && connection->range)
                nextStart = now;  // a range kept without a request: try again soon
        }
        running += InFlight(connection->state);
    }
    return running;
}

int SegmentedDownload::Perform()
{
    int stillRunning = 0;
    curl_multi_perform(m_pMulti.get(), &stillRunning);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_pMulti.get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (auto& connection : m_connections) {
            if (connection->running == message->easy_handle) {
                curl_multi_remove_handle(m_pMulti.get(), connection->running);
                connection->running = nullptr;
                Finish(*connection, message->data.result);
                break;
            }
        }
    }
    return stillRunning;
}

// Gives an idle connection its next request: its own range left after a cut, else the lowest
// free range, else the upper half of the largest one still being fetched.
bool SegmentedDownload::Start(Connection& connection)
{
    const bool whole = m_whole && connection.index == 0;
    if (WholeKept() && !whole &&
        !(m_whole->phase == Whole::Phase::Probe && connection.index == 1)) {
        // It waits for the split, if there is one; a range the kept GET took is not its own.
        if (connection.range && m_plan.At(*connection.range).owner != connection.index)
            connection.range.reset();
        return false;
    }
    // A kept GET that broke off after its first bytes is no longer whole for the proxy: the
    // download goes on split, as it would without one.
    if (whole && WholeKept() && connection.received > 0)
        Split("the whole answer broke off");
    if (!connection.range)
        connection.range = m_plan.Take(connection.index);
    if (!connection.range)
        connection.range = m_plan.TakeOver(connection.index);
    if (!connection.range)
        return false;
    const RangePlan::Range& range = m_plan.At(*connection.range);
    connection.plain = whole && WholeKept();
    connection.first = range.Next();
    connection.last = connection.plain ? m_plan.Size() - 1 : range.end - 1;
    RangedTransfer::Request request;
    if (!connection.plain) {
        request.first = connection.first;
        request.last = connection.last;
        request.ifRange = m_strValidator;
        // Beside a whole answer a caching proxy is filling, a range would wait on that answer
        // (or get the whole file): the proxy is asked to fetch it from the server itself.
        request.pastCaches = m_whole.has_value();
    }
    CURL* curl = connection.transfer.Begin(request, connection);
    if (!curl || curl_multi_add_handle(m_pMulti.get(), curl) != CURLM_OK) {
        connection.transfer.End(CURLE_FAILED_INIT);
        return false;
    }
    connection.running = curl;
    SetState(connection, State::Running);
    m_context.result.connections = std::max(m_context.result.connections, connection.index + 1);
    ++m_context.result.attempts;
    return true;
}

// The transfer is over: what its state says becomes of the connection and its range.
void SegmentedDownload::Finish(Connection& connection, CURLcode code)
{
    const RangedTransfer::Outcome outcome = connection.transfer.End(code);
    m_context.Log("connection " + std::to_string(connection.index + 1) + ", bytes " +
                  std::to_string(connection.first) + "-" + std::to_string(connection.last) + ": " +
                  AnswerText(outcome));
    const State state = connection.state;
    if (m_context.cancel.IsCancelled()) {
        SetState(connection, State::Closed);
        return;
    }
    if (state == State::WriteFailed) {
        m_finalCause = m_context.WriteFailure();
        m_bWriteFailed = true;
        SetState(connection, State::Closed);
        return;
    }
    if (state == State::RangeDone ||
        (state == State::Accepted && code == CURLE_OK && connection.range &&
         m_plan.At(*connection.range).Left() == 0)) {
        connection.range.reset();  // done; the connection takes new work
        SetState(connection, State::Idle);
        return;
    }
    if (state == State::Changed) {
        m_bChanged = true;
        SetState(connection, State::Closed);
        return;
    }
    if (state == State::Refused) {
        // Not asked again on this connection; its range goes back to the plan.
        if (connection.range)
            m_plan.Release(*connection.range);
        connection.range.reset();
        SetState(connection, State::Closed);
        m_context.result.cause = "HTTP " + std::to_string(outcome.status) + " to bytes " +
                                 std::to_string(connection.first) + "-" +
                                 std::to_string(connection.last);
        return;
    }
    // A proxy that refuses the tunnel says so once; asking again changes nothing.
    if (outcome.connectStatus >= 400 && outcome.connectStatus < 500) {
        m_finalCause =
            "the proxy refused the tunnel with HTTP " + std::to_string(outcome.connectStatus);
        SetState(connection, State::Closed);
        return;
    }
    if (code != CURLE_OK) {
        if (ClassifyCurlCode(code) == FailureKind::Final) {
            m_finalCause = outcome.error;
            SetState(connection, State::Closed);
            return;
        }
        Fail(connection, outcome.error, outcome.head.retryAfter, true);
        return;
    }
    if (state != State::Accepted) {
        // A 408, 429 or 5xx: this connection waits, and its range is free for the others.
        Fail(connection, "HTTP " + std::to_string(outcome.status), outcome.head.retryAfter, false);
        return;
    }
    Fail(connection,
         "the transfer ended after " + std::to_string(m_plan.At(*connection.range).Next()) +
             " of " + std::to_string(connection.last + 1) + " bytes",
         outcome.head.retryAfter, true);
}

// A failure that another request may heal: the connection waits as a single one would, and is
// closed for good after as many failures in a row as a single download has attempts. A failure
// after at least 1 MiB of new bytes on that connection starts its count again.
void SegmentedDownload::Fail(Connection& connection, const std::string& cause,
                             const std::string& retryAfter, bool keepRange)
{
    const Tuning& tuning = m_context.request.tuning;
    m_context.result.cause = cause;
    if (connection.sinceFailure >= RangePlan::kMinTakeOver)
        connection.failures = 0;
    connection.sinceFailure = 0;
    ++connection.failures;
    if (!keepRange && connection.range) {
        m_plan.Release(*connection.range);
        connection.range.reset();
    }
    if (connection.failures >= std::max(1, tuning.attempts)) {
        if (connection.range)
            m_plan.Release(*connection.range);
        connection.range.reset();
        SetState(connection, State::Closed);
        return;
    }
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    const double jitter = tuning.jitter ? tuning.jitter() : spread(m_random);
    const auto planned = RetryWait(connection.failures, jitter, ParseRetryAfter(retryAfter));
    connection.notBefore =
        std::chrono::steady_clock::now() + (tuning.wait ? tuning.wait(planned) : planned);
    SetState(connection, State::Waiting);
}

// Only a 206 for exactly the range asked, with the same total and validator, is written.
RangedTransfer::Verdict SegmentedDownload::OnHead(Connection& connection, const ResponseHead& head)
{
    using Verdict = RangedTransfer::Verdict;
    const std::string validator = head.Validator();
    if (connection.plain) {
        if (ClassifyHttpStatus(head.status) == FailureKind::Transient)
            return Verdict::Skip;  // judged once it is over
        if (head.status != 200 || (head.contentLength && *head.contentLength != m_plan.Size())) {
            m_bWholeRefused = true;
            SetState(connection, State::Refused);
            return Verdict::Stop;
        }
        m_strValidator = validator;
        m_whole->at = 0;
        if ((!head.OffersRanges() || validator.empty()) && WholeKept()) {
            // Nothing else runs yet (and no transfer may be ended from within this callback).
            m_whole->phase = Whole::Phase::Kept;
            m_context.Log("one answer runs whole for the proxy to keep: ranges are not offered");
        }
        SetState(connection, State::Accepted);
        return Verdict::Write;
    }
    if (head.status == 206) {
        const auto range = head.contentRange ? ParseContentRange(*head.contentRange) : std::nullopt;
        const std::uint64_t length = connection.last - connection.first + 1;
        if (range && range->first == connection.first && range->last == connection.last &&
            range->total == m_plan.Size() &&
            (!head.contentLength || *head.contentLength == length) &&
            head.SameFileAs(m_strValidator)) {
            SetState(connection, State::Accepted);
            return Verdict::Write;
        }
        SetState(connection, State::Refused);
        return Verdict::Stop;
    }
    if (head.status == 200) {
        SetState(connection, !validator.empty() && validator != m_strValidator ? State::Changed
                                                                               : State::Refused);
        return Verdict::Stop;
    }
    if (ClassifyHttpStatus(head.status) == FailureKind::Transient)
        return Verdict::Skip;  // judged once it is over
    // A 404, a 403, even a 416 (the page such a server serves is shorter than the range): this
    // server has no such file to continue.
    m_bRefusedByStatus = true;
    SetState(connection, State::Refused);
    return Verdict::Stop;
}

bool SegmentedDownload::OnBody(Connection& connection, const char* data, std::size_t size)
{
    connection.received += size;
    if (connection.plain && WholeKept())
        return OnWholeBody(connection, data, size);
    // No range left, or its range taken by the kept GET, which brings those bytes itself.
    if (!connection.range || m_plan.At(*connection.range).owner != connection.index) {
        m_context.result.bytesReceived += size;
        SetState(connection, State::RangeDone);
        return false;
    }
    const std::uint64_t begin = *connection.range;
    const RangePlan::Range& range = m_plan.At(begin);
    const std::uint64_t offset = range.Next();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, range.Left()));
    m_context.result.bytesReceived += size;
    if (n > 0) {
        if (!m_file.WriteAt(offset, data, n)) {
            SetState(connection, State::WriteFailed);
            return false;
        }
        m_plan.Advance(begin, n);
        connection.sinceFailure += n;
    }
    if (m_plan.At(begin).Left() > 0)
        return true;
    SetState(connection, State::RangeDone);
    // The range may have been shortened by a take-over: what follows belongs to another
    // connection, so the transfer ends here. At the end it asked for, it ends by itself.
    return n == size && connection.last + 1 == m_plan.At(begin).end;
}

}  // namespace download
